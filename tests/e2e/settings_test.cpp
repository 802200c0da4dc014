// The settings checks of the run and the zone directories, through the real
// executable: each refused value with its message and status 60, each accepted
// edge value, the architecture table and the mirror root.
#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"

namespace fs = boost::filesystem;

namespace {

class Settings : public e2e_test_t {
 protected:
  // A zone whose only server refuses: a run that passed every check ends with 94.
  std::string dead_zsl() { return zsl_file("dead.zsl", {"http://127.0.0.1:" + std::to_string(dead_port())}); }
};

// Each row is one refused setting; the zone list is appended to every row so that, if the setting
// were accepted, the run would go on and end differently than with 60.
TEST_F(Settings, RefusedValuesEndWithTheDescription) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {{"--use-https", "res"}, "Incorrect parameter value UseHttps"},
      {{"--use-https", ""}, "Incorrect parameter value UseHttps"},
      {{"--cert-path", "/nonexistent/ca.pem"}, "Incorrect certificate path"},
      {{"--cert-path", "/etc/hostname/ca.pem"}, "Incorrect certificate path"},
      {{"--proxy", "proxyhost"}, "Incorrect parameter value Proxy"},
      {{"--proxy", ":3128"}, "Incorrect parameter value Proxy"},
      {{"--proxy", "proxyhost:0"}, "Incorrect parameter value Proxy"},
      {{"--network-timeout", "9"}, "Incorrect parameter value Network-timeout"},
      {{"--network-timeout", "18001"}, "Incorrect parameter value Network-timeout"},
      {{"--network-timeout", "0"}, "Incorrect parameter value Network-timeout"},
      // A later check fails after earlier ones passed.
      {{"--use-https", "never", "--network-timeout", "5"}, "Incorrect parameter value Network-timeout"},
  };
  // One zone list file serves all rows, since no row may get as far as a download.
  const std::string zsl = dead_zsl();
  for (const auto& row : rows) {
    // row.args[1] is the first option's value, so an empty value shows in the trace as a trailing
    // space after the message.
    SCOPED_TRACE(row.message + " " + row.args[1]);
    auto args = row.args;
    // The zone option goes after the row's own options, so the row keeps its order, as in the last
    // row where a valid --use-https comes first.
    args.insert(args.end(), {"--zsl", zsl});
    const auto r = run(args);
    EXPECT_EQ(r.status, 60);
    // The whole of stderr is compared, so the description must be the only text written there:
    // "Error: ", the message and one newline.
    EXPECT_EQ(r.err, "Error: " + row.message + "\n");
    // rfind with position 0 only matches at the start, so this holds only when stdout begins with
    // the options text that a refused value prints.
    EXPECT_EQ(r.out.rfind("Command line options:\n", 0), 0u);
    // The mirror directory is absent only if the run stopped before creating anything under it.
    EXPECT_FALSE(fs::exists(mirror)) << "nothing may run";
  }
}

// Each value sits on an accepted edge: 10 and 18000 pass where 9 and 18001 were refused, and the
// UseHttps value is taken in any letter case. The custom zone's no-servers line shows the run got
// past the settings to the download.
TEST_F(Settings, AcceptedEdgeValuesReachTheRun) {
  const std::vector<std::vector<std::string>> rows = {
      {"--use-https", "NEVER"},
      {"--use-https", "reslistonly"},
      {"--network-timeout", "10", "--use-https", "Never"},
      {"--network-timeout", "18000", "--use-https", "Never"},
      {"--cert-path", "", "--use-https", "Never"},
      {"--cert-path", "/etc", "--use-https", "Never"},
      {"--proxy", "", "--use-https", "Never"},
      // The port wraps modulo 65536 to 4464, where nothing listens.
      {"--proxy", "127.0.0.1:70000", "--use-https", "Never"},
      {"--proxy", "http://127.0.0.1:70000", "--use-https", "Never"},
  };
  const std::string zsl = dead_zsl();
  // The row is copied, so appending the zone option leaves rows unchanged for the trace.
  for (auto args : rows) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    args.insert(args.end(), {"--zsl", zsl});
    const auto r = run(args);
    EXPECT_EQ(r.status, 94) << r.err;
    EXPECT_TRUE(has_line(r.err, "Info: Download of zone custom failed. Reason: No update servers available"));
    // An empty stdout shows an accepted value prints no options text, unlike the refused ones.
    EXPECT_EQ(r.out, "");
  }
}

// --arch picks the bases directory under the mirror. No option and an empty value both give
// engine-ppc64le-linux/vdb, as "ppc64" does, and names match in any case ("X86_64", "Mips").
TEST_F(Settings, ArchitectureSelectsTheBasesDirectory) {
  const struct {
    std::vector<std::string> arch;
    std::string dir;
  } rows[] = {
      {{}, "engine-ppc64le-linux/vdb"},
      {{"--arch", ""}, "engine-ppc64le-linux/vdb"},
      {{"--arch", "X86_64"}, "vdb64"},
      {{"--arch", "x86"}, "vdb"},
      {{"--arch", "Mips"}, "engine-mips-linux/vdb"},
      {{"--arch", "e2k"}, "engine-e2k-linux/vdb"},
      {{"--arch", "aarch64"}, "engine-aarch64-linux/vdb"},
      {{"--arch", "ppc64"}, "engine-ppc64le-linux/vdb"},
  };
  const std::string zsl = dead_zsl();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dir);
    // The mirror is cleared before each row, so the directory checked below must come from this
    // row's run and not an earlier one.
    fs::remove_all(mirror);
    auto args = row.arch;
    args.insert(args.end(), {"--use-https", "Never", "--bases-zsl", zsl});
    const auto r = run(args);
    EXPECT_EQ(r.status, 94) << r.err;
    // Only the directory is checked: it must be created before the dead server makes the run end
    // with 94.
    EXPECT_TRUE(fs::is_directory(mirror + "/" + row.dir));
  }
}

// The architecture name is reported lower-cased ("PPC" becomes "ppc"), and the run stops with 125
// even though only --zsl is given, before writing stdout or the mirror.
TEST_F(Settings, UnknownArchitectureEndsEvenWithoutABasesZone) {
  const auto r = run({"--arch", "PPC", "--use-https", "Never", "--zsl", dead_zsl()});
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.err, "Error: Unknown architecture: ppc\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(mirror));
}

TEST_F(Settings, ZoneFilesThatCannotBeUsed) {
  std::string bad_ini = signed_ini("http://127.0.0.1:1/", {});
  // One character of the url value is changed after signed_ini built the text, so the signature no
  // longer matches the content.
  bad_ini[bad_ini.find("url=") + 4] = 'X';
  write_text_file(zones + "/bad.ini", bad_ini);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } rows[] = {
      {{"--zsl", zones + "/missing.zsl"}, 23, ""},
      {{"--wrb-ini", zones + "/missing.ini"}, 23, ""},
      {{"--ini", zones + "/bad.ini"}, 125, "Error: Invalid INI-file signature\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0]);
    auto args = row.args;
    args.insert(args.end(), {"--use-https", "Never"});
    const auto r = run(args);
    EXPECT_EQ(r.status, row.status) << r.err;
    // Rows with an empty expected text have only the "Error: " prefix checked, below.
    if (!row.err.empty()) {
      EXPECT_EQ(r.err, row.err);
    }
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(mirror));
  }
}

// Failures of the file system after the checks began are not usage errors: the
// library's text without its qualifier, no description, the mapped errno.
TEST_F(Settings, FileSystemFailuresAfterTheChecksEndWithTheMappedCode) {
  fs::create_directories(root + "/fs");
  // The link is named "loop" and points to "loop" in its own directory, so resolving it never
  // ends.
  fs::create_symlink("loop", root + "/fs/loop");
  // A regular file where the second row's mirror path needs a directory.
  write_text_file(root + "/fs/plain", "a file where a directory belongs");
  const std::string zsl = dead_zsl();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  } rows[] = {
      // The status query fails otherwise than for a missing path.
      {{STILLWICK_EXE, "--path", mirror, "--cert-path", root + "/fs/loop", "--zsl", zsl},
       125,
       "Error: status: Too many levels of symbolic links [system:40]: \"" + root + "/fs/loop\""},
      // The zone directory cannot be created below a regular file (the library
      // reports the file in the way as EEXIST).
      {{STILLWICK_EXE, "--path", root + "/fs/plain/m", "--zsl", zsl}, 27, "Error: create_directories: File exists"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.err_start);
    auto args = row.args;
    args.insert(args.end(), {"--use-https", "Never"});
    // run_process gets the whole command line, executable included, because each row chooses its
    // own --path.
    const auto r = run_process(args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.err.rfind(row.err_start, 0), 0u) << r.err;
    // The first stderr line appears exactly once, so the failure is reported a single time.
    EXPECT_EQ(count_lines(r.err, r.err.substr(0, r.err.find('\n'))), 1u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(mirror));
  }
}

// An empty --zsl starts no custom zone at all, shown by neither spelling of its name in stderr,
// while the antispam zone still runs and makes its directory.
TEST_F(Settings, ZoneOptionWithAnEmptyValueStartsNoZone) {
  const auto r = run({"--use-https", "Never", "--zsl", "", "--antispam-zsl", dead_zsl()});
  EXPECT_EQ(r.status, 94) << r.err;
  EXPECT_TRUE(has_line(r.err, "Info: Download of zone antispam failed. Reason: No update servers available"));
  EXPECT_EQ(r.err.find("zone custom"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Zone custom"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_directory(mirror + "/antispam"));
  EXPECT_EQ(r.out, "");
}

TEST_F(Settings, RelativeAndEmptyMirrorPaths) {
  const std::string zsl = dead_zsl();
  const std::string cwd = root + "/cwd";
  fs::create_directories(cwd);
  process_options_t options;
  options.cwd = cwd;
  // A relative --path is resolved against the process's working directory, set through
  // options.cwd.
  auto r = run_process({STILLWICK_EXE, "--path", "rel", "--use-https", "Never", "--antispam-zsl", zsl}, options);
  EXPECT_EQ(r.status, 94) << r.err;
  EXPECT_TRUE(fs::is_directory(cwd + "/rel/antispam"));

  // An empty mirror path is the current directory.
  r = run_process({STILLWICK_EXE, "--path", "", "--use-https", "Never", "--wrb-zsl", zsl}, options);
  EXPECT_EQ(r.status, 94) << r.err;
  EXPECT_TRUE(fs::is_directory(cwd + "/wrb"));
}

}  // namespace
