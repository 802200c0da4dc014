/*
 * Tests Linux distribution detection. fw_read_os_release parses os-release key=value lines. Three
 * lookup tables map an ID, the first word of ID_LIKE, or an lsb_release answer to a DistribId.
 * fw_linux_distrib combines these in a fixed order, logs what it decided and caches the result in
 * fw_linux_distrib_known. Logging is observed by draining fw_early_messages. The fixtures point
 * fw_os_release_root at a temporary tree, and a fake lsb_release is placed on PATH, so each source
 * can be set per row.
 */
#include "framework/distrib.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "framework/log.hpp"
#include "tests/support/fake_commands.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stderr_capture.hpp"

namespace fs = boost::filesystem;

namespace {

using log_lines_t = std::vector<std::pair<int, std::string>>;

// No sink is installed in this binary, so every message stays in the early buffer.
log_lines_t take_log() {
  // The vector is cleared after the move because a moved-from vector's contents are unspecified.
  log_lines_t lines = std::move(fw_early_messages);
  fw_early_messages.clear();
  return lines;
}

// Each test gets a temporary root holding etc and usr/lib, with a debug log threshold and an empty
// log. TearDown restores the detection root, the cache flag and the threshold for tests that run
// later.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("sw-distrib-");
    fs::create_directories(root_ + "/etc");
    fs::create_directories(root_ + "/usr/lib");
    fw_log_threshold = fw_level_debug;
    // Drops anything logged before the test starts, so each test sees only its own messages.
    take_log();
  }
  void TearDown() override {
    fw_os_release_root.clear();
    fw_linux_distrib_known = false;
    fw_log_threshold = fw_level_debug;
    take_log();
    fs::remove_all(root_);
  }
  // Binary mode keeps "\r\n" intact in the test text. Returns the full path so it can be passed
  // straight to fw_read_os_release.
  std::string put(const std::string& name, const std::string& text) const {
    const std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string root_;
};

using OsRelease = TempRoot;

// The rows fix these rules. Lines are trimmed at both ends and "#" lines are skipped. The name
// before the first "=" must match exactly, with no trimming and matching case. A value keeps any
// later "=" signs. One surrounding pair of the same quote character is removed. A later assignment
// replaces an earlier one.
TEST_F(OsRelease, LineRules) {
  using opt = std::optional<std::string>;
  const opt none;
  struct row_t {
    const char* name;
    std::string text;
    opt id;
    opt id_like;
  } rows[] = {
      {"plain", "ID=ubuntu\n", opt("ubuntu"), none},
      {"no final line feed", "NAME=x\nID=debian", opt("debian"), none},
      {"double quotes", "ID=\"rhel\"\n", opt("rhel"), none},
      {"single quotes", "ID='centos'\n", opt("centos"), none},
      {"two quote characters", "ID=\"\"\n", opt(""), none},
      {"mixed quotes stay", "ID=\"centos'\n", opt("\"centos'"), none},
      {"one quote character stays", "ID=\"\n", opt("\""), none},
      {"one pair removed only", "ID=\"\"x\"\"\n", opt("\"x\""), none},
      {"empty value", "ID=\n", opt(""), none},
      {"blank before equals is another name", "ID =ubuntu\n", none, none},
      {"blank after equals is kept", "ID= ubuntu\n", opt(" ubuntu"), none},
      {"line trimmed at both ends", " \t ID=debian \t\v\f\n", opt("debian"), none},
      {"comment", "#ID=ubuntu\n  # ID=ubuntu\n", none, none},
      {"no equals sign", "ID\nubuntu\n", none, none},
      {"one character lines", "=\nI\n", none, none},
      {"two character line", "I=\n", none, none},
      {"value keeps later equals signs", "ID=a=b\n", opt("a=b"), none},
      {"last line wins", "ID=fedora\nID_LIKE=a\nID=sles\nID_LIKE=b\n", opt("sles"), opt("b")},
      {"names are case-sensitive", "id=ubuntu\nId_Like=debian\n", none, none},
      {"carriage return line feed", "ID=ubuntu\r\nID_LIKE=\"debian x\"\r\n", opt("ubuntu"), opt("debian x")},
      {"empty file", "", none, none},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fw_os_release_t r = fw_read_os_release(put("os-release", row.text).c_str());
    EXPECT_EQ(r.id, row.id);
    EXPECT_EQ(r.id_like, row.id_like);
  }
  // Parsing problems in the text are never logged.
  EXPECT_TRUE(take_log().empty());
}

// Both files start with a valid ID line followed by a comment padded with 'x', so text.size()
// equals row.size. A file of 1,000,000 bytes is read. One more byte and nothing is returned, and
// nothing is logged.
TEST_F(OsRelease, SizeLimit) {
  const std::string head = "ID=ubuntu\n#";
  struct {
    std::size_t size;
    bool read;
  } rows[] = {{1000000, true}, {1000001, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string text = head + std::string(row.size - head.size(), 'x');
    const fw_os_release_t r = fw_read_os_release(put("big", text).c_str());
    EXPECT_EQ(r.id.has_value(), row.read);
  }
  EXPECT_TRUE(take_log().empty());
}

TEST_F(OsRelease, MissingFileHasNothingAndLogsNothing) {
  const fw_os_release_t r = fw_read_os_release((root_ + "/none").c_str());
  EXPECT_FALSE(r.id);
  EXPECT_FALSE(r.id_like);
  EXPECT_TRUE(take_log().empty());
}

TEST_F(OsRelease, ReadFailureIsLoggedAtDebugOnly) {
  for (int threshold : {fw_level_debug, fw_level_info}) {
    SCOPED_TRACE(threshold);
    fw_log_threshold = threshold;
    // A directory opens and has a size, but reading it fails.
    const fw_os_release_t r = fw_read_os_release(root_.c_str());
    EXPECT_FALSE(r.id);
    const log_lines_t expected =
        threshold == fw_level_debug ? log_lines_t{{0, "read: Is a directory [system:21]"}} : log_lines_t{};
    EXPECT_EQ(take_log(), expected);
  }
}

struct table_row_t {
  const char* text;
  mv::DistribId id;
};

// Runs one lookup function over every row, tracing by the input text.
template <std::size_t N>
void expect_table(mv::DistribId (*look_up)(const std::string&), const table_row_t (&rows)[N]) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(look_up(row.text), row.id);
  }
}

// Matching is exact: case and a trailing blank both turn a known ID into DI_UNKNOWN.
TEST(DistribTables, Ids) {
  const table_row_t rows[] = {
      {"ubuntu", mv::DI_UBUNTU}, {"debian", mv::DI_DEBIAN},   {"linuxmint", mv::DI_LINUX_MINT},
      {"fedora", mv::DI_FEDORA}, {"sles", mv::DI_SLES},       {"astra", mv::DI_ASTRA},
      {"centos", mv::DI_CENTOS}, {"neon", mv::DI_NEON},       {"altlinux", mv::DI_ALTLINUX},
      {"rhel", mv::DI_RHEL},     {"redos", mv::DI_REDOS},     {"Ubuntu", mv::DI_UNKNOWN},
      {"", mv::DI_UNKNOWN},      {"ubuntu ", mv::DI_UNKNOWN}, {"suse", mv::DI_UNKNOWN},
  };
  expect_table(fw_distrib_from_id, rows);
}

// Only a space ends the first word. A leading space makes the first word empty, and a tab is not a
// separator, so both rows give DI_UNKNOWN.
TEST(DistribTables, IdLikeTakesTheFirstWord) {
  const table_row_t rows[] = {
      {"ubuntu debian", mv::DI_UBUNTU},
      {"debian", mv::DI_DEBIAN},
      {"suse opensuse", mv::DI_UNKNOWN},
      {"rhel fedora", mv::DI_RHEL},
      {" ubuntu", mv::DI_UNKNOWN},
      {"ubuntu\tdebian", mv::DI_UNKNOWN},
      {"", mv::DI_UNKNOWN},
  };
  expect_table(fw_distrib_from_id_like, rows);
}

// Probe answers use their own spellings, compared case-sensitively. Three spellings map to Astra,
// while "ALTLinux" has no entry even though the "altlinux" ID does.
TEST(DistribTables, ProbeAnswers) {
  const table_row_t rows[] = {
      {"Ubuntu", mv::DI_UBUNTU},
      {"Debian", mv::DI_DEBIAN},
      {"LinuxMint", mv::DI_LINUX_MINT},
      {"Fedora", mv::DI_FEDORA},
      {"SUSE LINUX", mv::DI_SLES},
      {"Astra Linux SE", mv::DI_ASTRA},
      {"AstraLinuxSE", mv::DI_ASTRA},
      {"AstraLinuxCE", mv::DI_ASTRA},
      {"CentOS", mv::DI_CENTOS},
      {"neon", mv::DI_NEON},
      {"RedHatEnterpriseServer", mv::DI_RHEL},
      {"RED SOFT", mv::DI_REDOS},
      {"ALTLinux", mv::DI_UNKNOWN},
      {"ubuntu", mv::DI_UNKNOWN},
      {" Ubuntu", mv::DI_UNKNOWN},
  };
  expect_table(fw_distrib_from_probe, rows);
}

TEST(DistribText, DisplayNamesAndNumbers) {
  EXPECT_EQ(fw_distrib_text(mv::DI_RHEL), "Red Hat Enterprise Linux");
  EXPECT_EQ(fw_distrib_text(mv::DI_UNKNOWN), "Unknown");
  EXPECT_EQ(fw_distrib_text(mv::DI_UBUNTU), "Ubuntu");
  // Values outside the enum's named set are shown as their decimal number.
  EXPECT_EQ(fw_distrib_text(static_cast<mv::DistribId>(7)), "7");
  EXPECT_EQ(fw_distrib_text(static_cast<mv::DistribId>(-2)), "-2");
}

const char unknown_warning[] = "Couldn't recognize Linux distribution. Assuming it is ";

// Points detection at the temporary root and clears the cache, so fw_linux_distrib starts over in
// every test.
class Detection : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    fw_os_release_root = root_;
    fw_linux_distrib_known = false;
  }
};

// The rows show this order. ID from etc, then ID from usr/lib, are used first, without running
// lsb_release. Next, the probe is used only if its exit status is zero and its answer is known.
// Then ID_LIKE from etc, then from usr/lib, is used with a level-3 warning. Otherwise the result
// is Unknown. In the first two rows usr/lib/os-release is a directory, and its read would log a
// debug line, so the absence of that line shows usr/lib is not read once etc gives a known ID.
TEST_F(Detection, SourcesInOrder) {
  struct row_t {
    const char* name;
    const char* etc;    // nullptr: no file
    const char* usr;    // nullptr: no file; "/" : a directory, whose read logs a line
    const char* probe;  // nullptr: no lsb_release installed
    int probe_status;
    mv::DistribId expected;
    int probe_calls;
    log_lines_t log;
  } rows[] = {
      {"etc id", "ID=ubuntu\n", "/", "Debian\n", 0, mv::DI_UBUNTU, 0, {{0, "Linux release: Ubuntu"}}},
      {"etc id in quotes",
       "ID=\"rhel\"\r\n",
       "/",
       nullptr,
       0,
       mv::DI_RHEL,
       0,
       {{0, "Linux release: Red Hat Enterprise Linux"}}},
      {"etc id capitalised, usr id",
       "ID=Ubuntu\n",
       "ID=debian\n",
       "Fedora\n",
       0,
       mv::DI_DEBIAN,
       0,
       {{0, "Linux release: Debian"}}},
      {"only usr", nullptr, "ID='altlinux'\n", nullptr, 0, mv::DI_ALTLINUX, 0, {{0, "Linux release: ALT Linux"}}},
      {"probe answers",
       "ID=pop\nID_LIKE=\"ubuntu debian\"\n",
       nullptr,
       "Ubuntu\n",
       0,
       mv::DI_UBUNTU,
       1,
       {{0, "lsb_release result: Ubuntu"}, {0, "Linux release: Ubuntu"}}},
      {"probe trailing white space",
       nullptr,
       nullptr,
       "AstraLinuxSE \t\n\n",
       0,
       mv::DI_ASTRA,
       1,
       {{0, "lsb_release result: AstraLinuxSE"}, {0, "Linux release: Astra Linux"}}},
      {"probe leading blank",
       nullptr,
       nullptr,
       " Ubuntu\n",
       0,
       mv::DI_UNKNOWN,
       1,
       {{0, "lsb_release result:  Ubuntu"}, {3, std::string(unknown_warning) + "Unknown"}}},
      {"probe fails, id_like of etc",
       "ID=pop\nID_LIKE=\"ubuntu debian\"\n",
       nullptr,
       "Ubuntu\n",
       1,
       mv::DI_UBUNTU,
       1,
       {{0, "lsb_release failed to run"}, {3, std::string(unknown_warning) + "Ubuntu"}}},
      {"probe unknown, id_like of usr",
       "ID=pop\nID_LIKE=elementary\n",
       "ID_LIKE=fedora\n",
       "Pop\n",
       0,
       mv::DI_FEDORA,
       1,
       {{0, "lsb_release result: Pop"}, {3, std::string(unknown_warning) + "Fedora"}}},
      {"id_like of etc before usr",
       "ID_LIKE=centos\n",
       "ID_LIKE=debian\n",
       "x\n",
       0,
       mv::DI_CENTOS,
       1,
       {{0, "lsb_release result: x"}, {3, std::string(unknown_warning) + "CentOS"}}},
      {"only the first word of id_like",
       "ID_LIKE=\"suse opensuse\"\n",
       nullptr,
       "openSUSE\n",
       0,
       mv::DI_UNKNOWN,
       1,
       {{0, "lsb_release result: openSUSE"}, {3, std::string(unknown_warning) + "Unknown"}}},
      {"no alt linux answer from the probe",
       nullptr,
       nullptr,
       "ALTLinux\n",
       0,
       mv::DI_UNKNOWN,
       1,
       {{0, "lsb_release result: ALTLinux"}, {3, std::string(unknown_warning) + "Unknown"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // remove_all removes either a file or the directory a previous row created.
    fs::remove_all(root_ + "/etc/os-release");
    fs::remove_all(root_ + "/usr/lib/os-release");
    if (row.etc) put("etc/os-release", row.etc);
    if (row.usr && std::string(row.usr) == "/")
      fs::create_directory(root_ + "/usr/lib/os-release");
    else if (row.usr)
      put("usr/lib/os-release", row.usr);
    fake_commands_t commands;
    // A null probe installs no lsb_release in the fake PATH. Such rows either stop before the
    // probe or take the "failed to run" path.
    if (row.probe) commands.add_printing("lsb_release", row.probe, row.probe_status);
    // Clears the cache so each row detects afresh, and the check below confirms that detection
    // sets it again.
    fw_linux_distrib_known = false;
    EXPECT_EQ(fw_linux_distrib(), row.expected);
    EXPECT_TRUE(fw_linux_distrib_known);
    EXPECT_EQ(commands.calls("lsb_release"), row.probe_calls);
    EXPECT_EQ(take_log(), row.log);
  }
}

TEST_F(Detection, NothingInstalled) {
  // With no lsb_release on PATH, exec fails and its error goes to stderr. Detection then logs the
  // failure and falls back to Unknown.
  fake_commands_t commands;  // an empty PATH directory
  stderr_capture_t err;
  EXPECT_EQ(fw_linux_distrib(), mv::DI_UNKNOWN);
  EXPECT_EQ(err.text(), std::string("Error: execvp: ") + std::strerror(ENOENT) + ": lsb_release\n");
  EXPECT_EQ(take_log(), (log_lines_t{{0, "lsb_release failed to run"}, {3, std::string(unknown_warning) + "Unknown"}}));
}

// The probe exits with status 3, so detection falls back to ID_LIKE and still returns Debian. The
// info threshold drops the debug "failed to run" line but keeps the warning, and the error
// threshold drops both.
TEST_F(Detection, ThresholdSilencesDebugThenWarning) {
  put("etc/os-release", "ID_LIKE=debian\n");
  struct {
    int threshold;
    log_lines_t log;
  } rows[] = {
      {fw_level_info, {{3, std::string(unknown_warning) + "Debian"}}},
      {fw_level_warning, {{3, std::string(unknown_warning) + "Debian"}}},
      {fw_level_error, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.threshold);
    fake_commands_t commands;
    commands.add_printing("lsb_release", "Debian\n", 3);
    fw_log_threshold = row.threshold;
    fw_linux_distrib_known = false;
    EXPECT_EQ(fw_linux_distrib(), mv::DI_DEBIAN);
    EXPECT_EQ(take_log(), row.log);
  }
}

// After the first call, both os-release and the probe are changed to name Fedora. The second call
// must return the first result without running lsb_release or logging. This holds whether the
// first result was known (neon) or Unknown.
TEST_F(Detection, LaterCallsUseTheCache) {
  for (const char* first : {"ID=neon\n", "ID=nothing\n"}) {
    SCOPED_TRACE(first);
    put("etc/os-release", first);
    fake_commands_t commands;
    commands.add_printing("lsb_release", "Other\n");
    fw_linux_distrib_known = false;
    const mv::DistribId result = fw_linux_distrib();
    const int calls = commands.calls("lsb_release");
    take_log();
    put("etc/os-release", "ID=fedora\n");
    commands.add_printing("lsb_release", "Fedora\n");
    EXPECT_EQ(fw_linux_distrib(), result);
    EXPECT_EQ(commands.calls("lsb_release"), calls);
    EXPECT_TRUE(take_log().empty());
  }
}

}  // namespace
