#include "engine/download_zone.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <iterator>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "engine/update_manager.hpp"
#include "framework/error.hpp"
#include "framework/io.hpp"
#include "framework/log.hpp"
#include "framework/zone_dir.hpp"

namespace mr::task {

namespace fs = boost::filesystem;

namespace {

const char index_name[] = "version2.lst";

bool by_name(const file::lst_t::entry_t& a, const file::lst_t::entry_t& b) { return a.name < b.name; }

bool same_entry(const file::lst_t::entry_t& a, const file::lst_t::entry_t& b) {
  return std::tie(a.name, a.sha256, a.size, a.lzma_sha256, a.lzma_size) ==
         std::tie(b.name, b.sha256, b.size, b.lzma_sha256, b.lzma_size);
}

}  // namespace

bool is_safe_entry_name(const std::string& name) { return name != "." && name != ".." && name != index_name; }

download_zone_t::download_zone_t(update_manager_t* manager_, std::string name_, boost::filesystem::path root_,
                                 std::string below_)
    : manager(manager_),
      name(std::move(name_)),
      dir(below_.empty() ? root_ : root_ / below_),
      creating_workers(false),
      root(std::move(root_)),
      below(std::move(below_)) {}

download_zone_t::~download_zone_t() = default;

void download_zone_t::start(std::function<void(boost::system::error_code)> done) {
  on_done = std::move(done);
  // Opened once: every later step works in this directory, whatever is renamed
  // or linked in its place while the zone runs.
  boost::system::error_code ec;
  fs::path at;
  pinned = fw_zone_dir_t::open(root, below, ec, at);
  if (ec == mv::EC_PERMISSION_DENIED) {
    // Someone else's link: nothing behind it is read, written or removed.
    if (fw_log_threshold <= fw_level_error)
      fw_log(fw_level_error, "Zone " + name + ": Directory " + at.string() +
                                 " is a symbolic link that another user owns; it is not followed");
    boost::asio::post(manager->executor, wrap([this, ec] { on_done(ec); }));
    return;
  }
  // Any other failure ends the zone where the index would be stored, as the
  // store itself would fail on it.
  open_error = ec;
  lst_list = std::make_unique<download_lst_list_t>(
      manager, name, wrap([this](boost::system::error_code ec, std::string text, network::url_t url) {
        on_lst_downloaded(ec, std::move(text), std::move(url));
      }));
  lst_list->urls = std::move(urls);
  urls.clear();
  lst_list->start();
}

void download_zone_t::on_lst_downloaded(boost::system::error_code ec, std::string text, network::url_t url) {
  if (ec) {
    on_done(ec);
    return;
  }
  // A bad index is not caught here: it ends the whole run before anything is written.
  file::lst_t lst;
  lst.parse(text.data(), text.size());

  // Written under a temporary name and renamed over the stored one, so that a
  // write that fails (a full disk) leaves the earlier signed index whole. A
  // temporary left by a crash is not listed and goes at the next clean-up.
  ec = open_error;
  if (!ec) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    fw_replace_file_at(pinned.fd(), index_name, text, 0644 & ~mask, ec);
  }
  if (ec) {
    on_done(ec);
    return;
  }
  remove_unnecessary_files(lst, ec);
  if (ec) {
    on_done(ec);
    return;
  }
  conflicting = merge_duplicates(lst);
  if (on_total) on_total(lst.entries.size() + conflicting.size());
  do_download_lst_files(std::move(lst), std::move(url));
}

void download_zone_t::remove_unnecessary_files(file::lst_t& lst, boost::system::error_code& ec) {
  std::sort(lst.entries.begin(), lst.entries.end(), by_name);

  std::vector<std::string> listed;
  fw_list_dir(pinned.fd(), listed, ec);
  if (ec) return;
  std::sort(listed.begin(), listed.end());

  auto entry = lst.entries.begin();
  for (const std::string& item : listed) {
    while (entry != lst.entries.end() && entry->name < item) ++entry;
    if (entry != lst.entries.end() && entry->name == item) continue;
    // Looked at only here: a listed name needs no look-up, and most names are listed.
    // Directories and trusted links to them stay: the custom zone shares the mirror
    // root with the other zones' directories, which may be links to other disks.
    if (item == index_name || fw_is_directory_to_keep_at(pinned.fd(), item)) continue;
    // One name that cannot go must not end the zone, nor hide among Info lines.
    boost::system::error_code remove_ec;
    fw_remove_at(pinned.fd(), item, remove_ec);
    if (remove_ec) {
      if (fw_log_threshold <= fw_level_warning)
        fw_log(fw_level_warning,
               "Zone " + name + ": Cannot remove unnecessary file " + item + ": " + remove_ec.message());
    } else if (fw_log_threshold <= fw_level_info) {
      fw_log(fw_level_info, "Zone " + name + ": Removing unnecessary file " + item + ": " + remove_ec.message());
    }
  }
}

std::vector<std::string> download_zone_t::merge_duplicates(file::lst_t& lst) {
  // Entries are sorted by name: equal names stand together.
  std::vector<std::string> conflicts;
  std::vector<file::lst_t::entry_t> kept;
  kept.reserve(lst.entries.size());
  for (auto first = lst.entries.begin(); first != lst.entries.end();) {
    auto last = first + 1;
    bool agree = true;
    for (; last != lst.entries.end() && last->name == first->name; ++last) agree = agree && same_entry(*first, *last);
    if (agree)
      kept.push_back(std::move(*first));
    else
      conflicts.push_back(first->name);
    first = last;
  }
  lst.entries = std::move(kept);
  return conflicts;
}

void download_zone_t::do_download_lst_files(file::lst_t lst, network::url_t base) {
  // A name longer than the directory takes would fail its transfer with
  // ENAMETOOLONG after a connection, and could not be removed either.
  const long limit = ::fpathconf(pinned.fd(), _PC_NAME_MAX);
  // 255 (Linux) when the system does not say.
  const std::size_t name_max = limit > 0 ? static_cast<std::size_t>(limit) : 255;
  // Names that cannot be mirrored are reported before any worker takes an entry.
  for (const std::string& conflict : conflicting) {
    if (!is_safe_entry_name(conflict) || conflict.size() > name_max) refused.insert(conflict);
    add_file_result("Index lists this name more than once with different data", conflict);
  }
  // A packed entry "X" is transferred into "X.lzma", which its worker removes
  // after unpacking; an entry named "X.lzma" would be a second writer to that
  // file. The entries are sorted, so "X" is queued before "X.lzma" is seen.
  for (auto& entry : lst.entries) {
    const std::string transfer = transfer_name(entry);
    const char* refusal = !is_safe_entry_name(entry.name) ? "Index entry name is not allowed in the zone directory"
                          : transfer.size() > name_max    ? "Index entry name is longer than the file system allows"
                                                          : nullptr;
    if (refusal) {
      refused.insert(entry.name);
      add_file_result(refusal, entry.name);
      continue;
    }
    if (packed_transfers.count(entry.name)) {
      add_file_result("Index entry name is the packed form of another entry", entry.name);
      continue;
    }
    if (transfer != entry.name) packed_transfers.insert(transfer);
    entries.push_back(std::move(entry));
  }

  creating_workers = true;
  for (int i = 0; i < 10; ++i) {
    workers.emplace_back(manager, name, dir, pinned.fd(), base, [this]() -> boost::optional<file::lst_t::entry_t> {
      if (entries.empty()) return boost::none;
      file::lst_t::entry_t entry = std::move(entries.front());
      entries.pop_front();
      return entry;
    });
    auto position = std::prev(workers.end());
    position->start(
        wrap([this](std::string reason, std::string file) { add_file_result(std::move(reason), std::move(file)); }),
        wrap([this, position] { worker_finished(position); }));
  }
  creating_workers = false;
  if (workers.empty()) on_done(boost::system::error_code());
}

void download_zone_t::add_file_result(std::string reason, std::string file) {
  if (on_file) on_file(std::make_pair(file, reason));
  if (reason.empty())
    result.successful.push_back(std::move(file));
  else
    result.failed.emplace_back(std::move(file), std::move(reason));
}

void download_zone_t::worker_finished(std::list<download_lst_files_t>::iterator position) {
  workers.erase(position);
  if (workers.empty() && !creating_workers) on_done(boost::system::error_code());
}

void download_zone_t::stop() {
  if (lst_list) lst_list->stop();
  for (auto& worker : workers) worker.stop();
  const std::string reason = boost::system::error_code(boost::asio::error::operation_aborted).message();
  while (!entries.empty()) {
    std::string file = entries.front().name;
    add_file_result(reason, file);
    not_attempted.push_back(std::move(file));
    entries.pop_front();
  }
}

void download_zone_t::remove_failed_files() {
  const std::unordered_set<std::string> untouched(not_attempted.begin(), not_attempted.end());
  for (const auto& [file, reason] : result.failed) {
    // A refused name must never reach the file system.
    if (refused.count(file) || untouched.count(file)) continue;
    remove_failed_file(file);
    // Often the server's error page: it must not wait for the next clean-up.
    const std::string packed = file + ".lzma";
    if (packed_transfers.count(packed)) remove_failed_file(packed);
  }
}

void download_zone_t::remove_failed_file(const std::string& file) {
  // An entry that names a directory failed without writing anything there; so
  // did one on a link of the running user's or root's that the clean-up keeps.
  // Any other link goes itself (never followed), so the next run writes a file.
  if (fw_is_directory_to_keep_at(pinned.fd(), file)) return;
  if (fw_log_threshold <= fw_level_debug) fw_log(fw_level_debug, "Zone " + name + ": Removing file " + file);
  boost::system::error_code ec;
  fw_remove_at(pinned.fd(), file, ec);
  if (ec && fw_log_threshold <= fw_level_warning)
    fw_log(fw_level_warning, "Zone " + name + ": Cannot remove file " + file + ": " + ec.message());
}

std::ostream& operator<<(std::ostream& out, const download_zone_t::result_t& result) {
  if (!result.successful.empty()) {
    out << "Successful files:\n";
    for (std::size_t i = 0; i < result.successful.size(); ++i) out << (i ? ", " : "") << result.successful[i];
  }
  if (!result.failed.empty()) {
    if (!result.successful.empty()) out << "\n";
    out << "Failed files:\n";
    for (std::size_t i = 0; i < result.failed.size(); ++i)
      out << (i ? ", " : "") << result.failed[i].first << " (" << result.failed[i].second << ")";
  }
  return out;
}

}  // namespace mr::task
