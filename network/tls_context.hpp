// The client side of TLS shared by the fetchers of one run: the trust store and
// verify settings, built once on first use. Held through a shared_ptr by every
// fetcher that uses it; event-loop thread only, no locks.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <optional>
#include <string>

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

 private:
  std::string cert_path;
  std::optional<boost::asio::ssl::context> ssl_context;
};

}  // namespace mr::network
