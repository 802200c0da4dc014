/*
 * Listens on a numeric loopback address with a port the kernel picks, and serves each connection
 * in its own thread. The constructor opens the pipe and socket, then starts an acceptor thread.
 * That thread waits on the socket and the stop pipe, passes each new descriptor to accepted_, and
 * starts a worker with the function it returns. The destructor sets stopping_ and writes one byte
 * to the pipe to wake every poll. It joins the acceptor before the workers, so workers_ stops
 * growing first, and closes the descriptors last.
 */
#include "tests/support/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

void fail_errno(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

loopback_listener_t::loopback_listener_t(const std::string& address, accept_t accepted)
    : accepted_(std::move(accepted)) {
  try {
    open(address);
  } catch (...) {
    // No destructor runs for a constructor that throws: close what was opened.
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
      if (fd >= 0) ::close(fd);
    throw;
  }
  // Started only after open succeeded, so a throwing constructor never leaves a joinable thread
  // behind.
  acceptor_ = std::thread([this] { accept_loop(); });
}

void loopback_listener_t::open(const std::string& address) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) fail_errno("pipe");
  const bool v6 = address.find(':') != std::string::npos;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail_errno("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed storage leaves the port at 0, so bind takes a free port, which getsockname then reads
  // back.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &addr->sin6_addr);
    length = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &addr->sin_addr);
    length = sizeof *addr;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) fail_errno("bind");
  if (::listen(listen_fd_, 64) != 0) fail_errno("listen");
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&storage), &length);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

loopback_listener_t::~loopback_listener_t() {
  stopping_ = true;
  const char byte = 0;
  // The byte is never read, so the pipe stays readable and every later wait on it also returns at
  // once.
  if (::write(stop_pipe_[1], &byte, 1) < 0) {
  }
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

bool loopback_listener_t::wait_readable(int fd, int milliseconds) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, milliseconds);
    if (rc < 0 && errno == EINTR) continue;
    // A stop wins even when fd is readable too; a time-out (rc 0) also gives false.
    return rc > 0 && !(fds[1].revents & POLLIN);
  }
}

void loopback_listener_t::pause(int milliseconds) const {
  pollfd stop{stop_pipe_[0], POLLIN, 0};
  ::poll(&stop, 1, milliseconds);
}

void loopback_listener_t::accept_loop() {
  while (!stopping_) {
    if (!wait_readable(listen_fd_, -1)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // accepted_ runs on this thread, in accept order; only this thread touches workers_ until the
    // destructor has joined it.
    workers_.emplace_back(accepted_(fd));
  }
}
