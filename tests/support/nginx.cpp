#include "tests/support/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "tests/support/process.hpp"

namespace {

// The socket address of a numeric IPv4 or IPv6 host and a port; returns its length.
socklen_t socket_address(const std::string& host, int port, sockaddr_storage& storage) {
  // Zeroing leaves the fields not set below, such as the IPv6 scope and flow info, at 0.
  storage = {};
  if (host.find(':') != std::string::npos) {
    auto& addr = reinterpret_cast<sockaddr_in6&>(storage);
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
    return sizeof addr;
  }
  auto& addr = reinterpret_cast<sockaddr_in&>(storage);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  return sizeof addr;
}

}  // namespace

bool wait_for_port(const std::string& host, int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  sockaddr_storage addr;
  const socklen_t length = socket_address(host, port, addr);
  while (std::chrono::steady_clock::now() < deadline) {
    // A fresh socket each try: a socket whose connect failed is closed, not reused. A 10000 ms
    // deadline allows about 500 tries 20 ms apart, fewer when connects take time.
    int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void throw_start_failure(const std::string& server, const std::string& dir, const std::string& log) {
  std::ifstream in(log);
  // Read before the removal below, since the log lives inside dir.
  const std::string log_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  // The error_code overload keeps a removal failure from throwing in place of the runtime_error.
  boost::filesystem::remove_all(dir, ec);
  throw std::runtime_error(server + " did not start: " + log_text);
}

bool can_bind_port(const std::string& host, int port, std::string& why) {
  sockaddr_storage addr;
  const socklen_t length = socket_address(host, port, addr);
  int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
  // As nginx binds: a port held only by connections in TIME_WAIT is free.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length);
  // A listener on the wildcard address only shows at listen time.
  if (rc == 0) rc = ::listen(fd, 1);
  // Saved before close, which may change errno.
  const int error = errno;
  ::close(fd);
  if (rc == 0) return true;
  why = std::strerror(error);
  return false;
}

namespace {

void write_conf(const std::string& dir, const nginx_options_t& options, const nginx_listen_t& fixed,
                const std::string& listen) {
  const std::string tmp = dir + "/tmp";
  std::ofstream conf(dir + "/nginx.conf");
  // Foreground with no master process keeps nginx as the very process started, so the destructor's
  // signal reaches it; its pid, logs and temp files all stay in dir.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\n"
       << "error_log " << dir << "/logs/error.log warn;\npid " << dir << "/nginx.pid;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n  default_type application/octet-stream;\n";
  // A request then logs a line such as "https 8443 GET /a.txt 200 r" with session_reuse, and
  // without the last field otherwise.
  if (fixed.access_log)
    conf << "  log_format requests '$scheme $server_port $request_method $request_uri $status"
         << (fixed.session_reuse ? " $ssl_session_reused" : "") << "';\n"
         << "  access_log " << dir << "/logs/access.log requests;\n";
  else
    conf << "  access_log off;\n";
  conf << "  client_body_temp_path " << tmp << "/body;\n  proxy_temp_path " << tmp << "/proxy;\n"
       << "  fastcgi_temp_path " << tmp << "/fastcgi;\n  uwsgi_temp_path " << tmp << "/uwsgi;\n"
       << "  scgi_temp_path " << tmp << "/scgi;\n"
       << "  server {\n"
       << listen << "    server_name localhost;\n    root " << options.root << ";\n";
  if (!options.cert.empty())
    conf << "    ssl_certificate " << options.cert << ";\n    ssl_certificate_key " << options.key << ";\n";
  // locations goes in verbatim, so it must hold valid directives for a server block.
  conf << options.locations << "\n  }\n}\n";
}

std::string listen_line(const std::string& address, int port, bool tls) {
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  // IPv6 needs brackets: ("::1", 8443, true) gives "    listen [::1]:8443 ssl;\n".
  return "    listen " + host + ":" + std::to_string(port) + (tls ? " ssl" : "") + ";\n";
}

}  // namespace

nginx_t::nginx_t(const nginx_options_t& options, const nginx_listen_t& fixed)
    : dir_(make_temp_dir("stillwick-nginx-")), tls_(!options.cert.empty()) {
  for (const char* sub : {"logs", "tmp"}) boost::filesystem::create_directory(dir_ + "/" + sub);
  // -e sends errors from before the config is read into the same log that a failed start reports.
  const std::vector<std::string> argv{"nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/logs/error.log"};
  if (fixed.port != 0) {
    const std::string address = fixed.address.empty() ? "127.0.0.1" : fixed.address;
    port_ = fixed.port;
    std::vector<int> ports{port_};
    if (fixed.plain_port != 0) ports.push_back(fixed.plain_port);
    std::string listen = listen_line(address, port_, tls_);
    if (fixed.plain_port != 0) listen += listen_line(address, fixed.plain_port, false);
    for (int port : ports) {
      std::string why;
      // Probing first turns a busy port into a clear "Address already in use" in error.log instead
      // of a wait that times out.
      if (!can_bind_port(address, port, why)) {
        std::ofstream(dir_ + "/logs/error.log") << address << ":" << port << ": " << why;
        throw_start_failure("nginx", dir_, dir_ + "/logs/error.log");
      }
    }
    write_conf(dir_, options, fixed, listen);
    auto process = std::make_unique<child_process_t>(argv);
    bool up = true;
    // Every port must accept; once one fails, the later ones are not waited for.
    for (int port : ports) up = up && wait_for_port(address, port);
    if (up) process_ = std::move(process);
  } else {
    // A port can be taken between the probe and nginx's bind: try a few.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
      port_ = free_tcp_port();
      write_conf(dir_, options, fixed, listen_line("127.0.0.1", port_, tls_));
      auto process = std::make_unique<child_process_t>(argv);
      if (wait_for_port("127.0.0.1", port_)) process_ = std::move(process);
    }
  }
  // No destructor runs after this throw, so throw_start_failure removes dir itself.
  if (!process_) throw_start_failure("nginx", dir_, dir_ + "/logs/error.log");
  // Empty when no log was asked for, which access_log() reads as nothing to return.
  access_log_ = fixed.access_log ? dir_ + "/logs/access.log" : "";
}

nginx_t::~nginx_t() {
  if (process_) {
    // SIGQUIT asks nginx for a graceful shutdown.
    process_->kill(SIGQUIT);
    process_->wait(std::chrono::seconds(10));
  }
  boost::system::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  boost::filesystem::remove_all(dir_, ec);
}

std::string nginx_t::access_log() const {
  if (access_log_.empty()) return "";
  std::ifstream in(access_log_);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string nginx_t::access_log(std::size_t lines) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text = access_log();
  // Counts newlines every 10 ms; with lines = 2 and text "a\n" it keeps waiting, and after 10 s it
  // returns whatever is there.
  while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = access_log();
  }
  return text;
}

std::string nginx_t::url(const std::string& host) const {
  // Only the scheme follows tls_; host goes into the URL as given, whatever address nginx listens
  // on.
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}
