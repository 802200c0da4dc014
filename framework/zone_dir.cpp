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

// As many links as the kernel follows in one path name.
constexpr int max_links = 40;

// A link is followed only when its owner could have put anything at its target
// anyway: the running user or root, who also chose the mirror root.
bool trusted_owner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

int walk(int start, const std::string& path, bool create, int& links, error_code& ec, boost::filesystem::path& at);

// The directory that the link held by link_fd (O_PATH, in dir, of owner) leads
// to, for search only: its target is walked by the rule of step.
int follow(int dir, int link_fd, uid_t owner, int& links, error_code& ec, boost::filesystem::path& at) {
  if (!trusted_owner(owner)) {
    ec = mv::make_error_code(mv::EC_PERMISSION_DENIED);
    return -1;
  }
  if (++links > max_links) {
    ec.assign(ELOOP, boost::system::system_category());
    return -1;
  }
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(link_fd, "", &target[0], target.size());
  if (n < 0) {
    ec = fw_last_errno();
    return -1;
  }
  target.resize(static_cast<std::size_t>(n));
  // The target is walked by the same rule, never resolved by the kernel, which
  // would follow anyone's links in it; on success at names the link again.
  const bool absolute = target.compare(0, 1, "/") == 0;
  const int start = open_retrying(absolute ? AT_FDCWD : dir, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (start < 0) {
    ec = fw_last_errno();
    return -1;
  }
  const boost::filesystem::path link = at;
  at = absolute ? boost::filesystem::path("/") : link.parent_path();
  const int fd = walk(start, target, false, links, ec, at);
  if (fd >= 0) at = link;
  return fd;
}

// The directory that name of dir is, or that a trusted link there leads to, opened
// for search only (listing it is not needed on the way). With create, a missing
// name is made.
int step(int dir, const std::string& name, bool create, int& links, error_code& ec, boost::filesystem::path& at) {
  for (bool made = false;;) {
    // O_PATH with O_NOFOLLOW holds a link itself: the link whose owner is checked
    // and whose target is read is the one that is followed.
    fw_fd_guard_t item{open_retrying(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (item.fd < 0) {
      if (errno == ENOENT && create && !made) {
        if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) break;
        made = true;
        continue;
      }
      break;
    }
    struct stat st {};
    if (::fstat(item.fd, &st) != 0) break;
    if (S_ISDIR(st.st_mode)) return std::exchange(item.fd, -1);
    if (!S_ISLNK(st.st_mode)) {
      ec.assign(ENOTDIR, boost::system::system_category());
      return -1;
    }
    return follow(dir, item.fd, st.st_uid, links, ec, at);
  }
  ec = fw_last_errno();
  return -1;
}

// Opens path for search only, component by component from the directory start
// (a descriptor it takes over), each by the rule of step; at grows by each
// component on the way.
int walk(int start, const std::string& path, bool create, int& links, error_code& ec, boost::filesystem::path& at) {
  int fd = start;
  std::size_t begin = 0;
  while (begin < path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(begin, end - begin);
    begin = end + 1;
    if (name.empty() || name == ".") continue;
    at /= name;
    const int next = step(fd, name, create, links, ec, at);
    fw_close_fd(&fd);
    fd = next;
    if (next < 0) return -1;
  }
  return fd;
}

// The directory below root, for search only; root itself is opened as given.
int open_below(const boost::filesystem::path& root, const std::string& below, bool create, error_code& ec,
               boost::filesystem::path& at) {
  at = root;
  const int top = open_retrying(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) {
    ec = fw_last_errno();
    return -1;
  }
  int links = 0;
  return walk(top, below, create, links, ec, at);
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

fw_zone_dir_t fw_zone_dir_t::open(const boost::filesystem::path& root, const std::string& below, error_code& ec,
                                  boost::filesystem::path& at) {
  fw_zone_dir_t dir;
  const fw_fd_guard_t found{open_below(root, below, false, ec, at)};
  if (found.fd < 0) return dir;
  // Read access only here, where the clean-up lists the directory.
  dir.fd_ = open_retrying(found.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd_ < 0) ec = fw_last_errno();
  return dir;
}

void fw_make_zone_dir(const boost::filesystem::path& root, const std::string& below, error_code& ec,
                      boost::filesystem::path& at) {
  const fw_fd_guard_t made{open_below(root, below, true, ec, at)};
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
      // that is not the running user's own file goes first, so that nothing is
      // written through it and no device is opened; another account could still
      // open and rewrite the others after the run.
      const bool keep = S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || fw_is_own_file_at(dir_fd, name, st);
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
    // Decided on what was opened: the name may have changed hands since the look-up.
    if (fw_is_own_file_at(dir_fd, name, st)) {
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

bool fw_is_directory_to_keep_at(int dir_fd, const std::string& name) {
  // One open of the name: the link whose owner is checked is the one walked.
  const fw_fd_guard_t item{open_retrying(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st {};
  if (item.fd < 0 || ::fstat(item.fd, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  // Another account's link goes as a name: looking through it would tell that
  // account whether its target exists.
  if (!S_ISLNK(st.st_mode) || !trusted_owner(st.st_uid)) return false;
  int links = 0;
  error_code ec;
  boost::filesystem::path at;
  const fw_fd_guard_t found{follow(dir_fd, item.fd, st.st_uid, links, ec, at)};
  // A trusted link that reaches another account's link stays as it is: what lies
  // behind that one, which its owner may change at will, must not decide. So does
  // one whose way the running user may not search: its owner may well have put a
  // directory there, which the running user cannot tell from nothing.
  return found.fd >= 0 || ec == mv::EC_PERMISSION_DENIED || ec == boost::system::errc::permission_denied;
}

bool fw_is_trusted_owner_at(int dir_fd, const std::string& name, uid_t owner) {
  if (trusted_owner(owner)) return true;
  // The directory's owner may replace any name in it anyway.
  const std::size_t slash = name.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  struct stat st {};
  return ::fstatat(dir_fd, parent.c_str(), &st, 0) == 0 && st.st_uid == owner;
}

bool fw_is_own_file_at(int dir_fd, const std::string& name, const struct stat& st) {
  // The owner last: it costs a look-up only for a file of neither the running
  // user nor root. The group's write bit is the owner's choice to share.
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & S_IWOTH) == 0 &&
         fw_is_trusted_owner_at(dir_fd, name, st.st_uid);
}

void fw_remove_at(int dir_fd, const std::string& name, error_code& ec) {
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) ec = fw_last_errno();
}
