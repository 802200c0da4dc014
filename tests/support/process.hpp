// Test-only helpers that run real processes: run one to completion capturing its
// output, or keep one in the background and signal it. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct process_result_t {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the terminating signal, 0 when it exited
  bool timed_out = false;
  long peak_kib = 0;  // the largest resident set the process reached, in KiB
  std::string out;
  std::string err;
};

struct process_options_t {
  std::string cwd;               // empty: inherit
  std::vector<std::string> env;  // extra NAME=VALUE entries
  std::chrono::milliseconds timeout{std::chrono::minutes(3)};
};

// Runs argv[0] (searched in PATH) and waits; kills it with SIGKILL at the timeout.
process_result_t run_process(const std::vector<std::string>& argv, const process_options_t& options = {});

// A process running in the background with stdout and stderr captured.
class child_process_t {
 public:
  child_process_t(const std::vector<std::string>& argv, const process_options_t& options = {});
  ~child_process_t();  // SIGKILLs and reaps a child still running
  child_process_t(const child_process_t&) = delete;
  child_process_t& operator=(const child_process_t&) = delete;

  pid_t pid() const { return pid_; }
  void kill(int signal);
  // Reads output until stderr holds text or the time runs out; true when found.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the exit (SIGKILL at the timeout) and returns everything captured.
  process_result_t wait(std::chrono::milliseconds timeout = std::chrono::minutes(3));
  const std::string& err() const { return result_.err; }

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  process_result_t result_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

// A fresh empty directory under the system temporary directory.
std::string make_temp_dir(const std::string& prefix);
