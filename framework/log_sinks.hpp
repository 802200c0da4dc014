// Sinks besides the console: time-stamped lines on a descriptor and the system
// logger, and a factory that builds a sink from settings. Nothing in the
// program's own flow creates them; they are for embedding programs.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <memory>
#include <optional>
#include <string>

#include "framework/log.hpp"

// Writes "<local time> [<pid>] <Level>: <text>" lines to a descriptor under
// fw_log_mutex; closes it when destroyed if it owns it.
class fw_file_log_t : public fw_log_t {
 public:
  fw_file_log_t(int fd, bool owns_fd, fw_log_hook_t line_hook, fw_log_hook_t located_hook);
  ~fw_file_log_t() override;
  void open() override;
  void print(int level, const std::string& text) override;
  void print_located(const std::string& tag, int number, const std::string& text) override;
  void print_out_of_memory() override;

  int fd;
  bool owns_fd;
  int pid;  // taken at construction
};

// Hands messages to syslog; located messages always at LOG_ERR.
class fw_syslog_log_t : public fw_log_t {
 public:
  // A null ident leaves the identifier to the system logger.
  fw_syslog_log_t(const char* ident, int facility, fw_log_hook_t line_hook, fw_log_hook_t located_hook);
  ~fw_syslog_log_t() override;  // closelog
  void open() override;         // openlog with LOG_PID
  void print(int level, const std::string& text) override;
  void print_located(const std::string& tag, int number, const std::string& text) override;
  void print_out_of_memory() override;

  int facility;
  std::string ident;  // empty: none
};

// The system logger calls the syslog sink makes; tests replace them.
struct fw_syslog_api_t {
  void (*open)(const char* ident, int option, int facility);
  void (*log)(int priority, const char* format, ...);
  void (*close)();
};
extern fw_syslog_api_t fw_syslog_api;

struct fw_log_settings_t {
  std::optional<std::string> ident;
  std::string path;  // the log file of kind 2
  bool console_timestamps = false;
  int kind = 0;      // 1 syslog, 2 file, 3 console; anything else builds nothing
  int facility = 0;  // a code of fw_syslog_facility
};

// The local-time stamp of the file sink, e.g. "2024-May-15 12:07:05".
std::string fw_file_log_stamp(const boost::posix_time::ptime& time);

// Settings code to syslog facility: 2 LOG_USER, 3 LOG_MAIL, 10..17 LOG_LOCAL0..7,
// anything else LOG_DAEMON.
int fw_syslog_facility(int code);
// Log level to syslog priority; anything outside 0..4 is LOG_ERR.
int fw_syslog_priority(int level);

// The line hook that copies each line to the descriptor named by
// COM_MURVANE_ADD_LOG_PIPE, or fw_log_ignore_line when it is unset or no number.
fw_log_hook_t make_default_callback();

// Builds the sink that settings.kind names; empty hooks of the caller are filled
// in (the line hook by make_default_callback, the located hook by the line hook).
// Throws filesystem_error "Cannot create log" when the log file cannot be opened.
std::shared_ptr<fw_log_t> fw_make_log(const fw_log_settings_t& settings, fw_log_hook_t& line_hook,
                                      fw_log_hook_t& located_hook);
