// Test-only scriptable TCP server for what real servers will not do on demand:
// stall, cut or reset a body, trickle or flood a reply, send an oversized header, loop
// redirects, drop TLS without close_notify, answer CONNECT with 407, send TLS 1.3
// key updates and nothing else. Listens on a free loopback port (127.0.0.1
// or ::1); each accepted connection runs the next script (the last one repeats) in
// its own thread and records every byte it received. The destructor stops it all.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/listener.hpp"

struct fault_step_t {
  enum kind_t {
    read_request,  // read up to the end of a request header (CR LF CR LF)
    send,          // send data, with every "{port}" replaced by the server's port
    stall,         // read and record until the peer closes or the server stops
    close,         // close the connection (after TLS: without close_notify)
    tls_accept,    // TLS handshake as server with data = certificate, extra = key
    close_notify,  // send the TLS close notification, then close
    pause,         // wait milliseconds, then go on
    reset,         // abort the connection with a TCP reset (RST)
    trickle,       // send data one byte at a time, milliseconds apart
    flood,         // send data count times over, milliseconds apart (0: as fast as the peer reads)
    key_updates,   // after tls_accept: count TLS 1.3 KeyUpdate records, milliseconds apart
  };
  kind_t kind;
  std::string data;
  std::string extra;
  int milliseconds = 0;
  std::size_t count = 0;
};

using fault_script_t = std::vector<fault_step_t>;

namespace fault {
fault_step_t read_request();
fault_step_t send(std::string data);
fault_step_t stall();
fault_step_t close();
fault_step_t tls_accept(const std::string& cert, const std::string& key);
fault_step_t close_notify();
fault_step_t pause(int milliseconds);
fault_step_t reset();
// Both end early when the peer has gone.
fault_step_t trickle(std::string data, int milliseconds);
fault_step_t flood(std::string data, std::size_t count, int milliseconds = 0);
// Records that carry no application data; ends early when the peer has gone.
fault_step_t key_updates(int milliseconds, std::size_t count);
// A complete response with Content-Length; headers are extra lines, each ending in CR LF.
std::string response(int status, const std::string& body, const std::string& headers = "");
}  // namespace fault

class fault_server_t {
 public:
  // Throws std::runtime_error when it cannot listen.
  explicit fault_server_t(std::vector<fault_script_t> scripts, const std::string& address = "127.0.0.1");
  ~fault_server_t();
  fault_server_t(const fault_server_t&) = delete;
  fault_server_t& operator=(const fault_server_t&) = delete;

  int port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>" style base for a scheme.
  std::string url(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const;
  // The bytes each connection received so far, in accept order (TLS: the plain text).
  std::vector<std::string> received() const;
  std::size_t connections() const;
  // The TLS server name each connection asked for; empty when none was sent.
  std::vector<std::string> server_names() const;

 private:
  void serve(int fd, std::size_t index);

  std::vector<fault_script_t> scripts_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<std::string> server_names_;
  // Last: its threads use everything above, and it stops and joins them first.
  loopback_listener_t listener_;
};
