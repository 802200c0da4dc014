/*
 * Tests the file, syslog and console log sinks, the level and facility mappings, and fw_make_log,
 * which picks a sink from fw_log_settings_t and fills in its line hooks. System logger calls are
 * rerouted through fw_syslog_api into recorder functions, so their exact order and arguments can
 * be compared. installed_sink_t and SinkTest reset the shared log globals (early messages,
 * threshold, state, installed logger) around each case. A non-blocking pipe whose write-end number
 * is placed in COM_MURVANE_ADD_LOG_PIPE shows which lines the factory's default hook copies.
 */
#include "framework/log_sinks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/stderr_capture.hpp"

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace {

// Every system logger call of the syslog sink, in order.
struct syslog_call_t {
  std::string kind;  // "open", "log" or "close"
  std::string text;  // ident (or "(null)") for open, the message for log
  int a = 0;         // option for open, priority for log
  int b = 0;         // facility for open
  bool operator==(const syslog_call_t& o) const { return kind == o.kind && text == o.text && a == o.a && b == o.b; }
};
// Filled by the record functions and cleared whenever a recorded_syslog_t is built.
std::vector<syslog_call_t> syslog_calls;

void record_open(const char* ident, int option, int facility) {
  syslog_calls.push_back({"open", ident ? ident : "(null)", option, facility});
}
// Formats into 512 bytes as the system logger would, so a '%' in a message shows whether the sink
// passes text as the format or as an argument.
void record_log(int priority, const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  syslog_calls.push_back({"log", buf, priority, 0});
}
void record_close() { syslog_calls.push_back({"close", "", 0, 0}); }

std::ostream& operator<<(std::ostream& os, const syslog_call_t& c) {
  return os << c.kind << "(" << c.text << ", " << c.a << ", " << c.b << ")";
}

class recorded_syslog_t {
 public:
  // Swaps the recorders into fw_syslog_api and restores the saved table when the scope ends.
  recorded_syslog_t() : saved_(fw_syslog_api) {
    fw_syslog_api = {record_open, record_log, record_close};
    syslog_calls.clear();
  }
  ~recorded_syslog_t() { fw_syslog_api = saved_; }

 private:
  fw_syslog_api_t saved_;
};

// Installs a sink for the scope and returns the log core to buffering after.
class installed_sink_t {
 public:
  // Clears early messages so the installation replays nothing left over from earlier tests.
  explicit installed_sink_t(const std::shared_ptr<fw_log_t>& sink) {
    fw_early_messages.clear();
    fw_set_logger(sink);
  }
  // Resetting fw_installed_logger drops this scope's reference to the sink. Forcing
  // fw_log_buffering lets the next test install a sink again.
  ~installed_sink_t() {
    fw_installed_logger.reset();
    fw_log_state = fw_log_buffering;
  }
};

class scoped_env_t {
 public:
  scoped_env_t(const char* name, const char* value) : name_(name) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Always unsets on exit, even if the variable held a value before the scope, rather than
  // restoring it.
  ~scoped_env_t() { ::unsetenv(name_); }

 private:
  const char* name_;
};

struct pipe_t {
  int fds[2] = {-1, -1};
  pipe_t() {
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~pipe_t() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Everything written so far.
  std::string drain() const {
    std::string out;
    char buf[4096];
    // Stops at the first read that returns 0 or -1; -1 with EAGAIN means the pipe is empty.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// True only when the hook holds the plain function fw_log_ignore_line itself; a lambda that calls
// it would not match.
bool is_ignore(const fw_log_hook_t& hook) {
  auto* target = hook.target<void (*)(const std::string&)>();
  return target && *target == fw_log_ignore_line;
}

using log_lines_t = std::vector<std::pair<int, std::string>>;

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("sw-sinks-");
    // Debug threshold, so no message in these tests is filtered out by level.
    fw_log_threshold = fw_level_debug;
    fw_early_messages.clear();
  }
  void TearDown() override {
    fw_early_messages.clear();
    fs::remove_all(dir_);
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string dir_;
};

TEST(FileLogStamp, DefaultFacetForm) {
  struct {
    pt::ptime time;
    const char* text;
  } rows[] = {
      {pt::ptime(boost::gregorian::date(2024, boost::gregorian::May, 15), pt::time_duration(12, 7, 5)),
       "2024-May-15 12:07:05"},
      {pt::ptime(boost::gregorian::date(2001, boost::gregorian::Jan, 2), pt::time_duration(0, 0, 0)),
       "2001-Jan-02 00:00:00"},
  };
  // Year, abbreviated month name, zero-padded day, then the time.
  for (const auto& row : rows) EXPECT_EQ(fw_file_log_stamp(row.time), row.text);
}

TEST_F(SinkTest, FileSinkLines) {
  const int fd = ::open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  const pt::ptime before = pt::second_clock::local_time();
  {
    // true makes the sink own fd, so the descriptor must be closed when the sink leaves scope.
    fw_file_log_t sink(fd, true, nullptr, nullptr);
    EXPECT_EQ(sink.pid, static_cast<int>(::getpid()));
    // pid is filled from getpid, and overriding it makes the line prefix predictable.
    sink.pid = 4321;
    sink.print(fw_level_info, "hello");
    sink.print(9, "odd level");
    sink.print_located("net", 12, "located text");
    sink.print_out_of_memory();
  }
  const pt::ptime after = pt::second_clock::local_time();
  EXPECT_FALSE(is_open(fd));

  const std::string text = read("log");
  const std::regex line(R"((\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}) (.*)\n)");
  std::vector<std::string> rest;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    const pt::ptime stamp = pt::time_from_string((*it)[1].str());
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    rest.push_back((*it)[2].str());
  }
  // Level 9 has no name and prints as Unknown. Located lines carry [tag-number] in place of the
  // pid and level.
  EXPECT_EQ(rest,
            (std::vector<std::string>{"[4321] Info: hello", "[4321] Unknown: odd level", "[net-12] located text"}));
  // The out-of-memory line carries no timestamp, which is why the regex loop does not collect it
  // and it is checked separately.
  EXPECT_NE(text.find("\nError: Not enough memory\n"), std::string::npos) << text;
}

TEST_F(SinkTest, FileSinkNotOwningLeavesTheDescriptorOpen) {
  // Both descriptor 2 and a fresh /dev/null descriptor must stay open when the sink does not own
  // them.
  for (int fd : {2, ::open("/dev/null", O_WRONLY)}) {
    SCOPED_TRACE(fd);
    { fw_file_log_t sink(fd, false, nullptr, nullptr); }
    EXPECT_TRUE(is_open(fd));
    if (fd != 2) ::close(fd);
  }
}

TEST(SyslogSink, CallsAndPriorities) {
  recorded_syslog_t recorder;
  {
    // Nothing reaches the system logger until open, which passes LOG_PID and the facility. The
    // destructor issues the close.
    fw_syslog_log_t sink("stillwick", LOG_LOCAL3, nullptr, nullptr);
    sink.open();
    // Levels 0 to 4 map to debug, info, notice, warning and err; 7 and -1 both become LOG_ERR.
    for (int level : {0, 1, 2, 3, 4, 7, -1}) sink.print(level, "level " + std::to_string(level));
    // Located messages go out as "tag-number: text" at LOG_ERR, whatever their tag.
    sink.print_located("net", 12, "Debug text");
    sink.print(1, "100% sure");
    sink.print_out_of_memory();
  }
  {
    // A null ident is stored as an empty string, yet open still passes a null ident, which the
    // recorder shows as "(null)".
    fw_syslog_log_t sink(nullptr, LOG_USER, nullptr, nullptr);
    EXPECT_EQ(sink.ident, "");
    sink.open();
  }
  const std::vector<syslog_call_t> expected = {
      {"open", "stillwick", LOG_PID, LOG_LOCAL3},
      {"log", "level 0", LOG_DEBUG, 0},
      {"log", "level 1", LOG_INFO, 0},
      {"log", "level 2", LOG_NOTICE, 0},
      {"log", "level 3", LOG_WARNING, 0},
      {"log", "level 4", LOG_ERR, 0},
      {"log", "level 7", LOG_ERR, 0},
      {"log", "level -1", LOG_ERR, 0},
      {"log", "net-12: Debug text", LOG_ERR, 0},
      {"log", "100% sure", LOG_INFO, 0},
      {"log", "Error: Not enough memory", LOG_ERR, 0},
      {"close", "", 0, 0},
      {"open", "(null)", LOG_PID, LOG_USER},
      {"close", "", 0, 0},
  };
  EXPECT_EQ(syslog_calls, expected);
}

// Codes 2, 3 and 4 select user, mail and daemon, and 10 to 17 select local0 to local7; every other
// code in the table falls back to LOG_DAEMON.
TEST(SyslogSink, FacilityCodes) {
  struct {
    int code;
    int facility;
  } rows[] = {{2, LOG_USER},    {3, LOG_MAIL},    {4, LOG_DAEMON},  {9, LOG_DAEMON},
              {10, LOG_LOCAL0}, {11, LOG_LOCAL1}, {16, LOG_LOCAL6}, {17, LOG_LOCAL7},
              {18, LOG_DAEMON}, {0, LOG_DAEMON},  {1, LOG_DAEMON},  {-4, LOG_DAEMON}};
  for (const auto& row : rows) EXPECT_EQ(fw_syslog_facility(row.code), row.facility) << row.code;
}

TEST(LogLevels, FromNameAndConfig) {
  struct {
    const char* name;
    int level;
  } names[] = {{"Debug", 0}, {"Info", 1},  {"Notice", 2}, {"Warning", 3},
               {"Error", 4}, {"error", 4}, {"info", 4},   {"", 4}};
  // Names match case-sensitively. Lowercase, unknown and empty names all give 4.
  for (const auto& row : names) EXPECT_EQ(fw_log_level_from_name(row.name), row.level) << row.name;
  struct {
    int value;
    int level;
  } configs[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {0, 4}, {6, 4}, {-1, 4}};
  for (const auto& row : configs) EXPECT_EQ(fw_log_level_from_config(row.value), row.level) << row.value;
}

TEST_F(SinkTest, FactoryKinds) {
  recorded_syslog_t recorder;
  // With the variable unset, both hooks the factory fills in are the ignore function.
  scoped_env_t no_pipe("COM_MURVANE_ADD_LOG_PIPE", nullptr);
  fw_log_settings_t settings;

  settings.kind = 1;
  settings.ident = "sw-ident";
  // Code 12 maps to LOG_LOCAL2, since codes 10 to 17 are local0 to local7.
  settings.facility = 12;
  fw_log_hook_t line, located;
  auto sink = fw_make_log(settings, line, located);
  auto* syslog_sink = dynamic_cast<fw_syslog_log_t*>(sink.get());
  ASSERT_NE(syslog_sink, nullptr);
  EXPECT_EQ(syslog_sink->ident, "sw-ident");
  EXPECT_EQ(syslog_sink->facility, LOG_LOCAL2);
  EXPECT_TRUE(is_ignore(line));
  EXPECT_TRUE(is_ignore(located));
  settings.ident.reset();
  EXPECT_EQ(dynamic_cast<fw_syslog_log_t&>(*fw_make_log(settings, line, located)).ident, "");

  settings.kind = 2;
  settings.path = dir_ + "/app.log";
  // The old line survives, so the file sink appends instead of truncating.
  std::ofstream(settings.path) << "old line\n";
  sink = fw_make_log(settings, line, located);
  auto* file_sink = dynamic_cast<fw_file_log_t*>(sink.get());
  ASSERT_NE(file_sink, nullptr);
  EXPECT_TRUE(file_sink->owns_fd);
  file_sink->print_out_of_memory();
  EXPECT_EQ(read("app.log"), "old line\nError: Not enough memory\n");

  settings.path = dir_ + "/new.log";
  // With umask cleared, a newly created log file gets exactly mode 0600.
  const mode_t old_mask = ::umask(0);
  sink = fw_make_log(settings, line, located);
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(settings.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Kind 3 is the console: a plain console sink without timestamps, or a non-owning file sink on
  // descriptor 2 when timestamps are wanted.
  settings.kind = 3;
  settings.console_timestamps = false;
  EXPECT_NE(dynamic_cast<fw_console_log_t*>(fw_make_log(settings, line, located).get()), nullptr);
  settings.console_timestamps = true;
  sink = fw_make_log(settings, line, located);
  file_sink = dynamic_cast<fw_file_log_t*>(sink.get());
  ASSERT_NE(file_sink, nullptr);
  EXPECT_EQ(file_sink->fd, 2);
  EXPECT_FALSE(file_sink->owns_fd);
  sink.reset();
  // Dropping the non-owning sink must leave stderr open.
  EXPECT_TRUE(is_open(2));

  // Any kind outside 1 to 3 yields no sink.
  for (int kind : {0, 4, -1}) {
    settings.kind = kind;
    EXPECT_EQ(fw_make_log(settings, line, located), nullptr) << kind;
  }
}

TEST_F(SinkTest, FactoryLogFileThatCannotBeOpened) {
  struct {
    const char* name;
    std::string path;
    int error;
  } rows[] = {{"missing directory", dir_ + "/no/such.log", ENOENT}, {"a directory", dir_, EISDIR}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fw_log_settings_t settings;
    settings.kind = 2;
    settings.path = row.path;
    fw_log_hook_t line, located;
    try {
      fw_make_log(settings, line, located);
      FAIL() << "no exception";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), boost::system::error_code(row.error, boost::system::system_category()));
      EXPECT_EQ(e.path1().string(), row.path);
      // The exception names the path and its text starts with "Cannot create log: ".
      EXPECT_EQ(std::string(e.what()).rfind("Cannot create log: ", 0), 0u) << e.what();
    }
  }
}

TEST_F(SinkTest, PipeHookCopiesEveryLineOfFileAndSyslogSinks) {
  recorded_syslog_t recorder;
  // Both syslog (1) and file (2) sinks copy their lines to the pipe named by the variable.
  for (int kind : {1, 2}) {
    SCOPED_TRACE(kind);
    pipe_t pipe;
    const std::string number = std::to_string(pipe.fds[1]);
    scoped_env_t env("COM_MURVANE_ADD_LOG_PIPE", number.c_str());
    fw_log_settings_t settings;
    settings.kind = kind;
    settings.path = dir_ + "/copied.log";
    fw_log_hook_t line, located;
    auto sink = fw_make_log(settings, line, located);
    // Accepting the variable logs a debug-level early message that names the descriptor.
    EXPECT_EQ(fw_early_messages, (log_lines_t{{0, "Log Factory: Additional log - " + number}}));
    {
      installed_sink_t installed(sink);
      fw_log(fw_level_info, "hello");
      fw_log(fw_level_warning, "careful");
      fw_log_located("net", 12, "located");
    }
    // The pipe copy has no timestamp or pid: a level name and text, or [tag-number] for located
    // lines.
    EXPECT_EQ(pipe.drain(), "Info: hello\nWarning: careful\n[net-12] located\n");
  }
}

TEST_F(SinkTest, ConsoleSinksNeverFeedTheDefaultHook) {
  for (bool stamps : {false, true}) {
    SCOPED_TRACE(stamps);
    pipe_t pipe;
    const std::string number = std::to_string(pipe.fds[1]);
    scoped_env_t env("COM_MURVANE_ADD_LOG_PIPE", number.c_str());
    fw_log_settings_t settings;
    settings.kind = 3;
    settings.console_timestamps = stamps;
    fw_log_hook_t line, located;
    auto sink = fw_make_log(settings, line, located);
    // Console sinks get no line hook at all, even with a valid pipe variable.
    EXPECT_FALSE(line);
    stderr_capture_t err;
    {
      installed_sink_t installed(sink);
      fw_log(fw_level_info, "to the console");
      fw_log_located("net", 3, "located");
    }
    EXPECT_EQ(pipe.drain(), "");
    EXPECT_NE(err.text().find("to the console\n"), std::string::npos);
  }
}

TEST_F(SinkTest, CallerHooksAreKept) {
  pipe_t pipe;
  const std::string number = std::to_string(pipe.fds[1]);
  scoped_env_t env("COM_MURVANE_ADD_LOG_PIPE", number.c_str());
  std::vector<std::string> lines, located_lines;
  fw_log_hook_t line = [&](const std::string& s) { lines.push_back(s); };
  fw_log_hook_t located = [&](const std::string& s) { located_lines.push_back(s); };
  fw_log_settings_t settings;
  settings.kind = 3;
  auto sink = fw_make_log(settings, line, located);
  EXPECT_TRUE(fw_early_messages.empty());  // the environment is not read
  stderr_capture_t err;
  {
    installed_sink_t installed(sink);
    fw_log(fw_level_notice, "n");
    fw_log_located("t", 1, "x");
  }
  // The caller's own line hook is kept and receives the level-prefixed text.
  EXPECT_EQ(lines, std::vector<std::string>{"Notice: n"});
  EXPECT_TRUE(located_lines.empty());  // a console sink gets no located hook
}

// Only a plain decimal number is accepted, and "+7" counts as 7. Trailing letters, empty text, a
// leading space or a value too large for a descriptor log an error-level message and leave the
// ignore hook.
TEST_F(SinkTest, DefaultCallbackEnvironmentValues) {
  struct {
    const char* value;
    bool hook;
    log_lines_t log;
  } rows[] = {
      {nullptr, false, {}},
      {"7x", false, {{4, "Log Factory: Wrong environment variable COM_MURVANE_ADD_LOG_PIPE"}}},
      {"", false, {{4, "Log Factory: Wrong environment variable COM_MURVANE_ADD_LOG_PIPE"}}},
      {" 7", false, {{4, "Log Factory: Wrong environment variable COM_MURVANE_ADD_LOG_PIPE"}}},
      {"99999999999", false, {{4, "Log Factory: Wrong environment variable COM_MURVANE_ADD_LOG_PIPE"}}},
      {"7", true, {{0, "Log Factory: Additional log - 7"}}},
      {"+7", true, {{0, "Log Factory: Additional log - 7"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    scoped_env_t env("COM_MURVANE_ADD_LOG_PIPE", row.value);
    fw_early_messages.clear();
    const fw_log_hook_t hook = make_default_callback();
    EXPECT_EQ(!is_ignore(hook), row.hook);
    EXPECT_EQ(fw_early_messages, row.log);
  }
  // Thresholds above the message levels silence both messages.
  fw_log_threshold = fw_level_error + 1;
  for (const char* value : {"7", "7x"}) {
    scoped_env_t env("COM_MURVANE_ADD_LOG_PIPE", value);
    fw_early_messages.clear();
    make_default_callback();
    EXPECT_TRUE(fw_early_messages.empty()) << value;
  }
  fw_log_threshold = fw_level_debug;
}

TEST_F(SinkTest, OutOfMemoryAndHasLogger) {
  const int fd = ::open((dir_ + "/oom.log").c_str(), O_WRONLY | O_CREAT, 0600);
  // The sink owns fd, so the file closes when the last reference to the sink goes.
  auto sink = std::make_shared<fw_file_log_t>(fd, true, nullptr, nullptr);
  struct {
    int state;
    bool install;
    const char* to_stderr;
    const char* to_file;
  } rows[] = {
      {fw_log_buffering, false, "Error: Not enough memory\n", ""},
      {fw_log_after_exit, false, "Error: Not enough memory\n", ""},
      {7, false, "", ""},
      {fw_log_installed, true, "", "Error: Not enough memory\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    ::ftruncate(fd, 0);
    std::unique_ptr<installed_sink_t> installed;
    if (row.install) installed.reset(new installed_sink_t(sink));
    // fw_log_has_logger follows installation alone and is checked before the state is overridden.
    EXPECT_EQ(fw_log_has_logger(), row.install);
    fw_log_state = row.state;
    {
      stderr_capture_t err;
      fw_log_out_of_memory();
      EXPECT_EQ(err.text(), row.to_stderr);
    }
    EXPECT_EQ(read("oom.log"), row.to_file);
    fw_log_state = fw_log_buffering;
  }
  // installed_sink_t's destructor must leave no logger installed.
  EXPECT_FALSE(fw_log_has_logger());
}

}  // namespace
