// The TLS sessions a run keeps for resumption, by "host:port", bounded so that
// a run meeting any number of servers keeps at most capacity of them; the least
// recently used goes first. Owned by the run's tls_context_t; one thread only.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace mr::network {

class session_cache_t {
 public:
  struct session_free_t {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
  };
  using session_ptr_t = std::unique_ptr<SSL_SESSION, session_free_t>;

  // Sessions kept at most: far more servers than a run's zones and redirects
  // need, while an endless run of new ones costs no more memory.
  static constexpr std::size_t default_capacity = 64;

  explicit session_cache_t(std::size_t capacity = default_capacity) : capacity_(capacity) {}

  // The session kept under key, now the most recently used; null when none is.
  SSL_SESSION* find(const std::string& key);
  // Keeps session under key, replacing what was there, as the most recently
  // used; drops the least recently used when more than capacity are kept.
  void put(const std::string& key, session_ptr_t session);
  std::size_t size() const { return order_.size(); }

 private:
  using entry_t = std::pair<std::string, session_ptr_t>;

  std::size_t capacity_;
  // Most recently used first.
  std::list<entry_t> order_;
  std::unordered_map<std::string, std::list<entry_t>::iterator> index_;
};

}  // namespace mr::network
