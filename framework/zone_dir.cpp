#include "framework/zone_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "framework/error.hpp"
#include "framework/io.hpp"

namespace {

using boost::system::error_code;

int open_retrying(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens name of dir_fd with flags, never through a final link and never
// blocking (a FIFO put there since the caller looked must not hold the run), and
// takes the status of what was opened, which the caller checks.
int open_and_stat(int dir_fd, const std::string& name, int flags, struct stat& st, error_code& ec) {
  int fd = open_retrying(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    ec = fw_last_errno();
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    ec = fw_last_errno();
    fw_close_fd(&fd);
    return -1;
  }
  return fd;
}

// The directory a symbolic link name of parent points to, when the running user
// owns the link: its owner chose the target, as the administrator chose the
// mirror root. The link is held open while it is checked and read, so the link
// that is followed is the one whose owner was checked.
int follow_own_link(int parent, const std::string& name, int error, error_code& ec) {
  const fw_fd_guard_t link{open_retrying(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st {};
  if (link.fd < 0 || ::fstat(link.fd, &st) != 0 || !S_ISLNK(st.st_mode)) {
    ec.assign(error, boost::system::system_category());
    return -1;
  }
  if (st.st_uid != ::geteuid()) {
    ec = mv::make_error_code(mv::EC_PERMISSION_DENIED);
    return -1;
  }
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(link.fd, "", &target[0], target.size());
  if (n < 0) {
    ec = fw_last_errno();
    return -1;
  }
  target.resize(static_cast<std::size_t>(n));
  const int fd = open_retrying(parent, target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ec = fw_last_errno();
  return fd;
}

// One component below the mirror root, opened as a directory without following
// a link that someone else may have put there.
int open_component(int parent, const std::string& name, bool create, error_code& ec) {
  for (bool made = false;;) {
    const int fd = open_retrying(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int error = errno;
    if (error == ENOENT && create && !made) {
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) break;
      made = true;
      continue;
    }
    if (error == ELOOP || error == ENOTDIR) return follow_own_link(parent, name, error, ec);
    errno = error;
    break;
  }
  ec = fw_last_errno();
  return -1;
}

// A name for a temporary in the directory: the name's own, hidden, and a random
// tail. The counter alone keeps retries apart should the random source fail.
std::string temporary_name(const std::string& name) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static unsigned counter = 0;
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) random[0] = 0;
  random[5] = static_cast<unsigned char>(random[5] + counter++);
  std::string out = "." + name + ".";
  for (unsigned char c : random) out += letters[c % (sizeof letters - 1)];
  return out;
}

}  // namespace

fw_zone_dir_t::~fw_zone_dir_t() { fw_close_fd(&fd_); }

fw_zone_dir_t::fw_zone_dir_t(fw_zone_dir_t&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

fw_zone_dir_t& fw_zone_dir_t::operator=(fw_zone_dir_t&& other) noexcept {
  if (this != &other) {
    fw_close_fd(&fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

fw_zone_dir_t fw_zone_dir_t::open(const boost::filesystem::path& root, const std::string& below, bool create,
                                  error_code& ec, boost::filesystem::path& at) {
  fw_zone_dir_t dir;
  at = root;
  dir.fd_ = open_retrying(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd_ < 0) {
    ec = fw_last_errno();
    return dir;
  }
  std::size_t begin = 0;
  while (begin < below.size()) {
    std::size_t end = below.find('/', begin);
    if (end == std::string::npos) end = below.size();
    const std::string name = below.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty()) continue;
    at /= name;
    const int next = open_component(dir.fd_, name, create, ec);
    fw_close_fd(&dir.fd_);
    dir.fd_ = next;
    if (next < 0) return dir;
  }
  return dir;
}

int fw_open_regular_at(int dir_fd, const std::string& name, struct stat& st, error_code& ec) {
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ec = fw_last_errno();
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    // As an open that does not follow it reports it.
    ec.assign(ELOOP, boost::system::system_category());
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ec = mv::make_error_code(mv::EC_NOT_A_REGULAR_FILE);
    return -1;
  }
  int fd = open_and_stat(dir_fd, name, O_RDONLY, st, ec);
  if (fd < 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    ec = mv::make_error_code(mv::EC_NOT_A_REGULAR_FILE);
    fw_close_fd(&fd);
    return -1;
  }
  return fd;
}

boost::filesystem::filesystem_error fw_size_query_error(const boost::filesystem::path& path, const error_code& ec) {
  // The library reports a size query of anything but a regular file so.
  const error_code reported =
      ec == mv::EC_NOT_A_REGULAR_FILE ? error_code(ENOSYS, boost::system::system_category()) : ec;
  return boost::filesystem::filesystem_error("boost::filesystem::file_size", path, reported);
}

int fw_open_for_writing_at(int dir_fd, const std::string& name, error_code& ec) {
  // Two rounds: a second change of kind between look-up and open is someone
  // racing the run on purpose, and the entry fails instead.
  for (int round = 0; round < 2; ++round) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // Links and directories stay: the open below fails on them. Anything else
      // that is not a file with one name goes first, so that nothing is written
      // through it and no device is opened.
      const bool keep = S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
      if (!keep && ::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        ec = fw_last_errno();
        return -1;
      }
    } else if (errno != ENOENT) {
      ec = fw_last_errno();
      return -1;
    }
    // No O_TRUNC: a file that gained a second name meanwhile must not be emptied.
    int fd = open_and_stat(dir_fd, name, O_RDWR | O_CREAT, st, ec);
    if (fd < 0) return -1;
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      // A file just made is empty already.
      if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
        ec = fw_last_errno();
        fw_close_fd(&fd);
        return -1;
      }
      // O_NONBLOCK stays: it changes nothing for a regular file.
      return fd;
    }
    fw_close_fd(&fd);
  }
  ec = mv::make_error_code(mv::EC_NOT_A_REGULAR_FILE);
  return -1;
}

void fw_replace_file_at(int dir_fd, const std::string& name, const std::string& data, mode_t mode, error_code& ec) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = temporary_name(name);
    fd = open_retrying(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    ec = fw_last_errno();
    return;
  }
  if (::fchmod(fd, mode) != 0) ec = fw_last_errno();
  if (!ec) fw_write_exact(fd, data.data(), data.size(), ec);
  fw_close_fd(&fd);
  if (!ec && ::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) ec = fw_last_errno();
  if (ec) ::unlinkat(dir_fd, temporary.c_str(), 0);
}

void fw_list_dir(int dir_fd, std::vector<std::string>& names, error_code& ec) {
  // A descriptor of its own: the listing moves its offset and closedir closes it.
  const int fd = open_retrying(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ec = fw_last_errno();
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ec = fw_last_errno();
    ::close(fd);
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (!item) {
      if (errno != 0) ec = fw_last_errno();
      break;
    }
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
}

bool fw_is_directory_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool fw_is_foreign_link_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
         st.st_uid != ::geteuid();
}

void fw_remove_at(int dir_fd, const std::string& name, error_code& ec) {
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) ec = fw_last_errno();
}
