// Test-only TCP relay on a free 127.0.0.1 port that forwards every connection to
// a port on 127.0.0.1, passing the server's bytes on at a steady rate: a slow
// but live link. Each connection runs in its own threads; the destructor stops all.
#pragma once

#include <cstddef>

#include "tests/support/listener.hpp"

class slow_relay_t {
 public:
  // Throws std::runtime_error when it cannot listen.
  slow_relay_t(int target_port, std::size_t bytes_per_second);
  ~slow_relay_t();
  slow_relay_t(const slow_relay_t&) = delete;
  slow_relay_t& operator=(const slow_relay_t&) = delete;

  int port() const { return listener_.port(); }

 private:
  void relay(int client);

  int target_port_;
  std::size_t bytes_per_second_;
  // Last: its threads use the fields above, and it stops and joins them first.
  loopback_listener_t listener_;
};
