// One zone of the mirror from its index URLs to its result: index task, verified
// and stored index, clean-up of unlisted names, ten workers on one name-ordered
// queue, stop, and deletion of failed files. Owned by the update manager, never
// copied or moved (workers and callbacks hold its address); event-loop thread only.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/download_lst_files.hpp"
#include "engine/download_lst_list.hpp"
#include "files/lst.hpp"
#include "framework/callback_wrapper.hpp"
#include "framework/zone_dir.hpp"
#include "network/url.hpp"

namespace mr {
class update_manager_t;

namespace task {

// False for entry names that would reach outside the zone directory or onto the
// stored index: ".", ".." and "version2.lst".
bool is_safe_entry_name(const std::string& name);

class download_zone_t : public util::callback_wrapper_t {
 public:
  struct result_t {
    // Names whose result came with an empty reason, in arrival order.
    std::vector<std::string> successful;
    // (name, reason) in arrival order.
    std::vector<std::pair<std::string, std::string>> failed;
  };

  // The zone directory is root (as given) joined with below, whose components
  // are followed through a symbolic link only when the running user or root owns it.
  download_zone_t(update_manager_t* manager, std::string name, boost::filesystem::path root, std::string below);
  ~download_zone_t();
  download_zone_t(const download_zone_t&) = delete;
  download_zone_t& operator=(const download_zone_t&) = delete;

  // Opens the zone directory and begins the index phase; `done` is called exactly
  // once, at the zone's end (through the event loop when the directory is refused).
  void start(std::function<void(boost::system::error_code)> done);
  // Cancels the fetches in flight and records every queued entry as failed.
  void stop();
  // Deletes the files of failed results (and the ".lzma" transfer of a packed
  // one), except those a stop took from the queue and names that must never be
  // touched; a file that cannot be removed is logged as a Warning.
  void remove_failed_files();

  update_manager_t* manager;
  std::string name;
  boost::filesystem::path dir;
  std::deque<network::url_t> urls;
  std::unique_ptr<download_lst_list_t> lst_list;
  std::list<download_lst_files_t> workers;
  std::deque<file::lst_t::entry_t> entries;
  result_t result;
  std::vector<std::string> not_attempted;
  bool creating_workers;
  std::function<void(boost::system::error_code)> on_done;
  std::function<void(std::pair<std::string, std::string>)> on_file;
  std::function<void(unsigned long)> on_total;

 private:
  void on_lst_downloaded(boost::system::error_code ec, std::string text, network::url_t url);
  void remove_unnecessary_files(file::lst_t& lst, boost::system::error_code& ec);
  // Leaves one entry per name; returns the names listed with conflicting data.
  std::vector<std::string> merge_duplicates(file::lst_t& lst);
  void do_download_lst_files(file::lst_t lst, network::url_t base);
  void add_file_result(std::string reason, std::string file);
  void worker_finished(std::list<download_lst_files_t>::iterator position);
  // Removes one file of a failed entry, never a directory or a link to one.
  void remove_failed_file(const std::string& file);

  // Names listed twice with different data; reported failed before the workers start.
  std::vector<std::string> conflicting;
  // Names not allowed in the zone directory: refused before any request and
  // never handed to the file system.
  std::unordered_set<std::string> refused;
  // Transfer names ("<name>.lzma") of the queued entries that have a packed form.
  std::unordered_set<std::string> packed_transfers;
  boost::filesystem::path root;
  std::string below;
  // The zone directory, opened once at the start; every file step works in it.
  fw_zone_dir_t pinned;
  // Why it could not be opened, reported where the index would be stored.
  boost::system::error_code open_error;
};

// The zone summary of the final report, without a trailing line break.
std::ostream& operator<<(std::ostream& out, const download_zone_t::result_t& result);

}  // namespace task
}  // namespace mr
