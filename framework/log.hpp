// The process-wide levelled log: one installed sink, early messages buffered until
// it is installed, and a flush at exit after which lines go straight to stderr.
// Sinks write under fw_log_mutex; early buffering assumes one logging thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/mutex.hpp>

// Levels; any other value prints as "Unknown".
constexpr int fw_level_debug = 0;
constexpr int fw_level_info = 1;
constexpr int fw_level_notice = 2;
constexpr int fw_level_warning = 3;
constexpr int fw_level_error = 4;

// A message of level L passes when fw_log_threshold <= L; call sites test it.
extern int fw_log_threshold;

// 0 buffering (no sink yet), 1 installed, 2 after_exit.
constexpr int fw_log_buffering = 0;
constexpr int fw_log_installed = 1;
constexpr int fw_log_after_exit = 2;
extern int fw_log_state;

using fw_log_hook_t = std::function<void(const std::string&)>;

// Ignores its argument; stands in for an empty hook.
void fw_log_ignore_line(const std::string& line);

// Abstract sink. Hooks are never empty.
class fw_log_t {
public:
  fw_log_t(fw_log_hook_t line_hook, fw_log_hook_t located_hook);
  virtual ~fw_log_t();
  virtual void open() = 0;
  virtual void print(int level, const std::string& text) = 0;
  virtual void print_located(const std::string& tag, int number, const std::string& text) = 0;
  virtual void print_out_of_memory() = 0;

  void set_line_hook(fw_log_hook_t hook);
  void set_located_hook(fw_log_hook_t hook);

  // Receives every "<Level>: <text>" line handed to the sink (called under the mutex).
  fw_log_hook_t line_hook;
  // Receives every "[<tag>-<number>] <text>" line (called under the mutex).
  fw_log_hook_t located_hook;
};

// Writes each message to descriptor 2 as one whole line.
class fw_console_log_t : public fw_log_t {
public:
  fw_console_log_t(fw_log_hook_t line_hook, fw_log_hook_t located_hook);
  ~fw_console_log_t() override;
  void open() override;
  void print(int level, const std::string& text) override;
  void print_located(const std::string& tag, int number, const std::string& text) override;
  void print_out_of_memory() override;
};

extern std::shared_ptr<fw_log_t> fw_installed_logger;
extern std::vector<std::pair<int, std::string>> fw_early_messages;
extern boost::mutex fw_log_mutex;

// The log call; no threshold test here.
void fw_log(int level, const std::string& text);
// A message located by tag and number.
void fw_log_located(const std::string& tag, int number, const std::string& text);
// Installs a sink and replays the early messages at or above the threshold.
void fw_set_logger(const std::shared_ptr<fw_log_t>& sink);
// A console sink with empty hooks.
std::shared_ptr<fw_log_t> fw_make_console_log();

const char* fw_log_level_name(int level);
std::string fw_log_format(int level, const std::string& text);
std::string fw_log_format_located(const std::string& tag, int number, const std::string& text);

// Writes everything unless a write fails or stores nothing; EINTR is repeated.
void fw_write_all(int fd, const char* data, std::size_t size);
void fw_write_string(int fd, const std::string& s);
// "Error: Not enough memory\n" without allocating.
void fw_log_out_of_memory_notice(int fd);

// Runs at exit before the sink is released.
void fw_log_flush_at_exit();

// Reports memory exhaustion without allocating: through the installed sink, or
// on descriptor 2 while buffering or after exit.
void fw_log_out_of_memory();
// Whether a sink is installed (read under fw_log_mutex).
bool fw_log_has_logger();
// "Debug" 0, "Info" 1, "Notice" 2, "Warning" 3, anything else 4 (case-sensitive).
int fw_log_level_from_name(const char* name);
// A configured level 1..5 to 0..4; anything else 4.
int fw_log_level_from_config(int value);
