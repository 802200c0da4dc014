/*
 * Starts tinyproxy in the foreground on a free loopback port with a config written into a temp
 * directory, waits until the port answers, and on destruction stops it and deletes the directory.
 */
#include "tests/support/proxy.hpp"

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/nginx.hpp"
#include "tests/support/process.hpp"

proxy_t::proxy_t() : dir_(make_temp_dir("stillwick-proxy-")) {
  // Up to five tries, each with a new port, since the chosen port can be taken before tinyproxy
  // binds it; a failed attempt's child_process_t is dropped, and its destructor kills it.
  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    port_ = free_tcp_port();
    std::ofstream conf(dir_ + "/tinyproxy.conf");
    // No ConnectPort line: CONNECT is allowed to every port, as the test servers need.
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 32\n"
         << "LogFile \"" << dir_ << "/tinyproxy.log\"\nLogLevel Info\n"
         << "PidFile \"" << dir_ << "/tinyproxy.pid\"\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
    conf.close();
    auto process =
        std::make_unique<child_process_t>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"});
    if (wait_for_port("127.0.0.1", port_)) process_ = std::move(process);
  }
  if (!process_) throw_start_failure("tinyproxy", dir_, dir_ + "/tinyproxy.log");
}

// SIGTERM first, then up to ten seconds, after which wait sends SIGKILL. Errors removing the
// directory are ignored through ec.
proxy_t::~proxy_t() {
  if (process_) {
    process_->kill(SIGTERM);
    process_->wait(std::chrono::seconds(10));
  }
  boost::system::error_code ec;
  boost::filesystem::remove_all(dir_, ec);
}

std::string proxy_t::log() const {
  std::ifstream in(dir_ + "/tinyproxy.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
