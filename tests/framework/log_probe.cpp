// Runs one log scenario in its own process, so that start-up buffering and the
// exit-time flush can be observed on the real standard error.
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <sys/time.h>

#include "framework/log.hpp"

namespace {
void on_alarm(int) {}

// Counts the lines the hook sees in the after-exit scenario; any count other than one makes main
// return 3.
int counted_lines = 0;
}  // namespace

// Return codes: 0 when the scenario ran, 2 for an unknown scenario, 3 when the hook count is
// wrong, and 4 or 5 when the open-throws checks fail.
int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  // All three early lines are buffered until the console logger is installed. replay-threshold
  // raises the threshold to 1 first, so the replay runs with a threshold above the early debug
  // line's level.
  if (scenario == "replay" || scenario == "replay-threshold") {
    fw_log(0, "early debug");
    fw_log(1, "early info");
    fw_log(3, "early warning");
    if (scenario == "replay-threshold") fw_log_threshold = 1;
    fw_set_logger(fw_make_console_log());
    fw_log(1, "after install");
  } else if (scenario == "never-installed") {
    // No logger is ever installed, so these lines can reach stderr only through the exit-time
    // flush.
    fw_log_threshold = std::stoi(argv[2]);
    fw_log(0, "buffered debug");
    fw_log(2, "buffered notice");
    fw_log(4, "buffered error");
  } else if (scenario == "installed-exit") {
    fw_set_logger(fw_make_console_log());
    fw_log(1, "only line");
  } else if (scenario == "levels") {
    // Levels 7 and -1 fall outside the named range, and an empty message is included too, to show
    // how the console sink renders each.
    fw_set_logger(fw_make_console_log());
    fw_log_threshold = 1;
    fw_log(7, "seven");
    fw_log(-1, "minus one");
    fw_log(0, "direct debug");
    fw_log(1, "");
    fw_log_located("tag", 5, "located");
    fw_installed_logger->print_out_of_memory();
  } else if (scenario == "after-exit") {
    auto sink = fw_make_console_log();
    sink->set_line_hook([](const std::string&) { ++counted_lines; });
    fw_set_logger(sink);
    fw_log(1, "before flush");
    // counted_lines must end at 1, so lines logged after fw_log_flush_at_exit no longer pass
    // through the sink's line hook.
    fw_log_flush_at_exit();
    fw_log(3, "after flush");
    fw_log(0, "after flush debug");  // threshold 0: written
    fw_log_threshold = 4;
    fw_log(3, "suppressed");
    if (counted_lines != 1) return 3;
  } else if (scenario == "eintr") {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;  // no SA_RESTART: blocked writes see EINTR
    sigaction(SIGALRM, &sa, nullptr);
    // 200-microsecond alarms during 40 lines of 150000 bytes each make it likely that a blocked
    // write is interrupted partway through a line.
    itimerval timer{{0, 200}, {0, 200}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    fw_set_logger(fw_make_console_log());
    for (int i = 0; i < 40; ++i) fw_log(1, std::string(150000, static_cast<char>('a' + i % 26)));
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
  } else if (scenario == "located-unsinked") {
    // Logged before any logger exists, so this line is buffered while "late" is logged after the
    // exit flush.
    fw_log_located("net", 3, "early");
    fw_set_logger(fw_make_console_log());
    fw_log_flush_at_exit();
    fw_log_located("net", 4, "late");
  } else if (scenario == "open-throws") {
    // A console sink whose open throws shows that fw_set_logger passes the exception on and leaves
    // the log in its buffering state.
    struct failing_sink_t : fw_console_log_t {
      failing_sink_t() : fw_console_log_t(nullptr, nullptr) {}
      void open() override { throw std::runtime_error("cannot open"); }
    };
    fw_log(1, "early");
    auto sink = std::make_shared<failing_sink_t>();
    try {
      fw_set_logger(sink);
      // Reached only if fw_set_logger did not throw.
      return 4;
    } catch (const std::runtime_error&) {
    }
    // Still buffering with the early line kept: the exit flush writes it.
    if (fw_log_state != fw_log_buffering || fw_early_messages.size() != 1 || fw_installed_logger != sink) return 5;
    fw_log(3, "still buffered");
  } else {
    return 2;
  }
  return 0;
}
