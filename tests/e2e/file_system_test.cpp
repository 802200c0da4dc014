// The mirror's file system in the states an administrator's machine really has:
// links planted in a zone directory by other accounts, names longer than the file
// system allows, a zone directory that is a link to another disk, transfer files
// of failed entries and files that cannot be removed. The real executable against
// a real nginx.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/lzma_pack.hpp"

namespace fs = boost::filesystem;

namespace {

// Names below dir (one level) that are not regular files.
std::vector<std::string> not_regular(const std::string& dir) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir), end; it != end; ++it)
    if (!fs::is_regular_file(it->symlink_status())) names.push_back(it->path().filename().string());
  return names;
}

// Sets or clears the immutable attribute, which even root cannot remove a file
// through; false (errno kept) when the file system or the process cannot.
bool set_immutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return done;
}

class MirrorFileSystem : public e2e_test_t {
 protected:
  void TearDown() override {
    for (const auto& path : immutable) set_immutable(path, false);
    e2e_test_t::TearDown();
  }
  std::vector<std::string> immutable;
};

TEST_F(MirrorFileSystem, LinksInTheZoneAreNeverWrittenThrough) {
  const zone_file_t plain{"plain.dat", "plain content", false},
      packed{"packed.dat", std::string(4000, 'k') + "packed content", true}, other{"other.dat", "other", false};
  const std::vector<zone_file_t> files = {plain, packed, other};
  const std::string index = publish_zone(www + "/z", files);
  const std::string zsl = zsl_file("z.zsl", {served("z")});
  const std::string outside = root + "/outside";

  const std::string loop = "Too many levels of symbolic links";
  const std::string cleaned = "Info: Zone custom: Removing unnecessary file packed.dat.lzma: Success";
  struct row_t {
    const char* name;
    std::string link;        // planted in the mirror
    std::string target;      // below `outside`; "absent" does not exist
    std::string first_line;  // logged by the first run
  } rows[] = {
      {"plain entry linked to a file outside", "plain.dat", "target",
       "Warning: Zone custom: plain.dat download failed with error: " + loop},
      {"plain entry linked to a file with the listed content", "plain.dat", "current",
       "Warning: Zone custom: File plain.dat is outdated, will update"},
      {"dangling link on a plain entry", "plain.dat", "absent",
       "Warning: Zone custom: plain.dat download failed with error: " + loop},
      {"packed entry's plain name linked", "packed.dat", "target",
       "Error: Zone custom: Error while processing lzma file: open: " + loop + " [system:40]: \"" + mirror +
           "/packed.dat\""},
      {"dangling link on a packed entry's plain name", "packed.dat", "absent",
       "Error: Zone custom: Error while processing lzma file: open: " + loop + " [system:40]: \"" + mirror +
           "/packed.dat\""},
      // Not a listed name: the clean-up removes the link itself before any transfer.
      {"packed entry's transfer name linked", "packed.dat.lzma", "target", cleaned},
      {"dangling link on a transfer name", "packed.dat.lzma", "absent", cleaned},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(mirror);
    fs::remove_all(outside);
    fs::create_directories(mirror);
    fs::create_directories(outside);
    write_text_file(outside + "/target", "another account's file");
    write_text_file(outside + "/current", plain.content);
    const auto before = tree_of(outside);
    fs::create_symlink(outside + "/" + row.target, mirror + "/" + row.link);

    const auto first = run({"--use-https", "Never", "--zsl", zsl});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(has_line(first.err, row.first_line)) << row.first_line << "\n--- log:\n" << first.err;
    EXPECT_EQ(tree_of(outside), before) << "a file outside the mirror changed or appeared";
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside + "/absent")));
    // A failed entry's link and transfer file are gone, never their targets.
    EXPECT_EQ(not_regular(mirror), std::vector<std::string>{});

    const auto second = run({"--use-https", "Never", "--zsl", zsl});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
    EXPECT_EQ(not_regular(mirror), std::vector<std::string>{});
    EXPECT_EQ(tree_of(outside), before);
  }
}

TEST_F(MirrorFileSystem, OverLongNamesFailAlone) {
  const long limit = ::pathconf(root.c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 6);
  const auto name_of = [](long length) { return std::string(static_cast<std::size_t>(length) - 4, 'n') + ".dat"; };
  struct row_t {
    std::string name;
    bool packed;
    bool refused;
  };
  // A packed entry is transferred under its name plus ".lzma", which must fit too.
  const std::vector<row_t> rows = {
      {name_of(300), false, true},      {name_of(limit + 1), false, true}, {name_of(limit), false, false},
      {name_of(limit - 4), true, true}, {name_of(limit - 5), true, false},
  };
  std::vector<zone_file_t> served_files = {{"before.dat", "before", false}, {"zafter.dat", "after", true}};
  std::vector<zone_file_t> listed = served_files;
  std::vector<zone_file_t> kept = served_files;
  for (const auto& row : rows) {
    const zone_file_t file{row.name, "content of a " + std::to_string(row.name.size()) + "-byte name", row.packed};
    listed.push_back(file);
    if (!row.refused) {
      served_files.push_back(file);
      kept.push_back(file);
    }
  }
  // The server holds only what fits its own file system; the signed index lists everything.
  publish_zone(www + "/z", served_files);
  std::vector<std::string> lines;
  for (const auto& file : listed) lines.push_back(lst_entry_line(file, file.packed ? lzma_pack(file.content) : ""));
  const std::string index = publish_index(www + "/z", lines);

  const auto r = run({"--use-https", "Never", "-d", "--zsl", zsl_file("z.zsl", {served("z")}), "--wrb-zsl",
                      zsl_file("wrb.zsl", {served("z")})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_of(mirror + "/wrb"), expected_tree(kept, index));
  const std::string reason = "Index entry name is longer than the file system allows";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name.size());
    for (const char* zone : {"custom", "wrb"}) {
      EXPECT_EQ(
          r.err.find(std::string("Zone ") + zone + ": Started download of " + row.name + "\n") == std::string::npos,
          row.refused);
    }
    if (!row.refused) continue;
    EXPECT_EQ(count_lines(r.err, "Debug: Zone wrb: Removing file " + row.name), 0u);
    EXPECT_NE(r.err.find(row.name + " (" + reason + ")"), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.err.find("Warning: Zone"), std::string::npos) << r.err;
  EXPECT_TRUE(has_line(r.err, "Info: Download of zone wrb finished"));
  EXPECT_TRUE(has_line(r.err, "Info: Download of zone custom finished"));
  EXPECT_NE(r.err.find("Info: All zones downloaded\n"), std::string::npos);
}

TEST_F(MirrorFileSystem, ZoneDirectoryLinkedToAnotherDiskStays) {
  const std::vector<zone_file_t> custom = {{"root.dat", "at the mirror root", false}},
                                 antispam = {{"rules.dat", "rules", false}, {"big.dat", std::string(5000, 'a'), true}};
  const std::string custom_index = publish_zone(www + "/custom", custom);
  const std::string antispam_index = publish_zone(www + "/antispam", antispam);
  const std::string disk = root + "/disk2/antispam";
  fs::create_directories(disk);
  fs::create_directories(mirror);
  fs::create_directory_symlink(disk, mirror + "/antispam");

  const auto r = run({"--use-https", "Never", "--zsl", zsl_file("custom.zsl", {served("custom")}), "--antispam-zsl",
                      zsl_file("antispam.zsl", {served("antispam")})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(mirror + "/antispam"));
  EXPECT_EQ(tree_of(disk), expected_tree(antispam, antispam_index));
  EXPECT_EQ(tree_of(mirror), expected_tree(custom, custom_index));
  EXPECT_EQ(r.err.find("Removing unnecessary file antispam"), std::string::npos) << r.err;
  EXPECT_TRUE(has_line(r.err, "Info: Download of zone antispam finished"));
}

TEST_F(MirrorFileSystem, FailedPackedEntryLeavesNoTransferFile) {
  const zone_file_t good{"good.dat", "good", false}, lost{"lost.dat", std::string(3000, 'l'), true};
  const std::string index =
      publish_index(www + "/z", {lst_entry_line(good, ""), lst_entry_line(lost, lzma_pack(lost.content))});
  write_text_file(www + "/z/good.dat", good.content);
  fs::create_directories(mirror);
  write_text_file(mirror + "/lost.dat", "older copy");

  const auto r = run({"--use-https", "Never", "-d", "--zsl", zsl_file("z.zsl", {served("z")})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "Warning: Zone custom: lost.dat download failed with not successful status: Not Found"));
  // The server's error page went into the transfer file, which goes with the entry.
  EXPECT_EQ(tree_of(mirror), expected_tree({good}, index));
  EXPECT_TRUE(has_line(r.err, "Debug: Zone custom: Removing file lost.dat.lzma"));
}

TEST_F(MirrorFileSystem, RemovalThatFailsIsAWarning) {
  const std::vector<zone_file_t> files = {{"good.dat", "good", false}, {"stuck.dat", "new content", false}};
  const std::string index = publish_zone(www + "/z", files);
  fs::create_directories(mirror);
  // An unlisted file and a listed one that no one can remove or rewrite.
  for (const char* name : {"stale.dat", "stuck.dat"}) {
    const std::string path = mirror + "/" + name;
    write_text_file(path, "immutable");
    if (!set_immutable(path, true)) {
      if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EPERM || errno == EINVAL)
        GTEST_SKIP() << "the immutable attribute is not available here: " << std::strerror(errno);
      FAIL() << "immutable " << path << ": " << std::strerror(errno);
    }
    immutable.push_back(path);
  }

  const auto r = run({"--use-https", "Never", "--zsl", zsl_file("z.zsl", {served("z")})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      has_line(r.err, "Warning: Zone custom: Cannot remove unnecessary file stale.dat: Operation not permitted"))
      << r.err;
  EXPECT_TRUE(has_line(r.err, "Warning: Zone custom: Cannot remove file stuck.dat: Operation not permitted")) << r.err;
  EXPECT_FALSE(has_line(r.err, "Info: Zone custom: Removing unnecessary file stale.dat: Operation not permitted"));
  EXPECT_TRUE(has_line(r.err, "Info: Download of zone custom finished"));
  EXPECT_NE(r.err.find("Successful files:\ngood.dat\nFailed files:\nstuck.dat (Operation not permitted)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_text_file(mirror + "/good.dat"), "good");
  EXPECT_EQ(read_text_file(mirror + "/stuck.dat"), "immutable");
}

}  // namespace
