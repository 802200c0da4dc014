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

TEST(LogCore, EarlyMessagesReplayedInOrder) {
  auto r = probe({"replay"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Debug: early debug\nInfo: early info\nWarning: early warning\nInfo: after install\n");
}

TEST(LogCore, ReplayDropsMessagesBelowThresholdAtInstall) {
  auto r = probe({"replay-threshold"});
  EXPECT_EQ(r.err, "Info: early info\nWarning: early warning\nInfo: after install\n");
}

TEST(LogCore, ExitFlushWithoutSink) {
  struct {
    const char* threshold;
    const char* expected;
  } rows[] = {
      {"0", "Debug: Flushing log...\nDebug: buffered debug\nNotice: buffered notice\nError: buffered error\n"},
      {"1", "Notice: buffered notice\nError: buffered error\n"},
      {"4", "Error: buffered error\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.threshold);
    auto r = probe({"never-installed", row.threshold});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, row.expected);
  }
}

TEST(LogCore, InstalledSinkWritesNoFlushLine) {
  auto r = probe({"installed-exit"});
  EXPECT_EQ(r.err, "Info: only line\n");
}

TEST(ConsoleSink, FilterBelongsToCallSite) {
  auto r = probe({"levels"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Unknown: seven\nUnknown: minus one\nDebug: direct debug\nInfo: \ntag-5: located\n"
            "Error: Not enough memory\n");
}

TEST(LogCore, AfterExitWritesStraightToStderr) {
  auto r = probe({"after-exit"});
  EXPECT_EQ(r.status, 0) << "the sink's hook saw a line after the flush";
  EXPECT_EQ(r.err, "Info: before flush\nWarning: after flush\nDebug: after flush debug\n");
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
