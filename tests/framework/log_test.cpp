#include "framework/log.hpp"

#include <gtest/gtest.h>

#include "tests/support/process.hpp"

namespace {

process_result_t probe(const std::vector<std::string>& args) {
  std::vector<std::string> argv{LOG_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

TEST(LogLevels, Names) {
  struct {
    int level;
    const char* name;
  } rows[] = {{0, "Debug"}, {1, "Info"}, {2, "Notice"}, {3, "Warning"}, {4, "Error"}, {5, "Unknown"}, {-1, "Unknown"}};
  for (const auto& row : rows) EXPECT_STREQ(fw_log_level_name(row.level), row.name) << row.level;
  EXPECT_EQ(fw_log_format(3, "x"), "Warning: x");
  EXPECT_EQ(fw_log_format_located("net", 12, "y"), "[net-12] y");
}

// Each scenario runs in its own process (start-up buffering, exit flush) and
// must leave exactly this on standard error, with status 0.
TEST(LogCore, ScenariosOnTheRealStandardError) {
  const struct {
    std::vector<std::string> args;
    const char* expected;
  } rows[] = {
      // Early messages reach the sink in call order.
      {{"replay"}, "Debug: early debug\nInfo: early info\nWarning: early warning\nInfo: after install\n"},
      // Those below the threshold in force at installation are dropped.
      {{"replay-threshold"}, "Info: early info\nWarning: early warning\nInfo: after install\n"},
      // Never installed: the exit flush writes what passes the threshold.
      {{"never-installed", "0"},
       "Debug: Flushing log...\nDebug: buffered debug\nNotice: buffered notice\nError: buffered error\n"},
      {{"never-installed", "1"}, "Notice: buffered notice\nError: buffered error\n"},
      {{"never-installed", "4"}, "Error: buffered error\n"},
      // An installed sink leaves nothing to flush.
      {{"installed-exit"}, "Info: only line\n"},
      // The filter belongs to the call site; odd levels are "Unknown".
      {{"levels"},
       "Unknown: seven\nUnknown: minus one\nDebug: direct debug\nInfo: \ntag-5: located\n"
       "Error: Not enough memory\n"},
      // Located messages without a sink become Error messages.
      {{"located-unsinked"}, "Error: net-3: early\nError: net-4: late\n"},
      // A sink whose open throws leaves the log buffering with its early lines.
      {{"open-throws"}, "Debug: Flushing log...\nInfo: early\nWarning: still buffered\n"},
      // After the flush lines bypass the sink and its hook (status 3 otherwise).
      {{"after-exit"}, "Info: before flush\nWarning: after flush\nDebug: after flush debug\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0]);
    auto r = probe(row.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, row.expected);
  }
}

TEST(ConsoleSink, InterruptedWritesKeepEveryLineWholeAndOnce) {
  auto r = probe({"eintr"});
  ASSERT_EQ(r.status, 0);
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "Info: " + std::string(150000, static_cast<char>('a' + i % 26)) + "\n";
  EXPECT_EQ(r.err.size(), expected.size());
  EXPECT_TRUE(r.err == expected);
}

TEST(LogSink, EmptyHooksBecomeIgnore) {
  fw_console_log_t sink(nullptr, nullptr);
  EXPECT_TRUE(static_cast<bool>(sink.line_hook));
  EXPECT_TRUE(static_cast<bool>(sink.located_hook));
  sink.set_line_hook(nullptr);
  EXPECT_TRUE(static_cast<bool>(sink.line_hook));
}

}  // namespace
