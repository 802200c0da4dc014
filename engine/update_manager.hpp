// The root of the update engine: settings, the zones of one run, progress lines
// across all zones, per-zone result lines, the final report and stop. Owned by
// main for the whole run; never copied or moved; event-loop thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "engine/download_zone.hpp"
#include "engine/settings.hpp"
#include "files/ini.hpp"
#include "files/zsl.hpp"
#include "framework/callback_wrapper.hpp"
#include "network/url.hpp"

namespace mr {
namespace network {
class fetcher_t;
class tls_context_t;
}  // namespace network

class update_manager_t : public util::callback_wrapper_t {
 public:
  explicit update_manager_t(boost::asio::any_io_executor executor);
  ~update_manager_t();
  update_manager_t(const update_manager_t&) = delete;
  update_manager_t& operator=(const update_manager_t&) = delete;

  // Creates the zone directory root / below when missing (see ensure_directory),
  // adds a zone with the list's servers and starts it. Exceptions of the
  // directory step and of the first fetch reach the caller.
  void update_from_zsl(const file::zsl_t& zsl, std::string name, boost::filesystem::path root, std::string below);
  // The same for an INI zone description: primary URL first, then the fallbacks.
  void update_from_ini(const file::ini_t& ini, std::string name, boost::filesystem::path root, std::string below);
  // Stops every zone; zones end later through their normal callbacks.
  void stop();

  boost::asio::any_io_executor executor;
  // Called once after the final report with the code of the zone that ended last.
  std::function<void(boost::system::error_code)> on_finished;
  std::list<task::download_zone_t> zones;
  std::size_t pending_zones = 0;
  std::size_t total_files = 0;
  std::size_t processed_files = 0;

  // Settings, written by the front end before the first zone is added.
  std::int32_t use_https = static_cast<std::int32_t>(https_policy_t::res_list_only);
  std::string cert_path;
  network::url_t proxy;
  std::uint32_t network_timeout = 0;

  // The trust store and TLS sessions of the run, shared by every task's fetcher;
  // made from cert_path with the first fetcher.
  std::shared_ptr<network::tls_context_t> tls_context;

 private:
  void add_zone(std::deque<network::url_t> urls, std::string name, boost::filesystem::path root, std::string below);
  void report_file(const std::string& file, const std::string& reason);
  void zone_finished(boost::system::error_code ec, std::list<task::download_zone_t>::iterator zone);
  void print_report(bool all_ok);
};

// A task's own fetcher: the manager's executor, CA path, proxy, time-out and TLS context.
std::unique_ptr<network::fetcher_t> make_task_fetcher(update_manager_t& manager);

// Creates root (as given) with its parents when it does not exist, then each
// missing component of below ("a/b") in it; anything existing stays, and nothing
// is made behind a symbolic link that neither the running user nor root owns.
void ensure_directory(const boost::filesystem::path& root, const std::string& below);
// server joined with "version2.lst" / "version2.lst.lzma"; empty server, empty URL.
network::url_t make_lst_url(const std::string& server);
network::url_t make_lst_lzma_url(const std::string& server);

}  // namespace mr
