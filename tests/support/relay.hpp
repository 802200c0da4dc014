// Test-only TCP relay on a free 127.0.0.1 port that forwards every connection to
// a port on 127.0.0.1, passing the server's bytes on at a steady rate: a slow
// but live link. Each connection runs in its own threads; the destructor stops all.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

class slow_relay_t {
 public:
  // Throws std::runtime_error when it cannot listen.
  slow_relay_t(int target_port, std::size_t bytes_per_second);
  ~slow_relay_t();
  slow_relay_t(const slow_relay_t&) = delete;
  slow_relay_t& operator=(const slow_relay_t&) = delete;

  int port() const { return port_; }

 private:
  void accept_loop();
  void relay(int client);
  // Waits up to milliseconds for fd to become readable; false when the relay stops.
  bool wait_readable(int fd, int milliseconds) const;

  int target_port_;
  std::size_t bytes_per_second_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};
