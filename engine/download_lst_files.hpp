// One file worker of a zone: takes entries from the zone's queue one at a time,
// skips current files, downloads the others (".lzma" form when listed), checks
// size and SHA-256, unpacks, and reports each entry. Owned by its zone, which may
// destroy it inside its end callback; runs on the event-loop thread only.
#pragma once

#include <boost/beast/http/status.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "files/lst.hpp"
#include "framework/callback_wrapper.hpp"
#include "framework/io.hpp"
#include "network/url.hpp"

namespace mr {
class update_manager_t;
namespace network {
class fetcher_t;
}

namespace task {

class download_lst_files_t : public util::callback_wrapper_t {
 public:
  using entry_t = file::lst_t::entry_t;
  // Removes and returns the zone's next queued entry, or nothing when it is empty.
  using next_entry_t = std::function<boost::optional<entry_t>()>;
  // (reason, file name): an empty reason is success.
  using on_file_t = std::function<void(std::string, std::string)>;

  // Builds the worker's own fetcher from the manager's settings. dir_fd is the
  // zone's open directory dir, which every file step works in; it must outlive
  // the worker.
  download_lst_files_t(update_manager_t* manager, std::string zone_name, boost::filesystem::path dir, int dir_fd,
                       const network::url_t& base_url, next_entry_t next_entry);
  ~download_lst_files_t();
  download_lst_files_t(const download_lst_files_t&) = delete;
  download_lst_files_t& operator=(const download_lst_files_t&) = delete;

  // Stores the callbacks and takes the first entry at once. on_done is the
  // worker's last action: the owner may destroy the worker inside it.
  void start(on_file_t on_file, std::function<void()> on_done);
  // Cancels the transfer in flight; its entry is then reported neither way.
  void stop();

  update_manager_t* manager;
  std::string zone_name;
  boost::filesystem::path dir;
  network::url_t base_url;
  // Content-addressed server layout; nothing in the program sets it.
  bool use_stock;
  next_entry_t next_entry;
  on_file_t on_file;
  std::function<void()> on_done;
  std::unique_ptr<network::fetcher_t> fetcher;

 private:
  // The zone's directory, opened once by the zone.
  int dir_fd;

  void download_next();
  // True when the plain file is the running user's own (fw_is_own_file_at) and
  // already has the listed size and digest (reported).
  bool is_up_to_date(const entry_t& entry);
  void on_file_fetched(boost::system::error_code ec, boost::beast::http::status status, entry_t entry);
  void process_regular_file(entry_t entry);
  // Throws when the plain file in the zone directory differs from the entry in size or SHA-256.
  void check_plain_file(const entry_t& entry) const;
  // The entry's plain file (packed: its transfer file) open for reading, once it
  // is a regular file of the listed size; throws otherwise.
  int open_sized(const entry_t& entry, bool packed) const;
  void process_lzma_file(entry_t entry);
  // A failed size, digest or unpacking step of a "regular" or "lzma" transfer.
  void check_failed(const char* kind, const std::exception& e, entry_t entry);
  void file_finished(std::string reason, entry_t entry, bool skipped);
  void finish();
};

// The name an entry is transferred under: "<name>.lzma" when it has a packed form.
std::string transfer_name(const file::lst_t::entry_t& entry);
// Returns when the SHA-256 of the file at path equals `expected`; throws
// fw_exception_t EC_BAD_CHECKSUM on a mismatch, system_error on open/read faults
// (a final link is not followed: ELOOP).
void check_sha256(const std::string& label, const std::string& path, const std::string& expected,
                  const std::string& zone_name);
// The same for the file open on fd, read from its current offset.
void check_sha256_fd(int fd, const std::string& label, const std::string& expected, const std::string& zone_name);
// Two lower-case hex digits per byte, high nibble first.
std::string to_hex(const std::string& bytes);
// "stock/<hex of first byte>/<hex of digest>".
std::string stock_path(const std::string& digest);

}  // namespace task
}  // namespace mr
