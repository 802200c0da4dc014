// Test-only TCP listener on a free port of a loopback address (127.0.0.1 or ::1)
// that serves each accepted connection in a thread of its own. A stop pipe wakes
// every wait of those threads when the destructor runs, which then joins them all.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class loopback_listener_t {
 public:
  // Runs on the accepting thread, in accept order, and returns what the
  // connection's own thread then runs; the connection's descriptor is fd.
  using accept_t = std::function<std::function<void()>(int fd)>;

  // Throws std::runtime_error when it cannot listen.
  loopback_listener_t(const std::string& address, accept_t accepted);
  ~loopback_listener_t();
  loopback_listener_t(const loopback_listener_t&) = delete;
  loopback_listener_t& operator=(const loopback_listener_t&) = delete;

  int port() const { return port_; }
  // Readable once the listener stops.
  int stop_fd() const { return stop_pipe_[0]; }
  bool stopping() const { return stopping_; }
  // Waits up to milliseconds (-1: without limit) for fd to be readable; false on
  // a time-out or when the listener stops.
  bool wait_readable(int fd, int milliseconds) const;
  // Waits milliseconds, or less when the listener stops.
  void pause(int milliseconds) const;

 private:
  void open(const std::string& address);
  void accept_loop();

  accept_t accepted_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};
