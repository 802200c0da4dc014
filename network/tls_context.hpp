// The client side of TLS shared by the fetchers of one run: the trust store and
// verify settings, built once on first use, and the sessions of verified
// handshakes, kept in memory by host and port (a bounded number of them) so
// that later connections to the same server take the abbreviated handshake.
// Held through a shared_ptr by every fetcher that uses it; event-loop thread
// only, no locks.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "network/session_cache.hpp"
#include "network/url.hpp"

namespace mr::network {

class tls_context_t {
 public:
  // cert_path: a CA file or directory trusted besides the default verify paths;
  // empty means the store that find_ca_path locates. Nothing is loaded yet.
  explicit tls_context_t(std::string cert_path);
  ~tls_context_t();
  tls_context_t(const tls_context_t&) = delete;
  tls_context_t& operator=(const tls_context_t&) = delete;

  // The context, built on the first call and kept; a build that throws keeps
  // nothing, so the next call builds again (and fails again the same way).
  boost::asio::ssl::context& context();
  // Before the handshake of ssl (made over context()) with target: offers the
  // session kept for target's host and port, and keeps under that key what the
  // connection yields once its own verification has succeeded.
  void prepare(SSL* ssl, const url_t& target);
  // How many servers' sessions are kept now.
  std::size_t sessions_kept() const { return sessions.size(); }

 private:
  static int on_new_session(SSL* ssl, SSL_SESSION* session);

  std::string cert_path;
  std::optional<boost::asio::ssl::context> ssl_context;
  // By "host:port", the host as the URL gives it and the port 443 when it gives none.
  session_cache_t sessions;
};

}  // namespace mr::network
