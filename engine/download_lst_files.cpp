#include "engine/download_lst_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

#include "engine/update_manager.hpp"
#include "files/lzma.hpp"
#include "framework/error.hpp"
#include "framework/log.hpp"
#include "framework/zone_dir.hpp"
#include "network/fetcher.hpp"

namespace mr::task {

namespace http = boost::beast::http;
namespace fs = boost::filesystem;

namespace {

boost::system::system_error errno_error(const char* what) { return boost::system::system_error(fw_last_errno(), what); }

struct md_ctx_deleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The listed size of what is transferred: the ".lzma" form when there is one.
std::uint64_t transfer_size(const file::lst_t::entry_t& entry) {
  return entry.lzma_sha256.empty() ? entry.size : entry.lzma_size;
}

// The wrong size of an entry's plain file or of its ".lzma" transfer; got is the
// size found, or "more" for a body cut off at the listed size.
fw_exception_t size_mismatch(const fs::path& dir, const file::lst_t::entry_t& entry, bool packed,
                             const std::string& got) {
  const std::string plain = (dir / entry.name).string();
  if (packed)
    return fw_exception_t(
        mv::make_error_code(mv::EC_BAD_LZMA_FILE),
        plain + ".lzma: LZMA size mismatch:  expected " + std::to_string(entry.lzma_size) + ", got " + got);
  return fw_exception_t(mv::make_error_code(mv::EC_DATA_CORRUPTED),
                        plain + ": size mismatch:  expected " + std::to_string(entry.size) + ", got " + got);
}

// The directory of the index URL's path joined with the transfer name.
std::string file_url_path(const std::string& base_path, const std::string& transfer_name) {
  const auto slash = base_path.rfind('/');
  if (slash == std::string::npos) return transfer_name;
  return base_path.substr(0, slash) + "/" + transfer_name;
}

}  // namespace

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

std::string transfer_name(const file::lst_t::entry_t& entry) {
  return entry.lzma_sha256.empty() ? entry.name : entry.name + ".lzma";
}

std::string stock_path(const std::string& digest) {
  return "stock/" + to_hex(digest.substr(0, 1)) + "/" + to_hex(digest);
}

void check_sha256(const std::string& label, const std::string& path, const std::string& expected,
                  const std::string& zone_name) {
  const fw_fd_guard_t file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) throw errno_error("open");
  check_sha256_fd(file.fd, label, expected, zone_name);
}

void check_sha256_fd(int fd, const std::string& label, const std::string& expected, const std::string& zone_name) {
  std::unique_ptr<EVP_MD_CTX, md_ctx_deleter> ctx(EVP_MD_CTX_new());
  // Fetched once: OpenSSL 3 looks the algorithm up anew for every EVP_sha256() init.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!ctx || !sha256 || EVP_DigestInit_ex(ctx.get(), sha256, nullptr) != 1) throw std::bad_alloc();

  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error("read");
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  const std::string actual(reinterpret_cast<const char*>(digest), length);
  if (actual != expected)
    throw fw_exception_t(mv::make_error_code(mv::EC_BAD_CHECKSUM),
                         label + ": SHA256 sum mismatch:  expected " + to_hex(expected) + ", got " + to_hex(actual));
  if (fw_log_threshold <= fw_level_debug)
    fw_log(fw_level_debug, "Zone " + zone_name + ": " + label + " hash verification successful");
}

download_lst_files_t::download_lst_files_t(update_manager_t* manager_, std::string zone_name_,
                                           boost::filesystem::path dir_, int dir_fd_, const network::url_t& base_url_,
                                           next_entry_t next_entry_)
    : manager(manager_),
      zone_name(std::move(zone_name_)),
      dir(std::move(dir_)),
      base_url(base_url_),
      use_stock(false),
      next_entry(std::move(next_entry_)),
      fetcher(make_task_fetcher(*manager_)),
      dir_fd(dir_fd_) {}

download_lst_files_t::~download_lst_files_t() = default;

void download_lst_files_t::start(on_file_t on_file_, std::function<void()> on_done_) {
  on_file = std::move(on_file_);
  on_done = std::move(on_done_);
  download_next();
}

void download_lst_files_t::stop() { fetcher->cancel(); }

void download_lst_files_t::finish() {
  // The zone destroys this worker inside the call; keep the callable alive.
  auto done = std::move(on_done);
  done();
}

void download_lst_files_t::download_next() {
  boost::optional<entry_t> next = next_entry();
  if (!next) {
    finish();
    return;
  }
  entry_t entry = std::move(*next);
  if (is_up_to_date(entry)) return;

  const std::string transfer = transfer_name(entry);
  network::url_t url = base_url;
  if (use_stock)
    url.set_path(stock_path(entry.lzma_sha256.empty() ? entry.sha256 : entry.lzma_sha256));
  else
    url.set_path(file_url_path(base_url.path(), transfer));

  if (fw_log_threshold <= fw_level_info)
    fw_log(fw_level_info, "Zone " + zone_name + ": Started download of " + entry.name);
  if (fw_log_threshold <= fw_level_debug)
    fw_log(fw_level_debug, "Zone " + zone_name + ": Started download of " + transfer + " from " + url.to_string());

  // A body longer than the index lists ends the transfer before more reaches the disk.
  fetcher->download_to_file(
      std::move(url), dir_fd, transfer,
      wrap([this, entry](boost::system::error_code ec, http::status status) { on_file_fetched(ec, status, entry); }),
      transfer_size(entry));
}

bool download_lst_files_t::is_up_to_date(const entry_t& entry) {
  const std::string outdated = "Zone " + zone_name + ": File " + entry.name + " is outdated, will update";
  try {
    struct stat st {};
    boost::system::error_code ec;
    const fw_fd_guard_t file{fw_open_regular_at(dir_fd, entry.name, st, ec)};
    if (file.fd < 0) {
      if (ec == boost::system::errc::no_such_file_or_directory) return false;
      // A link is never current: whoever planted it may point it anywhere. The
      // transfer then fails on it, and the zone's end removes the link itself.
      if (!S_ISLNK(st.st_mode)) throw fw_size_query_error(dir / entry.name, ec);
      if (fw_log_threshold <= fw_level_warning) fw_log(fw_level_warning, outdated);
      return false;
    }
    // A file not the running user's own is never current, whatever it holds:
    // another account could rewrite it after the run, through its write bit or
    // a second name. Decided on the file opened, before any digest, and the
    // transfer replaces it by a new one.
    if (!fw_is_own_file_at(dir_fd, entry.name, st) || static_cast<std::uint64_t>(st.st_size) != entry.size) {
      if (fw_log_threshold <= fw_level_warning) fw_log(fw_level_warning, outdated);
      return false;
    }
    check_sha256_fd(file.fd, entry.name, entry.sha256, zone_name);
  } catch (const std::exception& e) {
    if (fw_log_threshold <= fw_level_debug)
      fw_log(fw_level_debug, "Zone " + zone_name + ": " + std::string(fw_exception_text(e)));
    if (fw_log_threshold <= fw_level_warning) fw_log(fw_level_warning, outdated);
    return false;
  }
  file_finished(std::string(), entry, true);
  return true;
}

void download_lst_files_t::on_file_fetched(boost::system::error_code ec, http::status status, entry_t entry) {
  if (ec == boost::asio::error::operation_aborted) {
    // Cut short by a stop: reported neither way, the transfer file stays.
    finish();
    return;
  }
  if (ec == http::error::body_limit) {
    // Reported as the size checks after a transfer report a wrong size.
    const bool packed = !entry.lzma_sha256.empty();
    const fw_exception_t longer = size_mismatch(dir, entry, packed, "more");
    check_failed(packed ? "lzma" : "regular", longer, std::move(entry));
    return;
  }
  if (ec) {
    const std::string message = ec.message();
    if (fw_log_threshold <= fw_level_warning)
      fw_log(fw_level_warning, "Zone " + zone_name + ": " + entry.name + " download failed with error: " + message);
    file_finished(message, std::move(entry), false);
    return;
  }
  if (http::to_status_class(status) == http::status_class::successful) {
    if (entry.lzma_sha256.empty())
      process_regular_file(std::move(entry));
    else
      process_lzma_file(std::move(entry));
    return;
  }
  const std::string phrase(http::obsolete_reason(status));
  if (fw_log_threshold <= fw_level_warning)
    fw_log(fw_level_warning,
           "Zone " + zone_name + ": " + entry.name + " download failed with not successful status: " + phrase);
  file_finished(phrase, std::move(entry), false);
}

void download_lst_files_t::process_regular_file(entry_t entry) {
  try {
    check_plain_file(entry);
  } catch (const std::exception& e) {
    check_failed("regular", e, std::move(entry));
    return;
  }
  file_finished(std::string(), std::move(entry), false);
}

void download_lst_files_t::check_plain_file(const entry_t& entry) const {
  const fw_fd_guard_t file{open_sized(entry, false)};
  check_sha256_fd(file.fd, entry.name, entry.sha256, zone_name);
}

int download_lst_files_t::open_sized(const entry_t& entry, bool packed) const {
  const std::string name = packed ? transfer_name(entry) : entry.name;
  struct stat st {};
  boost::system::error_code ec;
  const int fd = fw_open_regular_at(dir_fd, name, st, ec);
  if (fd < 0) throw fw_size_query_error(dir / name, ec);
  const auto actual = static_cast<std::uint64_t>(st.st_size);
  if (actual != (packed ? entry.lzma_size : entry.size)) {
    ::close(fd);
    throw size_mismatch(dir, entry, packed, std::to_string(actual));
  }
  return fd;
}

void download_lst_files_t::process_lzma_file(entry_t entry) {
  try {
    const std::string packed = transfer_name(entry);
    {
      const fw_fd_guard_t file{open_sized(entry, true)};
      check_sha256_fd(file.fd, entry.name, entry.lzma_sha256, zone_name);
    }
    file::lzma_decompress_file_at(dir_fd, dir, packed, entry.name);
    boost::system::error_code ec;
    fw_remove_at(dir_fd, packed, ec);
    if (ec) throw fs::filesystem_error("boost::filesystem::remove", dir / packed, ec);
    // The packed form matched the index, but only the unpacked file is what the
    // mirror serves: a packed form that unpacks to other content must not pass.
    check_plain_file(entry);
  } catch (const std::exception& e) {
    check_failed("lzma", e, std::move(entry));
    return;
  }
  file_finished(std::string(), std::move(entry), false);
}

void download_lst_files_t::check_failed(const char* kind, const std::exception& e, entry_t entry) {
  const std::string text = fw_exception_text(e);
  if (fw_log_threshold <= fw_level_error)
    fw_log(fw_level_error, "Zone " + zone_name + ": Error while processing " + kind + " file: " + text);
  file_finished(text, std::move(entry), false);
}

void download_lst_files_t::file_finished(std::string reason, entry_t entry, bool skipped) {
  const bool failed = !reason.empty();
  on_file(std::move(reason), std::move(entry.name));
  if (skipped || failed) {
    // Through the event loop, so a long run of skipped or failed entries (a file
    // that cannot be created fails inside the fetch call) never nests calls.
    boost::asio::post(manager->executor, wrap([this] { download_next(); }));
    return;
  }
  download_next();
}

}  // namespace mr::task
