/*
 * Turns zone descriptions into running zones and joins their progress into one run.
 * update_from_zsl and update_from_ini prepare the directory and order the index URLs, then
 * add_zone keeps the zone in a list, wires its callbacks through wrap and starts it. Zones feed
 * total_files through on_total and processed_files through on_file, shared by every progress line.
 * When a zone ends, zone_finished deletes its failed files and logs the outcome, and the zone that
 * brings pending_zones to zero prints the report and calls on_finished.
 */
#include "engine/update_manager.hpp"

#include <boost/asio/error.hpp>
#include <boost/filesystem/operations.hpp>
#include <sstream>
#include <utility>

#include "framework/error.hpp"
#include "framework/log.hpp"
#include "framework/zone_dir.hpp"
#include "network/fetcher.hpp"
#include "network/tls_context.hpp"

namespace mr {

namespace fs = boost::filesystem;

void ensure_directory(const fs::path& root, const std::string& below) {
  const fs::file_status status = fs::status(root);
  // A root that cannot be examined is also handed to create_directories, which throws when it
  // cannot make it.
  if (status.type() == fs::status_error || status.type() == fs::file_not_found) fs::create_directories(root);
  if (below.empty()) return;
  boost::system::error_code ec;
  fs::path at;
  // Errors come back in ec, with at naming the path they refer to, so the test below can choose
  // which of them end the run.
  fw_make_zone_dir(root, below, ec, at);
  // Someone else's link is refused by the zone at its start, and a non-directory
  // in the way makes the zone fail when it stores its index: only what could not
  // be examined or created ends the run here.
  if (ec && ec != mv::EC_PERMISSION_DENIED && ec != boost::system::errc::not_a_directory)
    throw fs::filesystem_error("boost::filesystem::create_directories", at, ec);
}

network::url_t make_lst_url(const std::string& server) { return network::url_t(server, "version2.lst"); }

network::url_t make_lst_lzma_url(const std::string& server) { return network::url_t(server, "version2.lst.lzma"); }

std::unique_ptr<network::fetcher_t> make_task_fetcher(update_manager_t& manager) {
  // The context is built once, from cert_path as it is at the first fetcher, and every later
  // fetcher shares it.
  if (!manager.tls_context) manager.tls_context = std::make_shared<network::tls_context_t>(manager.cert_path);
  return std::make_unique<network::fetcher_t>(manager.executor, manager.cert_path, manager.proxy,
                                              network_timeout_duration(manager.network_timeout), manager.tls_context);
}

update_manager_t::update_manager_t(boost::asio::any_io_executor executor_) : executor(std::move(executor_)) {}

update_manager_t::~update_manager_t() = default;

void update_manager_t::update_from_zsl(const file::zsl_t& zsl, std::string name, fs::path root, std::string below) {
  ensure_directory(root, below);
  std::deque<network::url_t> urls;
  // Every packed index URL comes before any plain one, so servers A and B give A.lzma, B.lzma, A,
  // B.
  for (const std::string& server : zsl.urls) urls.push_back(make_lst_lzma_url(server));
  for (const std::string& server : zsl.urls) urls.push_back(make_lst_url(server));
  add_zone(std::move(urls), std::move(name), std::move(root), std::move(below));
}

void update_manager_t::update_from_ini(const file::ini_t& ini, std::string name, fs::path root, std::string below) {
  ensure_directory(root, below);
  std::deque<network::url_t> urls;
  urls.push_back(make_lst_lzma_url(ini.primary_url));
  for (const std::string& server : ini.fallback_urls) urls.push_back(make_lst_lzma_url(server));
  urls.push_back(make_lst_url(ini.primary_url));
  for (const std::string& server : ini.fallback_urls) urls.push_back(make_lst_url(server));
  add_zone(std::move(urls), std::move(name), std::move(root), std::move(below));
}

void update_manager_t::add_zone(std::deque<network::url_t> urls, std::string name, fs::path root, std::string below) {
  // A std::list keeps each zone's address and iterator valid as more zones are added, which the
  // zone's own pointers and the done callback below rely on.
  zones.emplace_back(this, std::move(name), std::move(root), std::move(below));
  auto zone = std::prev(zones.end());
  // Counted before start, so the zone's end always finds itself counted.
  ++pending_zones;
  zone->urls = std::move(urls);
  zone->on_total = wrap([this](unsigned long count) { total_files += count; });
  zone->on_file =
      wrap([this](std::pair<std::string, std::string> result) { report_file(result.first, result.second); });
  zone->start(wrap([this, zone](boost::system::error_code ec) { zone_finished(ec, zone); }));
}

void update_manager_t::stop() {
  for (auto& zone : zones) zone.stop();
}

void update_manager_t::report_file(const std::string& file, const std::string& reason) {
  ++processed_files;
  // Reason "timeout " for file b at 3 of 10 gives "b: timeout (3/10)"; an empty reason gives "b:
  // Ok (3/10)". The total grows as zones report theirs.
  std::string line = file + ": " + (reason.empty() ? std::string("Ok (") : reason + "(");
  line += std::to_string(processed_files) + "/" + std::to_string(total_files) + ")";
  if (fw_log_threshold <= fw_level_info) fw_log(fw_level_info, line);
}

void update_manager_t::zone_finished(boost::system::error_code ec, std::list<task::download_zone_t>::iterator zone) {
  zone->remove_failed_files();
  if (fw_log_threshold <= fw_level_info) {
    if (ec == boost::asio::error::operation_aborted)
      fw_log(fw_level_info, "Download of zone " + zone->name + " was cancelled by user");
    else if (ec)
      fw_log(fw_level_info, "Download of zone " + zone->name + " failed. Reason: " + ec.message());
    else
      fw_log(fw_level_info, "Download of zone " + zone->name + " finished");
  }
  // Only the last zone to end prints the report, and its ec alone chooses the heading and the code
  // passed on.
  if (--pending_zones == 0) {
    print_report(!ec);
    on_finished(ec);
  }
}

void update_manager_t::print_report(bool all_ok) {
  std::ostringstream text;
  if (all_ok) text << "All zones downloaded\n\n";
  for (const auto& zone : zones) text << "Zone: " << zone.name << "\n" << zone.result << "\n\n";
  if (fw_log_threshold <= fw_level_info) fw_log(fw_level_info, text.str());
}

}  // namespace mr
