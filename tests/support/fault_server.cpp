#include "tests/support/fault_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace fault {
fault_step_t read_request() { return {fault_step_t::read_request, {}, {}, 0}; }
fault_step_t send(std::string data) { return {fault_step_t::send, std::move(data), {}, 0}; }
fault_step_t stall() { return {fault_step_t::stall, {}, {}, 0}; }
fault_step_t close() { return {fault_step_t::close, {}, {}, 0}; }
fault_step_t tls_accept(const std::string& cert, const std::string& key) {
  return {fault_step_t::tls_accept, cert, key, 0};
}
fault_step_t close_notify() { return {fault_step_t::close_notify, {}, {}, 0}; }
fault_step_t reset() { return {fault_step_t::reset, {}, {}, 0}; }
fault_step_t pause(int milliseconds) { return {fault_step_t::pause, {}, {}, milliseconds}; }
fault_step_t trickle(std::string data, int milliseconds) {
  return {fault_step_t::trickle, std::move(data), {}, milliseconds};
}
fault_step_t flood(std::string data, std::size_t count, int milliseconds) {
  return {fault_step_t::flood, std::move(data), {}, milliseconds, count};
}
fault_step_t key_updates(int milliseconds, std::size_t count) {
  return {fault_step_t::key_updates, {}, {}, milliseconds, count};
}

std::string response(int status, const std::string& body, const std::string& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         headers + "\r\n" + body;
}
}  // namespace fault

namespace {

// One connection, plain or after tls_accept through OpenSSL; blocking I/O with a
// poll on the server's stop pipe so that a stopping server never hangs in a read.
class connection_t {
 public:
  connection_t(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  ~connection_t() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // False when the server stops or the peer has nothing more to say.
  bool wait_readable() {
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (fds[1].revents & POLLIN)) return false;
      return true;
    }
  }

  // Appends what arrived; 0 at the end of the stream or on error.
  std::size_t read_some(std::string& into) {
    if (!wait_readable()) return 0;
    char chunk[16384];
    long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return 0;
    into.append(chunk, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }

  // False when the peer has gone.
  bool write_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      long n = ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                    : ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool tls_accept(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }

  // False when there is no TLS 1.3 session or the peer has gone.
  bool key_update() {
    if (!ssl_ || SSL_version(ssl_) != TLS1_3_VERSION) return false;
    // Queued by SSL_key_update; the handshake call sends it at once.
    return SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) == 1 && SSL_do_handshake(ssl_) == 1;
  }

  void close_notify() {
    if (ssl_) SSL_shutdown(ssl_);
    close();
  }

  // Each later write leaves as a segment of its own instead of waiting for an ACK
  // behind unacknowledged data, where Nagle's algorithm would merge it with others.
  void no_delay() {
    int on = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  // A zero linger time makes close() send RST instead of FIN.
  void reset() {
    if (fd_ >= 0) {
      linger abort_now{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
      ::close(fd_);
    }
    fd_ = -1;
  }

  void close() {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
    fd_ = -1;
  }

  bool open() const { return fd_ >= 0; }

  std::string server_name() const {
    const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
  }

 private:
  int fd_;
  int stop_fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

std::vector<fault_script_t> with_one_script(std::vector<fault_script_t> scripts) {
  if (scripts.empty()) throw std::runtime_error("fault_server_t needs a script");
  return scripts;
}

}  // namespace

fault_server_t::fault_server_t(std::vector<fault_script_t> scripts, const std::string& address)
    : scripts_(with_one_script(std::move(scripts))), listener_(address, [this](int fd) -> std::function<void()> {
        std::size_t index;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          index = received_.size();
          received_.emplace_back();
          server_names_.emplace_back();
        }
        return [this, fd, index] { serve(fd, index); };
      }) {}

fault_server_t::~fault_server_t() = default;

std::string fault_server_t::url(const std::string& scheme, const std::string& host) const {
  return scheme + "://" + host + ":" + std::to_string(listener_.port());
}

std::vector<std::string> fault_server_t::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::string> fault_server_t::server_names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_names_;
}

std::size_t fault_server_t::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

void fault_server_t::serve(int fd, std::size_t index) {
  // SSL_write and SSL_shutdown write without MSG_NOSIGNAL: a peer that has gone must
  // give this thread EPIPE, not kill the test binary. Only this thread's mask changes.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  connection_t connection(fd, listener_.stop_fd());
  const auto& script = scripts_[index < scripts_.size() ? index : scripts_.size() - 1];
  std::string got;
  auto record = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    received_[index] = got;
  };
  for (const auto& step : script) {
    if (!connection.open()) break;
    switch (step.kind) {
      case fault_step_t::read_request: {
        // Only this request's header counts: stop right after its blank line.
        const std::size_t start = got.size();
        while (got.find("\r\n\r\n", start) == std::string::npos && connection.read_some(got) > 0) {
        }
        break;
      }
      case fault_step_t::send: {
        std::string data = step.data;
        for (auto at = data.find("{port}"); at != std::string::npos; at = data.find("{port}"))
          data.replace(at, 6, std::to_string(listener_.port()));
        connection.write_all(data);
        break;
      }
      case fault_step_t::stall:
        while (connection.read_some(got) > 0) record();
        break;
      case fault_step_t::close:
        connection.close();
        break;
      case fault_step_t::tls_accept: {
        const bool accepted = connection.tls_accept(step.data, step.extra);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          server_names_[index] = connection.server_name();
        }
        if (!accepted) connection.close();
        break;
      }
      case fault_step_t::close_notify:
        connection.close_notify();
        break;
      case fault_step_t::reset:
        connection.reset();
        break;
      case fault_step_t::pause:
        listener_.pause(step.milliseconds);
        break;
      case fault_step_t::trickle:
        for (std::size_t i = 0; i < step.data.size() && !listener_.stopping(); ++i) {
          if (i > 0) listener_.pause(step.milliseconds);
          if (!connection.write_all(step.data.substr(i, 1))) break;
        }
        break;
      case fault_step_t::flood:
        // Paced writes reach the peer one by one, as they were written.
        if (step.milliseconds > 0) connection.no_delay();
        for (std::size_t i = 0; i < step.count && !listener_.stopping(); ++i) {
          if (i > 0 && step.milliseconds > 0) listener_.pause(step.milliseconds);
          if (!connection.write_all(step.data)) break;
        }
        break;
      case fault_step_t::key_updates:
        for (std::size_t i = 0; i < step.count && !listener_.stopping(); ++i) {
          if (i > 0) listener_.pause(step.milliseconds);
          if (!connection.key_update()) break;
        }
        break;
    }
    record();
  }
  // A script that ends without closing keeps the connection until the peer or the server ends it.
  if (connection.open()) {
    while (connection.read_some(got) > 0) record();
  }
}
