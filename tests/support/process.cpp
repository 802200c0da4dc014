/*
 * Starts a child process with stdout and stderr on non-blocking pipes and collects what it writes
 * while a test waits. pump polls both read ends and drains each ready one into result_, closing a
 * pipe's descriptor at end of stream. wait_for_err and wait both loop over pump, so output is read
 * while the child runs and not only after it exits. wait reaps the child, records status, signal
 * and peak memory, and sets pid_ to -1 so the destructor does not kill or reap it again.
 */
#include "tests/support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {
// Turns a failed system call into an exception carrying errno's text; errno must still hold that
// call's error when this runs.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Reads one buffer's worth into "into"; true means more may follow at once. On end of stream or a
// hard error it closes fd and sets it to -1, which callers test to know the pipe is finished;
// EAGAIN returns false with fd still open, meaning nothing to read now.
bool read_some(int& fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return true;
    }
    // Interrupted by a signal before any data arrived: retry the read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    ::close(fd);
    fd = -1;
    return false;
  }
}
}  // namespace

child_process_t::child_process_t(const std::vector<std::string>& argv, const process_options_t& options) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'ed program except where dup2 copies them onto 1
  // and 2, since dup2's copies do not carry the flag.
  check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
  check(::pipe2(err, O_CLOEXEC) == 0, "pipe");
  // The child's environment is the parent's followed by options.env; it is built before fork so
  // the child only has to exec.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) env_storage.emplace_back(*e);
  for (const auto& e : options.env) env_storage.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  // execvpe takes non-const char*, so argv is copied into strings whose buffers can be handed out;
  // env_storage and argv_copy must stay alive until the exec.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child runs in a process group of its own with stdin on /dev/null. Exit 126 means cwd
    // could not be entered, 127 that exec failed.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent keeps only the read ends; closing the write ends lets reads see end of stream once
  // the child and whatever inherited the pipes are gone.
  out_fd_ = out[0];
  err_fd_ = err[0];
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

// A child that wait has not reaped is killed and reaped here, so none is left as a zombie.
child_process_t::~child_process_t() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void child_process_t::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

// Waits up to timeout_ms for either pipe to become readable and drains each ready one until it
// would block or ends. With both pipes closed it just sleeps, so callers' loops still move toward
// their deadline.
void child_process_t::pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) {
    ::usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    return;
  }
  if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    // POLLHUP and POLLERR also lead to a read, so end of stream is seen and the descriptor closed.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (fds[i].fd == out_fd_)
      while (read_some(out_fd_, result_.out)) {
      }
    else if (fds[i].fd == err_fd_)
      while (read_some(err_fd_, result_.err)) {
      }
  }
}

// Searches everything captured on stderr so far, including output read earlier; false at the
// deadline or once both pipes are closed and nothing more can arrive.
bool child_process_t::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (result_.err.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    pump(50);
  }
  return true;
}

// Checks the child every 20 ms with WNOHANG so the pipes keep being drained and a child blocked on
// a full pipe can go on. Example: a 100 ms timeout gives about five rounds before SIGKILL and a
// blocking reap.
process_result_t child_process_t::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int wstatus = 0;
  for (;;) {
    pump(20);
    rusage usage{};
    pid_t r = ::wait4(pid_, &wstatus, WNOHANG, &usage);
    if (r == pid_) {
      // On Linux, ru_maxrss from wait4 is in kilobytes, so it is stored as is.
      result_.peak_kib = usage.ru_maxrss;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      result_.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &wstatus, 0);
      break;
    }
  }
  // Marks the child as reaped so kill and the destructor leave the pid alone.
  pid_ = -1;
  // Drain what the child left in the pipes (its descendants may still hold them).
  for (int i = 0; i < 50 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(10);
  // If neither macro matches, status keeps its default of -1.
  if (WIFEXITED(wstatus)) {
    result_.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result_.status = -1;
    result_.signal = WTERMSIG(wstatus);
  }
  return result_;
}

process_result_t run_process(const std::vector<std::string>& argv, const process_options_t& options) {
  child_process_t child(argv, options);
  return child.wait(options.timeout);
}

// Binds to port 0 on loopback so the kernel picks an unused port, reads it back and closes the
// socket; another process can take that port before the caller binds it.
int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  check(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// mkdtemp replaces the trailing six X's in place and creates the directory; a set, non-empty
// TMPDIR is used instead of /tmp.
std::string make_temp_dir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  return pattern;
}
