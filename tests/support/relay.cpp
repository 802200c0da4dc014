#include "tests/support/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

constexpr int tick_ms = 100;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

slow_relay_t::slow_relay_t(int target_port, std::size_t bytes_per_second)
    : target_port_(target_port), bytes_per_second_(bytes_per_second) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t length = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    const std::string why = std::strerror(errno);
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
      if (fd >= 0) ::close(fd);
    throw std::runtime_error("relay listen: " + why);
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

slow_relay_t::~slow_relay_t() {
  stopping_ = true;
  const char byte = 0;
  if (::write(stop_pipe_[1], &byte, 1) < 0) {
  }
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

bool slow_relay_t::wait_readable(int fd, int milliseconds) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, milliseconds);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && !(fds[1].revents & POLLIN);
  }
}

void slow_relay_t::accept_loop() {
  while (!stopping_) {
    if (!wait_readable(listen_fd_, -1)) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, client] { relay(client); });
  }
}

void slow_relay_t::relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(target_port_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  // Client to server at full speed; server to client paced, a slice every tick.
  std::thread upstream([this, client, server] {
    char chunk[16384];
    while (wait_readable(client, -1)) {
      const ssize_t n = ::read(client, chunk, sizeof chunk);
      if (n <= 0 || !send_all(server, chunk, static_cast<std::size_t>(n))) break;
    }
    ::shutdown(server, SHUT_WR);
  });
  const std::size_t slice = std::max<std::size_t>(1, bytes_per_second_ * tick_ms / 1000);
  std::string chunk(slice, '\0');
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (!wait_readable(server, -1)) break;
    const ssize_t n = ::read(server, chunk.data(), slice);
    if (n <= 0 || !send_all(client, chunk.data(), static_cast<std::size_t>(n))) break;
    next += std::chrono::milliseconds(tick_ms);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    if (wait.count() > 0) {
      pollfd stop{stop_pipe_[0], POLLIN, 0};
      ::poll(&stop, 1, static_cast<int>(wait.count()));
    } else {
      next = std::chrono::steady_clock::now();
    }
    if (stopping_) break;
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  upstream.join();
  ::close(client);
  ::close(server);
}
