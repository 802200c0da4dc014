// Test-only real nginx serving a directory on a free 127.0.0.1 port, plain or
// TLS, in the foreground with its own prefix, temp dirs and logs under a temp
// dir. A test that needs the schemes' own ports can fix the address and ports
// instead. The constructor waits until it accepts connections; the destructor
// stops it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class child_process_t;

struct nginx_options_t {
  std::string root;  // directory served at "/"
  std::string cert;  // with key: serve TLS with this certificate
  std::string key;
  std::string locations;  // extra directives inside the server block (redirects and the like)
};

// Fixed listening instead of a free 127.0.0.1 port, for tests that need the
// schemes' own ports: the address, the port (TLS when a certificate is given)
// and, when not 0, a second port for plain HTTP in the same server. Nothing is
// retried: a port in use ends the start with "Address already in use".
struct nginx_listen_t {
  std::string address;  // empty: 127.0.0.1
  int port = 0;         // 0: a free port
  int plain_port = 0;
  bool access_log = false;  // keep one "<scheme> <port> <method> <uri> <status>" line a request
  // With access_log, each line ends with " " and nginx's $ssl_session_reused: "r"
  // when the TLS handshake resumed a session, "." when it was a full one.
  bool session_reuse = false;
};

class nginx_t {
 public:
  // Throws std::runtime_error when nginx does not come up.
  explicit nginx_t(const nginx_options_t& options, const nginx_listen_t& fixed = {});
  ~nginx_t();
  nginx_t(const nginx_t&) = delete;
  nginx_t& operator=(const nginx_t&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://localhost:<port>" style base, by host given.
  std::string url(const std::string& host = "127.0.0.1") const;
  // The access log so far (empty unless nginx_listen_t asked for one).
  std::string access_log() const;
  // The access log once it holds at least `lines` lines: nginx writes a line only
  // after the response has gone out, when its client may be done already. What
  // is there after 10 s otherwise.
  std::string access_log(std::size_t lines) const;

 private:
  std::string dir_;
  int port_ = 0;
  bool tls_ = false;
  std::string access_log_;
  std::unique_ptr<child_process_t> process_;
};

// For a server's constructor that gives up (no destructor will run): removes its
// temporary directory dir and throws std::runtime_error with the text of its log.
[[noreturn]] void throw_start_failure(const std::string& server, const std::string& dir, const std::string& log);

// Whether a TCP listener could bind host:port right now (false with the reason in
// why when it could not, "Address already in use" when something holds it).
bool can_bind_port(const std::string& host, int port, std::string& why);

// Polls until something accepts TCP connections on host:port; false at the deadline.
bool wait_for_port(const std::string& host, int port, int timeout_ms = 10000);
