// Test-only real HTTP proxy (tinyproxy) on a free 127.0.0.1 port, in the
// foreground with its config and log under a temp dir; CONNECT is allowed to any
// port. The constructor waits until it accepts connections; the destructor stops it.
#pragma once

#include <memory>
#include <string>

class child_process_t;

class proxy_t {
 public:
  // Throws std::runtime_error when tinyproxy does not come up.
  proxy_t();
  ~proxy_t();
  proxy_t(const proxy_t&) = delete;
  proxy_t& operator=(const proxy_t&) = delete;

  int port() const { return port_; }
  // The proxy as the command line names it: "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What tinyproxy logged so far.
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<child_process_t> process_;
};
