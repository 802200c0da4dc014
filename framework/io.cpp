#include "framework/io.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "framework/error.hpp"

namespace {

[[noreturn]] void throw_errno(const char* what) { throw boost::system::system_error(fw_last_errno(), what); }

// The loop shared by exact reads and writes: step moves bytes from offset done
// on; a step that moves nothing while bytes remain is reported as stalled.
template <class Step>
void transfer_exact(std::size_t n, mv::ErrorCode stalled, boost::system::error_code& ec, Step step) {
  std::size_t done = 0;
  do {
    const ssize_t moved = step(done);
    if (moved > 0) {
      done += static_cast<std::size_t>(moved);
    } else if (moved == 0) {
      if (done < n) ec = stalled;
      return;
    } else if (errno != EINTR) {
      ec = fw_last_errno();
      return;
    }
  } while (done < n);
}

}  // namespace

boost::system::error_code fw_last_errno() { return {errno, boost::system::system_category()}; }

void fw_close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
}

void fw_read_all(int fd, std::string& out) {
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool fw_run_command(std::vector<char*>& argv, std::string& output) {
  // Built before fork: the child of a threaded process must not allocate.
  std::vector<char*> args(argv);
  args.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) throw_errno("pipe");
  fw_fd_guard_t read_end{fds[0]};
  fw_fd_guard_t write_end{fds[1]};

  const pid_t child = ::fork();
  if (child < 0) throw_errno("fork");
  if (child == 0) {
    if (::dup2(write_end.fd, 1) < 0) ::_exit(126);
    // The command must not hold our descriptors (a held pipe end would keep a
    // reader waiting for an end of file that never comes).
    for (int fd = 3; fd <= 1023; ++fd) ::close(fd);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "Error: execvp: %s: %s\n", std::strerror(errno), args[0]);
    std::fflush(stderr);
    ::_exit(126);
  }

  fw_close_fd(&write_end.fd);
  write_end.fd = -1;
  // Read everything before waiting: a command that writes more than the pipe
  // holds would otherwise block and never end.
  fw_read_all(read_end.fd, output);
  fw_close_fd(&read_end.fd);
  read_end.fd = -1;

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw_errno("waitpid");
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void fw_read_exact(int fd, char* buf, std::size_t n, boost::system::error_code& ec) {
  transfer_exact(n, mv::EC_UNEXPECTED_EOF, ec, [&](std::size_t done) { return ::read(fd, buf + done, n - done); });
}

void fw_read_exact(int fd, char* buf, std::size_t n) {
  boost::system::error_code ec;
  fw_read_exact(fd, buf, n, ec);
  if (!ec) return;
  if (ec == mv::EC_UNEXPECTED_EOF) throw std::runtime_error("unexpected eof");
  throw boost::system::system_error(ec, "read");
}

void fw_write_exact(int fd, const char* data, std::size_t n, boost::system::error_code& ec) {
  transfer_exact(n, mv::EC_UNEXPECTED_ERROR, ec, [&](std::size_t done) { return ::write(fd, data + done, n - done); });
}

void fw_write_exact(int fd, const char* data, std::size_t n) {
  boost::system::error_code ec;
  fw_write_exact(fd, data, n, ec);
  if (ec) throw boost::system::system_error(ec, "write");
}

std::string fw_read_file(const std::string& path) {
  fw_fd_guard_t file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw boost::filesystem::filesystem_error("open", path, fw_last_errno());
  struct stat st;
  if (::fstat(file.fd, &st) != 0) throw_errno("fstat");
  // Many files under /proc report size 0 and read as empty on purpose.
  if (st.st_size == 0) return std::string();
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  fw_read_exact(file.fd, &data[0], data.size());
  return data;
}

void fw_write_file(const std::string& path, const std::string& data) {
  // Truncate: a shorter text over a longer file must not leave the old tail behind.
  fw_fd_guard_t file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (file.fd < 0) throw boost::filesystem::filesystem_error("open", path, fw_last_errno());
  fw_write_exact(file.fd, data.data(), data.size());
}

fw_file_stamp_t fw_make_file_stamp(const struct stat& st) {
  fw_file_stamp_t stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.change_time = static_cast<std::int64_t>(st.st_ctime);
  return stamp;
}

fw_file_stamp_t fw_zero_file_stamp() { return fw_file_stamp_t(); }

bool operator!=(const fw_file_stamp_t& a, const fw_file_stamp_t& b) {
  return a.device != b.device || a.inode != b.inode || a.change_time != b.change_time;
}

bool operator==(const fw_file_stamp_t& a, const fw_file_stamp_t& b) { return !(a != b); }

bool fw_file_stamp_differs(const fw_file_stamp_t& stamp, const struct stat& st) {
  return stamp != fw_make_file_stamp(st);
}

bool fw_file_changed(const fw_file_stamp_t& stamp, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    throw_errno("stat");
  }
  return fw_file_stamp_differs(stamp, st);
}
