#include "tests/support/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "tests/support/process.hpp"

bool wait_for_port(const std::string& host, int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const bool v6 = host.find(':') != std::string::npos;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int rc = -1;
    if (v6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void throw_start_failure(const std::string& server, const std::string& dir, const std::string& log) {
  std::ifstream in(log);
  const std::string log_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  boost::filesystem::remove_all(dir, ec);
  throw std::runtime_error(server + " did not start: " + log_text);
}

nginx_t::nginx_t(const nginx_options_t& options)
    : dir_(make_temp_dir("stillwick-nginx-")), tls_(!options.cert.empty()) {
  for (const char* sub : {"logs", "tmp"}) boost::filesystem::create_directory(dir_ + "/" + sub);
  // A port can be taken between the probe and nginx's bind: try a few.
  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    port_ = free_tcp_port();
    const std::string tmp = dir_ + "/tmp";
    std::ofstream conf(dir_ + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root;\n"
         << "error_log " << dir_ << "/logs/error.log warn;\npid " << dir_ << "/nginx.pid;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
         << "  client_body_temp_path " << tmp << "/body;\n  proxy_temp_path " << tmp << "/proxy;\n"
         << "  fastcgi_temp_path " << tmp << "/fastcgi;\n  uwsgi_temp_path " << tmp << "/uwsgi;\n"
         << "  scgi_temp_path " << tmp << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << (tls_ ? " ssl" : "") << ";\n"
         << "    server_name localhost;\n    root " << options.root << ";\n";
    if (tls_) conf << "    ssl_certificate " << options.cert << ";\n    ssl_certificate_key " << options.key << ";\n";
    conf << options.locations << "\n  }\n}\n";
    conf.close();
    auto process = std::make_unique<child_process_t>(
        std::vector<std::string>{"nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/logs/error.log"});
    if (wait_for_port("127.0.0.1", port_)) process_ = std::move(process);
  }
  if (!process_) throw_start_failure("nginx", dir_, dir_ + "/logs/error.log");
}

nginx_t::~nginx_t() {
  if (process_) {
    process_->kill(SIGQUIT);
    process_->wait(std::chrono::seconds(10));
  }
  boost::system::error_code ec;
  boost::filesystem::remove_all(dir_, ec);
}

std::string nginx_t::url(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}
