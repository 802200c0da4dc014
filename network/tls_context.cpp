#include "network/tls_context.hpp"

#include <openssl/err.h>

#include <boost/filesystem/operations.hpp>
#include <utility>

#include "framework/log.hpp"
#include "network/os_info.hpp"

namespace mr::network {

namespace ssl = boost::asio::ssl;

namespace {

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
  ssl_context.emplace(std::move(built));
  return *ssl_context;
}

}  // namespace mr::network
