// Test-only TCP relay on a free 127.0.0.1 port that forwards every connection to
// a port on 127.0.0.1, passing the server's bytes on under a shaper: a slow but
// live link, steady or bursty. Each connection runs in its own threads; the
// destructor stops all.
#pragma once

#include <cstddef>

#include "tests/support/listener.hpp"

class slow_relay_t {
 public:
  // A steady link: bytes_per_second, passed on in slices every 100 ms.
  // Throws std::runtime_error when it cannot listen.
  slow_relay_t(int target_port, std::size_t bytes_per_second);
  // A token-bucket shaper: each period of period_ms passes on at most burst
  // bytes; what the server writes back to back leaves in one write, and what
  // passes the period's budget waits for the next period.
  slow_relay_t(int target_port, std::size_t burst, int period_ms);
  ~slow_relay_t();
  slow_relay_t(const slow_relay_t&) = delete;
  slow_relay_t& operator=(const slow_relay_t&) = delete;

  int port() const { return listener_.port(); }

 private:
  slow_relay_t(int target_port, std::size_t bytes_per_period, int period_ms, int gather_ms);
  void relay(int client);

  int target_port_;
  std::size_t bytes_per_period_;
  int period_ms_;
  // How long to let the server's writes gather before passing them on.
  int gather_ms_;
  // Last: its threads use the fields above, and it stops and joins them first.
  loopback_listener_t listener_;
};
