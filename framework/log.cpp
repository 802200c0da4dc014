/*
 * Routes levelled messages by fw_log_state. While buffering, they queue in fw_early_messages. Once
 * fw_set_logger installs a sink, each message goes to the sink's print method and then to its hook
 * under fw_log_mutex. After the exit flush, they are written straight to descriptor 2. The object
 * registered at static initialisation moves the state to after-exit and empties the queue. The
 * formatting helpers and raw descriptor writers serve the console sink here and the sinks built
 * elsewhere.
 */
#include "framework/log.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <unistd.h>

int fw_log_threshold = 0;
int fw_log_state = fw_log_buffering;

// Definition order matters: exit-time destruction runs in reverse, so the flush
// registered last runs first, while the sink, the list and the mutex still exist.
boost::mutex fw_log_mutex;
std::vector<std::pair<int, std::string>> fw_early_messages;
std::shared_ptr<fw_log_t> fw_installed_logger;

namespace {
struct flush_registration_t {
  flush_registration_t() { std::atexit(fw_log_flush_at_exit); }
} flush_registration;

fw_log_hook_t or_ignore(fw_log_hook_t hook) {
  return hook ? std::move(hook) : fw_log_hook_t(fw_log_ignore_line);
}
}  // namespace

void fw_log_ignore_line(const std::string&) {}

fw_log_t::fw_log_t(fw_log_hook_t line, fw_log_hook_t located)
    : line_hook(or_ignore(std::move(line))), located_hook(or_ignore(std::move(located))) {}
fw_log_t::~fw_log_t() = default;

void fw_log_t::set_line_hook(fw_log_hook_t hook) { line_hook = or_ignore(std::move(hook)); }
void fw_log_t::set_located_hook(fw_log_hook_t hook) { located_hook = or_ignore(std::move(hook)); }

fw_console_log_t::fw_console_log_t(fw_log_hook_t line, fw_log_hook_t located)
    : fw_log_t(std::move(line), std::move(located)) {}
fw_console_log_t::~fw_console_log_t() = default;

void fw_console_log_t::open() {}

void fw_console_log_t::print(int level, const std::string& text) {
  std::ostringstream line;
  line << fw_log_level_name(level) << ": " << text << "\n";
  boost::mutex::scoped_lock lock(fw_log_mutex);
  fw_write_string(2, line.str());
}

void fw_console_log_t::print_located(const std::string& tag, int number, const std::string& text) {
  std::ostringstream line;
  line << tag << "-" << number << ": " << text << "\n";
  boost::mutex::scoped_lock lock(fw_log_mutex);
  fw_write_string(2, line.str());
}

void fw_console_log_t::print_out_of_memory() { fw_log_out_of_memory_notice(2); }

void fw_log(int level, const std::string& text) {
  switch (fw_log_state) {
    case fw_log_buffering:
      fw_early_messages.emplace_back(level, text);
      break;
    case fw_log_installed: {
      fw_log_t* sink = fw_installed_logger.get();
      // The lock is taken only after print returns because the console and file sinks lock
      // fw_log_mutex inside print, and boost::mutex is not recursive.
      sink->print(level, text);
      boost::mutex::scoped_lock lock(fw_log_mutex);
      sink->line_hook(fw_log_format(level, text));
      break;
    }
    case fw_log_after_exit:
      // The threshold is tested here because fw_log_flush_at_exit replays buffered messages
      // through this branch without a test of its own.
      if (level >= fw_log_threshold) fw_write_string(2, std::string(fw_log_level_name(level)) + ": " + text + "\n");
      break;
    default:
      break;
  }
}

void fw_log_located(const std::string& tag, int number, const std::string& text) {
  switch (fw_log_state) {
    case fw_log_installed: {
      fw_log_t* sink = fw_installed_logger.get();
      sink->print_located(tag, number, text);
      boost::mutex::scoped_lock lock(fw_log_mutex);
      sink->located_hook(fw_log_format_located(tag, number, text));
      break;
    }
    case fw_log_buffering:
    case fw_log_after_exit:
      // Without a sink, a located message becomes an Error-level plain one: tag "cfg" and number 7
      // after exit give "Error: cfg-7: text" on stderr.
      fw_log(fw_level_error, tag + "-" + std::to_string(number) + ": " + text);
      break;
    default:
      break;
  }
}

void fw_set_logger(const std::shared_ptr<fw_log_t>& sink) {
  {
    boost::mutex::scoped_lock lock(fw_log_mutex);
    fw_installed_logger = sink;
    // The sink is dereferenced unchecked, so a null pointer must never be passed here.
    sink->open();
    fw_log_state = fw_log_installed;
  }
  // The replay runs outside the lock because the state is already installed, so each fw_log call
  // locks fw_log_mutex again for the hook.
  for (const auto& message : fw_early_messages)
    if (message.first >= fw_log_threshold) fw_log(message.first, message.second);
  fw_early_messages.clear();
}

std::shared_ptr<fw_log_t> fw_make_console_log() {
  return std::make_shared<fw_console_log_t>(fw_log_hook_t(), fw_log_hook_t());
}

const char* fw_log_level_name(int level) {
  static const char* const names[] = {"Debug", "Info", "Notice", "Warning", "Error"};
  // The unsigned cast turns negatives into large values, so both -1 and 5 give "Unknown".
  if (static_cast<unsigned>(level) > 4u) return "Unknown";
  return names[level];
}

std::string fw_log_format(int level, const std::string& text) {
  return std::string(fw_log_level_name(level)) + ": " + text;
}

std::string fw_log_format_located(const std::string& tag, int number, const std::string& text) {
  return "[" + tag + "-" + std::to_string(number) + "] " + text;
}

void fw_write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void fw_write_string(int fd, const std::string& s) { fw_write_all(fd, s.data(), s.size()); }

void fw_log_out_of_memory_notice(int fd) {
  static const char notice[] = "Error: Not enough memory";
  // Subtracting one from sizeof drops the terminating NUL of the array.
  fw_write_all(fd, notice, sizeof(notice) - 1);
  fw_write_all(fd, "\n", 1);
}

void fw_log_flush_at_exit() {
  // The state changes first so the replay below takes the after-exit branch and goes to stderr. An
  // empty queue returns without printing the debug line.
  fw_log_state = fw_log_after_exit;
  if (fw_early_messages.empty()) return;
  fw_log(fw_level_debug, "Flushing log...");
  for (const auto& message : fw_early_messages) fw_log(message.first, message.second);
  fw_early_messages.clear();
}

void fw_log_out_of_memory() {
  switch (fw_log_state) {
    case fw_log_installed:
      fw_installed_logger->print_out_of_memory();
      break;
    case fw_log_buffering:
    case fw_log_after_exit:
      fw_log_out_of_memory_notice(2);
      break;
    default:
      break;
  }
}

bool fw_log_has_logger() {
  boost::mutex::scoped_lock lock(fw_log_mutex);
  return static_cast<bool>(fw_installed_logger);
}

int fw_log_level_from_name(const char* name) {
  // The loop stops before Error, so "Error" and any unmatched name both end at the fallback 4.
  for (int level = fw_level_debug; level < fw_level_error; ++level)
    if (std::strcmp(name, fw_log_level_name(level)) == 0) return level;
  return fw_level_error;
}

// For example, 3 gives 2 (Notice), while 0 or 6 give 4 (Error).
int fw_log_level_from_config(int value) { return value >= 1 && value <= 5 ? value - 1 : fw_level_error; }
