// Test-only: sends this process's descriptor 2 (and so the stderr of children it
// starts) into a temporary file for the capture's lifetime. Not thread-safe.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class stderr_capture_t {
 public:
  stderr_capture_t() {
    char name[] = "/tmp/sw-stderr-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(file_, 2);
  }
  ~stderr_capture_t() {
    restore();
    ::close(file_);
  }
  stderr_capture_t(const stderr_capture_t&) = delete;
  stderr_capture_t& operator=(const stderr_capture_t&) = delete;

  // Everything written to descriptor 2 so far.
  std::string text() const {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(file_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  int file_ = -1;
  int saved_ = -1;
};
