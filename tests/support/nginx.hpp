// Test-only real nginx serving a directory on a free 127.0.0.1 port, plain or
// TLS, in the foreground with its own prefix, temp dirs and logs under a temp
// dir. The constructor waits until it accepts connections; the destructor stops it.
#pragma once

#include <memory>
#include <string>

class child_process_t;

struct nginx_options_t {
  std::string root;  // directory served at "/"
  std::string cert;  // with key: serve TLS with this certificate
  std::string key;
  std::string locations;  // extra directives inside the server block (redirects and the like)
};

class nginx_t {
 public:
  // Throws std::runtime_error when nginx does not come up.
  explicit nginx_t(const nginx_options_t& options);
  ~nginx_t();
  nginx_t(const nginx_t&) = delete;
  nginx_t& operator=(const nginx_t&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://localhost:<port>" style base, by host given.
  std::string url(const std::string& host = "127.0.0.1") const;

 private:
  std::string dir_;
  int port_ = 0;
  bool tls_ = false;
  std::unique_ptr<child_process_t> process_;
};

// For a server's constructor that gives up (no destructor will run): removes its
// temporary directory dir and throws std::runtime_error with the text of its log.
[[noreturn]] void throw_start_failure(const std::string& server, const std::string& dir, const std::string& log);

// Polls until something accepts TCP connections on host:port; false at the deadline.
bool wait_for_port(const std::string& host, int port, int timeout_ms = 10000);
