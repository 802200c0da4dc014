/*
 * Provides the descriptor and system-logger sinks and the factory fw_make_log. The file sink
 * builds a whole time-stamped line, then writes it under fw_log_mutex. The syslog sink sends each
 * message through the replaceable fw_syslog_api table, opening on open() and closing in its
 * destructor. The factory fills in the caller's empty hooks, possibly from a descriptor named in
 * the environment, and picks the sink by settings.kind.
 */
#include "framework/log_sinks.hpp"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <cstdlib>
#include <locale>
#include <sstream>

#include "framework/io.hpp"

// The C library entry points are the default; replacing the table redirects every call that any
// syslog sink makes.
fw_syslog_api_t fw_syslog_api = {::openlog, ::syslog, ::closelog};

namespace {

std::string local_stamp() { return fw_file_log_stamp(boost::posix_time::second_clock::local_time()); }

// The whole line is built before the lock so that writers wait only for the write.
void write_locked(int fd, const std::string& line) {
  boost::mutex::scoped_lock lock(fw_log_mutex);
  fw_write_string(fd, line);
}

}  // namespace

std::string fw_file_log_stamp(const boost::posix_time::ptime& time) {
  std::ostringstream out;
  // The classic locale keeps the stamp's layout from following whatever global locale the program
  // has set.
  out.imbue(std::locale::classic());
  out << time;
  return out.str();
}

fw_file_log_t::fw_file_log_t(int fd_, bool owns_fd_, fw_log_hook_t line, fw_log_hook_t located)
    : fw_log_t(std::move(line), std::move(located)), fd(fd_), owns_fd(owns_fd_), pid(::getpid()) {}

fw_file_log_t::~fw_file_log_t() {
  // A descriptor the sink does not own, such as 2 in the console case of fw_make_log, stays open.
  if (owns_fd) fw_close_fd(&fd);
}

void fw_file_log_t::open() {}

void fw_file_log_t::print(int level, const std::string& text) {
  std::ostringstream line;
  line << local_stamp() << " [" << pid << "] " << fw_log_level_name(level) << ": " << text << "\n";
  write_locked(fd, line.str());
}

void fw_file_log_t::print_located(const std::string& tag, int number, const std::string& text) {
  std::ostringstream line;
  line << local_stamp() << " [" << tag << "-" << number << "] " << text << "\n";
  write_locked(fd, line.str());
}

void fw_file_log_t::print_out_of_memory() { fw_log_out_of_memory_notice(fd); }

fw_syslog_log_t::fw_syslog_log_t(const char* ident_, int facility_, fw_log_hook_t line, fw_log_hook_t located)
    : fw_log_t(std::move(line), std::move(located)), facility(facility_), ident(ident_ ? ident_ : "") {}

// openlog keeps the ident pointer, so the logger is closed before ident goes.
fw_syslog_log_t::~fw_syslog_log_t() { fw_syslog_api.close(); }

void fw_syslog_log_t::open() { fw_syslog_api.open(ident.empty() ? nullptr : ident.c_str(), LOG_PID, facility); }

void fw_syslog_log_t::print(int level, const std::string& text) {
  // The "%s" format keeps any percent sign in the text from being read as a conversion.
  fw_syslog_api.log(fw_syslog_priority(level), "%s", text.c_str());
}

void fw_syslog_log_t::print_located(const std::string& tag, int number, const std::string& text) {
  const std::string line = tag + "-" + std::to_string(number) + ": " + text;
  fw_syslog_api.log(LOG_ERR, "%s", line.c_str());
}

void fw_syslog_log_t::print_out_of_memory() { fw_syslog_api.log(LOG_ERR, "%s", "Error: Not enough memory"); }

int fw_syslog_facility(int code) {
  if (code == 2) return LOG_USER;
  if (code == 3) return LOG_MAIL;
  // Facility values step by 8 in syslog.h, so code 12 gives LOG_LOCAL0 + 16, which is LOG_LOCAL2.
  if (code >= 10 && code <= 17) return LOG_LOCAL0 + 8 * (code - 10);
  return LOG_DAEMON;
}

int fw_syslog_priority(int level) {
  static const int priorities[] = {LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING, LOG_ERR};
  if (static_cast<unsigned>(level) > 4u) return LOG_ERR;
  return priorities[level];
}

fw_log_hook_t make_default_callback() {
  const char* value = std::getenv("COM_MURVANE_ADD_LOG_PIPE");
  if (!value) return fw_log_ignore_line;
  int fd = -1;
  // The whole value must convert: "7" yields a hook that writes each line plus a newline to
  // descriptor 7, while "7x" or "abc" logs an error and yields the ignoring hook.
  if (!boost::conversion::try_lexical_convert(value, fd)) {
    if (fw_log_threshold <= fw_level_error)
      fw_log(fw_level_error, "Log Factory: Wrong environment variable COM_MURVANE_ADD_LOG_PIPE");
    return fw_log_ignore_line;
  }
  if (fw_log_threshold <= fw_level_debug) fw_log(fw_level_debug, "Log Factory: Additional log - " + std::to_string(fd));
  return [fd](const std::string& line) {
    fw_write_all(fd, line.data(), line.size());
    fw_write_all(fd, "\n", 1);
  };
}

std::shared_ptr<fw_log_t> fw_make_log(const fw_log_settings_t& settings, fw_log_hook_t& line_hook,
                                      fw_log_hook_t& located_hook) {
  // default_line_hook records that the line hook came from the environment, which case 3 checks.
  bool default_line_hook = false;
  if (!line_hook) {
    line_hook = make_default_callback();
    default_line_hook = true;
  }
  // Both parameters are references, so the caller sees the filled-in hooks afterwards.
  if (!located_hook) located_hook = line_hook;

  switch (settings.kind) {
    case 1:
      return std::make_shared<fw_syslog_log_t>(settings.ident ? settings.ident->c_str() : nullptr,
                                               fw_syslog_facility(settings.facility), line_hook, located_hook);
    case 2: {
      int fd = ::open(settings.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd < 0) {
        // The errno of the creating open is kept, and it is the one thrown if the plain open also
        // fails.
        const int first_errno = errno;
        fd = ::open(settings.path.c_str(), O_WRONLY | O_APPEND, 0600);
        if (fd < 0)
          throw boost::filesystem::filesystem_error(
              "Cannot create log", settings.path,
              boost::system::error_code(first_errno, boost::system::system_category()));
      }
      return std::make_shared<fw_file_log_t>(fd, true, line_hook, located_hook);
    }
    case 3:
      // The console already is standard error: copying its lines to the extra
      // pipe would only duplicate them there.
      if (default_line_hook) line_hook = nullptr;
      // Descriptor 2 is passed as not owned so the sink never closes stderr. The empty located
      // hook becomes fw_log_ignore_line, and in the default case the caller's line_hook is left
      // empty.
      if (settings.console_timestamps) return std::make_shared<fw_file_log_t>(2, false, line_hook, fw_log_hook_t());
      return std::make_shared<fw_console_log_t>(line_hook, fw_log_hook_t());
    default:
      // fw_set_logger dereferences its argument, so this null result must not be installed.
      return nullptr;
  }
}
