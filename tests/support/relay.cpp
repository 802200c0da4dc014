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

// Period of the steady constructor, which cuts bytes_per_second into tick_ms slices.
constexpr int tick_ms = 100;
// Long enough for writes that a server makes back to back to arrive together.
constexpr int gather_burst_ms = 50;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// Sends until every byte is out; false on an error or when nothing was sent. MSG_NOSIGNAL makes a
// closed peer an EPIPE error and not a SIGPIPE.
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

// Example: 2000 bytes per second gives 2000*100/1000 = 200 bytes every 100 ms. A rate below 10
// would round to 0, so max keeps at least 1 byte per period; gather is 0 for a steady link.
slow_relay_t::slow_relay_t(int target_port, std::size_t bytes_per_second)
    : slow_relay_t(target_port, std::max<std::size_t>(1, bytes_per_second * tick_ms / 1000), tick_ms, 0) {}

slow_relay_t::slow_relay_t(int target_port, std::size_t burst, int period_ms)
    : slow_relay_t(target_port, burst, period_ms, gather_burst_ms) {}

slow_relay_t::slow_relay_t(int target_port, std::size_t bytes_per_period, int period_ms, int gather_ms)
    : target_port_(target_port),
      bytes_per_period_(bytes_per_period),
      period_ms_(period_ms),
      gather_ms_(gather_ms),
      listener_("127.0.0.1",
                [this](int client) -> std::function<void()> { return [this, client] { relay(client); }; }) {}

slow_relay_t::~slow_relay_t() = default;

void slow_relay_t::relay(int client) {
  // A failed socket or connect closes the client at once, so the client sees its connection
  // dropped.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(target_port_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  // Client to server at full speed.
  std::thread upstream([this, client, server] {
    char chunk[16384];
    // End of stream or an error stops this direction; SHUT_WR then passes the client's end of
    // stream on to the server.
    while (listener_.wait_readable(client, -1)) {
      const ssize_t n = ::read(client, chunk, sizeof chunk);
      if (n <= 0 || !send_all(server, chunk, static_cast<std::size_t>(n))) break;
    }
    ::shutdown(server, SHUT_WR);
  });
  // Server to client under the shaper: each period's budget is spent as the
  // server's bytes come, and a spent budget waits for the next period.
  std::string chunk(bytes_per_period_, '\0');
  const auto period = std::chrono::milliseconds(period_ms_);
  auto period_end = std::chrono::steady_clock::now() + period;
  std::size_t budget = bytes_per_period_;
  while (!listener_.stopping()) {
    auto now = std::chrono::steady_clock::now();
    // Out of budget inside the period: sleep past its end, plus 1 ms because the millisecond count
    // is truncated.
    if (budget == 0 && now < period_end) {
      const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(period_end - now).count();
      listener_.pause(static_cast<int>(rest) + 1);
      now = std::chrono::steady_clock::now();
    }
    if (now >= period_end) {
      // A bucket holds one period's budget: an idle link saves up no more.
      while (now >= period_end) period_end += period;
      budget = bytes_per_period_;
    }
    if (budget == 0) continue;
    if (!listener_.wait_readable(server, -1)) break;
    // Waiting gather_ms_ after the first bytes lets back-to-back server writes collect, so one
    // read takes them together up to the budget.
    if (gather_ms_ > 0) listener_.pause(gather_ms_);
    // Reading at most budget bytes keeps each period's total within bytes_per_period_.
    const ssize_t n = ::read(server, chunk.data(), budget);
    if (n <= 0 || !send_all(client, chunk.data(), static_cast<std::size_t>(n))) break;
    budget -= static_cast<std::size_t>(n);
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  // The shutdowns come before the join so the upstream thread's reads and sends on these sockets
  // end instead of waiting on a peer; closing comes after, once no thread uses the descriptors.
  upstream.join();
  ::close(client);
  ::close(server);
}
