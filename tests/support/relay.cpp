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
    : target_port_(target_port),
      bytes_per_second_(bytes_per_second),
      listener_("127.0.0.1",
                [this](int client) -> std::function<void()> { return [this, client] { relay(client); }; }) {}

slow_relay_t::~slow_relay_t() = default;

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
    while (listener_.wait_readable(client, -1)) {
      const ssize_t n = ::read(client, chunk, sizeof chunk);
      if (n <= 0 || !send_all(server, chunk, static_cast<std::size_t>(n))) break;
    }
    ::shutdown(server, SHUT_WR);
  });
  const std::size_t slice = std::max<std::size_t>(1, bytes_per_second_ * tick_ms / 1000);
  std::string chunk(slice, '\0');
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (!listener_.wait_readable(server, -1)) break;
    const ssize_t n = ::read(server, chunk.data(), slice);
    if (n <= 0 || !send_all(client, chunk.data(), static_cast<std::size_t>(n))) break;
    next += std::chrono::milliseconds(tick_ms);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
    if (wait.count() > 0) {
      listener_.pause(static_cast<int>(wait.count()));
    } else {
      next = std::chrono::steady_clock::now();
    }
    if (listener_.stopping()) break;
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  upstream.join();
  ::close(client);
  ::close(server);
}
