// Synchronous descriptor, file and command routines. Every loop exists twice: a
// form that throws and a form that reports through an error_code out-parameter,
// which it writes only on failure. Interrupted calls (EINTR) are repeated.
#pragma once

#include <sys/stat.h>

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// errno now, as a system error code.
boost::system::error_code fw_last_errno();

// Closes *fd when it is 0 or more; a close failure is ignored and *fd is kept.
void fw_close_fd(int* fd);

// Closes fd with fw_close_fd on every way out of the owner's scope.
struct fw_fd_guard_t {
  int fd;
  ~fw_fd_guard_t() { fw_close_fd(&fd); }
};

// Appends everything up to end of file to out; throws system_error "read".
// Bytes appended before a failure stay in out.
void fw_read_all(int fd, std::string& out);

// Runs argv[0] (searched in PATH) with argv as its arguments and appends its
// standard output to output. True when it exited with status 0. Throws
// system_error "pipe", "fork", "read" or "waitpid"; a program that cannot be
// executed prints "Error: execvp: <reason>: <name>" to stderr and gives false.
bool fw_run_command(std::vector<char*>& argv, std::string& output);

// Reads exactly n bytes: std::runtime_error "unexpected eof" at an early end of
// file, system_error "read" on a failure.
void fw_read_exact(int fd, char* buf, std::size_t n);
// The same; EC_UNEXPECTED_EOF or the errno in ec.
void fw_read_exact(int fd, char* buf, std::size_t n, boost::system::error_code& ec);

// Writes exactly n bytes; a write that moves nothing is EC_UNEXPECTED_ERROR,
// a failure its errno (system_error "write" in the throwing form).
void fw_write_exact(int fd, const char* data, std::size_t n, boost::system::error_code& ec);
void fw_write_exact(int fd, const char* data, std::size_t n);

// The whole content of a regular file. Throws filesystem_error "open",
// system_error "fstat", or the errors of the throwing fw_read_exact.
std::string fw_read_file(const std::string& path);

// Writes data as the whole content of path (created with mode 0600 when
// missing). Throws filesystem_error "open" or system_error "write".
void fw_write_file(const std::string& path, const std::string& data);

// A file's identity and state on disk.
struct fw_file_stamp_t {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t change_time = 0;  // whole seconds of the status-change time
};

fw_file_stamp_t fw_make_file_stamp(const struct stat& st);
fw_file_stamp_t fw_zero_file_stamp();
// True when device, inode or change time differ.
bool fw_file_stamp_differs(const fw_file_stamp_t& stamp, const struct stat& st);
bool operator!=(const fw_file_stamp_t& a, const fw_file_stamp_t& b);
bool operator==(const fw_file_stamp_t& a, const fw_file_stamp_t& b);

// True when path (symbolic links followed) is missing or its stamp differs;
// throws system_error "stat" on any other failure.
bool fw_file_changed(const fw_file_stamp_t& stamp, const std::string& path);
