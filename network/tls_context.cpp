#include "network/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "framework/log.hpp"
#include "network/os_info.hpp"

namespace mr::network {

namespace ssl = boost::asio::ssl;

namespace {

// What a connection carries for the new-session callback: where to keep its
// sessions and under which key. Owned by the SSL object (freed with it).
struct session_slot_t {
  tls_context_t* owner;
  std::string key;
};

void free_slot(void*, void* slot, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<session_slot_t*>(slot); }

int slot_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_slot);
  if (index < 0)
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()),
        "SSL_get_ex_new_index");
  return index;
}

std::string session_key(const url_t& target) {
  return target.host() + ":" + std::to_string(target.port() != 0 ? target.port() : 443);
}

void add_ca_path(ssl::context& context, const std::string& path) {
  const auto status = boost::filesystem::status(path);
  if (boost::filesystem::is_directory(status)) {
    context.add_verify_path(path);
  } else if (boost::filesystem::is_regular_file(status)) {
    context.load_verify_file(path);
  } else if (fw_log_threshold <= fw_level_error) {
    fw_log(fw_level_error, "Cannot load certificates. Wrong file type");
  }
}

}  // namespace

tls_context_t::tls_context_t(std::string cert_path_) : cert_path(std::move(cert_path_)) {}

tls_context_t::~tls_context_t() = default;

ssl::context& tls_context_t::context() {
  if (ssl_context) return *ssl_context;
  ssl::context built(ssl::context::sslv23);
  ERR_clear_error();
  built.set_default_verify_paths();
  built.set_options(ssl::context::default_workarounds);
  built.set_verify_mode(ssl::verify_peer);
  add_ca_path(built, cert_path.empty() ? find_ca_path() : cert_path);
  // Every new session reaches on_new_session, TLS 1.3 tickets too, which arrive
  // after the handshake; a client never looks in OpenSSL's internal store.
  SSL_CTX_set_session_cache_mode(built.native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(built.native_handle(), &tls_context_t::on_new_session);
  ssl_context.emplace(std::move(built));
  return *ssl_context;
}

void tls_context_t::prepare(SSL* ssl, const url_t& target) {
  const int index = slot_index();
  auto slot = std::make_unique<session_slot_t>(session_slot_t{this, session_key(target)});
  const std::string& key = slot->key;
  delete static_cast<session_slot_t*>(SSL_get_ex_data(ssl, index));
  if (!SSL_set_ex_data(ssl, index, slot.get()))
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()),
        "SSL_set_ex_data");
  slot.release();  // freed with ssl
  SSL_SESSION* const kept = sessions.find(key);
  if (kept == nullptr) return;
  // The connection gets a copy of its own (see on_new_session). An offer that
  // cannot be made only costs the full handshake.
  const session_cache_t::session_ptr_t offer(SSL_SESSION_dup(kept));
  if (offer) SSL_set_session(ssl, offer.get());
}

int tls_context_t::on_new_session(SSL* ssl, SSL_SESSION* session) {
  // Nothing may unwind through OpenSSL: a failure here only means the session is not kept.
  try {
    const auto* slot = static_cast<const session_slot_t*>(SSL_get_ex_data(ssl, slot_index()));
    // A resumed handshake checks neither the chain nor the host name again: only a
    // session whose own handshake passed both may stand in for them, and only for
    // the same host and port.
    if (slot == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return 0;
    // OpenSSL marks a connection's session unresumable when the connection is
    // freed without a close notification, which the fetcher never sends: the
    // kept copy stays apart from every connection. A newer one replaces the older.
    session_cache_t::session_ptr_t copy(SSL_SESSION_dup(session));
    if (copy) slot->owner->sessions.put(slot->key, std::move(copy));
    return 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace mr::network
