// The command line as a user meets it: the real executable, its output channels
// and its exit status.
#include <gtest/gtest.h>

#include "tests/support/process.hpp"

namespace {

// Runs the built executable with args, with its path prepended as argv[0], and returns its exit
// status and both output streams.
process_result_t stillwick(std::vector<std::string> args) {
  args.insert(args.begin(), STILLWICK_EXE);
  return run_process(args);
}

// Failures print the description to standard output as well, so both the help rows and the failure
// rows check that the output starts with this text.
const char* const kDescriptionStart = "Command line options:\n  -h [ --help ]";

TEST(CommandLine, VersionAndHelp) {
  auto v = stillwick({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Murvane Stillwick 1.0.1.2405151207\n");
  EXPECT_EQ(v.err, "");

  // Help wins over everything given with it, including combined short options and options that
  // would fail validation later, such as zsl together with ini.
  for (auto args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"-h", "-v"}, {"-vh"}, {"--help", "--zsl", "a", "--ini", "b"}}) {
    auto h = stillwick(args);
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.rfind(kDescriptionStart, 0), 0u) << h.out;
    EXPECT_EQ(h.err, "");
    // The description ends with an empty line.
    EXPECT_EQ(h.out.substr(h.out.size() - 2), "\n\n");
  }
  // An unambiguous prefix of a long option is accepted as that option.
  EXPECT_EQ(stillwick({"--vers"}).out, "Murvane Stillwick 1.0.1.2405151207\n");
}

TEST(CommandLine, HelpShowsEveryOptionInOrder) {
  auto h = stillwick({"--help"});
  std::size_t at = 0;
  for (const char* name : {"--help", "--version", "--zsl", "--ini", "--antispam-zsl", "--antispam-ini",
                           "--bases-zsl", "--bases-ini", "--wrb-zsl", "--wrb-ini", "--path", "--arch",
                           "--cert-path", "--use-https arg (=ResListOnly)", "--proxy", "--network-timeout",
                           "--debug"}) {
    // Each name is searched from where the previous one was found, so this checks the order of the
    // help text as well as each option's presence.
    auto found = h.out.find(name, at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  EXPECT_NE(h.out.find("set log level to debug"), std::string::npos);
}

TEST(CommandLine, Failures) {
  struct row_t {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Parse errors exit with 125 and checks of the parsed values with 60. An empty zsl value still
  // counts for the mutual exclusion check but does not count as a zone.
  const row_t rows[] = {
      {{"--bogus"}, 125, "Error: unrecognised option '--bogus'\n"},
      {{"--help", "--bogus"}, 125, "Error: unrecognised option '--bogus'\n"},
      {{"--zsl", "a"}, 125, "Error: the option '--path' is required but missing\n"},
      {{"--bases", "x", "--path", "p"}, 125, ""},
      {{"--path"}, 125, "Error: the required argument for option '--path' is missing\n"},
      {{"--path", "p", "--zsl="}, 125,
       "Error: the argument for option '--zsl' should follow immediately after the equal sign\n"},
      {{"--path", "p", "--zsl", "a", "--network-timeout", "abc"}, 125,
       "Error: the argument ('abc') for option '--network-timeout' is invalid\n"},
      {{"--path", "p", "--zsl", "a", "--zsl", "b"}, 125,
       "Error: option '--zsl' cannot be specified more than once\n"},
      {{"--path", "p", "--zsl", "a", "--ini", "b", "--bases-zsl", "c", "--bases-ini", "d"}, 60,
       "Error: Mutually exclusive options are used: zsl, ini\n"},
      {{"--path", "p", "--wrb-zsl", "a", "--wrb-ini", "b"}, 60,
       "Error: Mutually exclusive options are used: wrb-zsl, wrb-ini\n"},
      {{"--path", "p", "--zsl", "", "--ini", "x"}, 60, "Error: Mutually exclusive options are used: zsl, ini\n"},
      {{"--path", "p"}, 60, "Error: Please specify at least one zone\n"},
      {{"--path", "p", "--zsl", ""}, 60, "Error: Please specify at least one zone\n"},
  };
  for (const auto& row : rows) {
    std::string joined;
    for (const auto& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = stillwick(row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out.rfind(kDescriptionStart, 0), 0u) << r.out;
    // An empty err marks the ambiguous --bases row, whose message ends with the list of matches,
    // so only its start is compared.
    if (!row.err.empty()) {
      EXPECT_EQ(r.err, row.err);
    } else {
      EXPECT_EQ(r.err.rfind("Error: option '--bases' is ambiguous and matches", 0), 0u) << r.err;
    }
  }
}

// Neither the stray word nor anything after "--" is taken as an option, so no zone is given.
TEST(CommandLine, ArgumentsAfterDoubleDashAndWordsAreIgnored) {
  auto r = stillwick({"stray", "--path", "p", "--", "--zsl", "a"});
  EXPECT_EQ(r.status, 60);
  EXPECT_EQ(r.err, "Error: Please specify at least one zone\n");
}

}  // namespace
