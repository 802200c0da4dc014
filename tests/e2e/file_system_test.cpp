// The mirror's file system in the states an administrator's machine really has:
// links planted in a zone directory by other accounts, names longer than the file
// system allows, a zone directory that is a link to another disk, transfer files
// of failed entries and files that cannot be removed. The real executable against
// a real nginx.
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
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

// Hands the link itself (not its target) to the account that serves the mirror;
// false with the reason when this process cannot.
bool give_link_to_nobody(const std::string& link, std::string& why) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) {
    why = "no account named nobody";
    return false;
  }
  if (::geteuid() != 0 || ::lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
    why = "a link can be given to another account only as root";
    return false;
  }
  return true;
}

// argv run as account: its user and group, no supplementary groups.
std::vector<std::string> as_account(const passwd& account, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(account.pw_uid),
                                  "--regid=" + std::to_string(account.pw_gid), "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// A run that hangs must fail its test, not hold CI: generous, far above any real run here.
process_options_t bounded() {
  process_options_t options;
  options.timeout = std::chrono::seconds(30);
  return options;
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

namespace {

// What other accounts can put under a listed name in a mirror whose root they
// own: a FIFO (which blocks whoever opens or writes it), a second name of a
// file elsewhere (written through by an open that truncates), a link of theirs
// to a directory. No run may block, nothing outside the mirror may change, and
// the second run at the latest leaves the listed regular files.
TEST_F(MirrorFileSystem, ItemsUnderListedNamesNeverBlockNorWriteThrough) {
  // The plain file is more than a pipe holds: a write into a FIFO would block.
  const zone_file_t plain{"plain.dat", std::string(100000, 'p') + "plain content", false},
      empty{"empty.dat", "", false}, packed{"packed.dat", std::string(4000, 'k') + "packed content", true};
  const std::vector<zone_file_t> files = {plain, empty, packed};
  const std::string index = publish_zone(www + "/z", files);
  const std::string zsl = zsl_file("z.zsl", {served("z")});
  const std::string outside = root + "/outside";
  const auto size_query = [this](const std::string& name) {
    return "Debug: Zone custom: file_size: Function not implemented [system:38]: \"" + mirror + "/" + name + "\"";
  };
  struct row_t {
    const char* name;
    std::string kind;  // "fifo", "hard link", "foreign directory link"
    std::string item;  // the listed name it is planted under
    std::string first_line;
  } rows[] = {
      {"FIFO under a plain entry", "fifo", "plain.dat", size_query("plain.dat")},
      {"FIFO under a 0-byte entry", "fifo", "empty.dat", size_query("empty.dat")},
      {"FIFO under a packed entry's plain name", "fifo", "packed.dat", size_query("packed.dat")},
      {"plain entry hard-linked to a file outside", "hard link", "plain.dat",
       "Warning: Zone custom: File plain.dat is outdated, will update"},
      {"packed entry hard-linked to a file outside", "hard link", "packed.dat",
       "Warning: Zone custom: File packed.dat is outdated, will update"},
      {"another account's link to a directory", "foreign directory link", "plain.dat",
       "Debug: Zone custom: Removing file plain.dat"},
  };
  std::string why, skipped;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(mirror);
    fs::remove_all(outside);
    fs::create_directories(mirror);
    fs::create_directories(outside + "/dir");
    write_text_file(outside + "/target", "another account's file");
    const std::string item = mirror + "/" + row.item;
    if (row.kind == "fifo") {
      ASSERT_EQ(::mkfifo(item.c_str(), 0644), 0) << std::strerror(errno);
    }
    if (row.kind == "hard link") {
      ASSERT_EQ(::link((outside + "/target").c_str(), item.c_str()), 0) << std::strerror(errno);
    }
    if (row.kind == "foreign directory link") {
      fs::create_directory_symlink(outside + "/dir", item);
      if (!give_link_to_nobody(item, why)) {
        skipped += std::string(skipped.empty() ? "" : "; ") + row.name;
        continue;
      }
    }
    const auto before = tree_of(outside);

    const auto first = run_process(command({"--use-https", "Never", "-d", "--zsl", zsl}), bounded());
    if (first.timed_out) {
      ADD_FAILURE() << "the run hung; its log:\n" << first.err;
      continue;
    }
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(has_line(first.err, row.first_line)) << row.first_line << "\n--- log:\n" << first.err;
    EXPECT_EQ(tree_of(outside), before) << "a file outside the mirror changed or appeared";

    const auto second = run_process(command({"--use-https", "Never", "--zsl", zsl}), bounded());
    ASSERT_FALSE(second.timed_out) << second.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
    EXPECT_EQ(not_regular(mirror), std::vector<std::string>{});
    EXPECT_EQ(tree_of(outside), before);
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows not run (" << why << "): " << skipped;
}

// A directory on the way to a zone directory that is another account's link
// fails that zone before anything behind it is read, written or removed; the
// administrator's own link to another disk is followed. The custom zone at the
// mirror root runs beside it either way.
TEST_F(MirrorFileSystem, LinksOnTheWayToAZoneDirectoryAreFollowedOnlyWhenOwn) {
  const std::vector<zone_file_t> custom = {{"root.dat", "at the mirror root", false}},
                                 zone = {{"rules.dat", "rules", false}, {"big.dat", std::string(5000, 'a'), true}};
  publish_zone(www + "/custom", custom);
  const std::string zone_index = publish_zone(www + "/zone", zone);
  const std::string outside = root + "/outside";
  const std::string bases = "engine-ppc64le-linux";
  struct row_t {
    const char* name;
    std::string option;  // the zone's option
    std::string zone;    // its name in the log
    std::string link;    // below the mirror: the directory replaced by a link to `outside`
    std::string below;   // the zone directory below `outside` when the link is followed
    bool foreign;
  } rows[] = {
      {"antispam directory", "--antispam-zsl", "antispam", "antispam", "", true},
      {"bases architecture directory", "--bases-zsl", "bases", bases, "/vdb", true},
      {"bases vdb directory", "--bases-zsl", "bases", bases + "/vdb", "", true},
      {"administrator's link", "--antispam-zsl", "antispam", "antispam", "", false},
      {"administrator's link on the way to vdb", "--bases-zsl", "bases", bases, "/vdb", false},
  };
  std::string why, skipped;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(mirror);
    fs::remove_all(outside);
    fs::create_directories(fs::path(mirror + "/" + row.link).parent_path());
    // Where the zone directory would be behind the link: files of another
    // account, one of them named like an entry.
    fs::create_directories(outside + row.below);
    write_text_file(outside + row.below + "/hosts", "not the mirror's");
    write_text_file(outside + row.below + "/rules.dat", "not the mirror's either");
    fs::create_directory_symlink(outside, mirror + "/" + row.link);
    if (row.foreign && !give_link_to_nobody(mirror + "/" + row.link, why)) {
      skipped += std::string(skipped.empty() ? "" : "; ") + row.name;
      continue;
    }
    const auto before = tree_of(outside);

    const auto r = run_process(command({"--use-https", "Never", "--zsl", zsl_file("custom.zsl", {served("custom")}),
                                        row.option, zsl_file("zone.zsl", {served("zone")})}),
                               bounded());
    ASSERT_FALSE(r.timed_out) << r.err;
    // At the mirror root another account's link is an unlisted name of the custom
    // zone, whose clean-up removes it as a name; anywhere else it stays.
    const bool cleaned = row.foreign && row.link.find('/') == std::string::npos;
    EXPECT_EQ(fs::is_symlink(mirror + "/" + row.link), !cleaned);
    EXPECT_EQ(has_line(r.err, "Info: Zone custom: Removing unnecessary file " + row.link + ": Success"), cleaned)
        << r.err;
    EXPECT_TRUE(has_line(r.err, "Info: Download of zone custom finished")) << r.err;
    EXPECT_EQ(read_text_file(mirror + "/root.dat"), "at the mirror root");
    if (row.foreign) {
      EXPECT_EQ(tree_of(outside), before) << "behind the link:\n" << r.err;
      EXPECT_TRUE(has_line(r.err, "Error: Zone " + row.zone + ": Directory " + mirror + "/" + row.link +
                                      " is a symbolic link that another user owns; it is not followed"))
          << r.err;
      EXPECT_TRUE(has_line(r.err, "Info: Download of zone " + row.zone + " failed. Reason: Permission denied"))
          << r.err;
      EXPECT_EQ(r.err.find("Zone " + row.zone + ": Started download"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(has_line(r.err, "Info: Download of zone " + row.zone + " finished")) << r.err;
      EXPECT_EQ(tree_of(outside + row.below), expected_tree(zone, zone_index)) << r.err;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows not run (" << why << "): " << skipped;
}

// The zone directory swapped for another account's link while the transfers
// run: the rest of the zone, and the removal of its failed entry's file, stay in
// the directory the zone opened.
TEST_F(MirrorFileSystem, ZoneDirectorySwappedMidRunKeepsEverythingInTheOpenedOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link can be given to another account only as root";
  // Slow transfers: the swap lands while most of them are still to come.
  nginx_t slow(nginx_options_t{www, "", "", "limit_rate 40k;"});
  std::vector<zone_file_t> files;
  for (int i = 0; i < 30; ++i)
    files.push_back(
        {"file" + std::to_string(100 + i) + ".dat", std::string(40000, static_cast<char>('a' + i % 26)), i % 3 == 0});
  publish_zone(www + "/z", files);
  std::vector<std::string> lines;
  const zone_file_t lost{"lost.dat", "never served", false};
  for (const auto& file : files) lines.push_back(lst_entry_line(file, file.packed ? lzma_pack(file.content) : ""));
  lines.push_back(lst_entry_line(lost, ""));
  const std::string index = publish_index(www + "/z", lines);
  const std::string outside = root + "/outside";
  fs::create_directories(outside);
  write_text_file(outside + "/lost.dat", "another account's file of a failed entry's name");
  write_text_file(outside + "/hosts", "not the mirror's");
  const auto before = tree_of(outside);
  fs::create_directories(mirror);

  child_process_t run(command({"--use-https", "Never", "-d", "--antispam-zsl",
                               zsl_file("z.zsl", {"http://127.0.0.1:" + std::to_string(slow.port()) + "/z"})}),
                      bounded());
  const std::string zone = mirror + "/antispam";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(zone + "/version2.lst") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(fs::exists(zone + "/version2.lst")) << "the index was never stored";
  fs::rename(zone, mirror + "/antispam.old");
  fs::create_directory_symlink(outside, zone);
  std::string why;
  ASSERT_TRUE(give_link_to_nobody(zone, why)) << why;

  const auto r = run.wait(std::chrono::seconds(60));
  ASSERT_FALSE(r.timed_out) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "Warning: Zone antispam: lost.dat download failed with not successful status: Not Found"))
      << r.err;
  EXPECT_TRUE(has_line(r.err, "Debug: Zone antispam: Removing file lost.dat")) << r.err;
  EXPECT_EQ(tree_of(outside), before) << "behind the link:\n" << r.err;
  EXPECT_EQ(tree_of(mirror + "/antispam.old"), expected_tree(files, index));
}

// A link met inside the target of a link that is followed counts as if it were
// below the mirror root: the administrator's link, its target renamed away and
// replaced by another account's link to a directory outside, leads nowhere.
TEST_F(MirrorFileSystem, LinksInsideAFollowedTargetAreWalkedByTheSameRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link can be given to another account only as root";
  const std::vector<zone_file_t> zone = {{"rules.dat", "rules", false}, {"big.dat", std::string(5000, 'a'), true}};
  publish_zone(www + "/zone", zone);
  const std::string outside = root + "/outside";
  struct row_t {
    const char* name;
    std::string option, zone;
    std::string link;     // the administrator's link on the way to the zone directory
    std::string target;   // its target, as written in the link
    std::string planted;  // below the mirror: another account's link to `outside` at the target's path
    std::string below;    // the zone directory below `outside` were the planted link followed
  } rows[] = {
      {"relative link", "--antispam-zsl", "antispam", "antispam", "antispam.real", "antispam.real", ""},
      {"absolute link", "--bases-zsl", "bases", "engine-ppc64le-linux", mirror + "/eng.real", "eng.real", "/vdb"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(mirror);
    fs::remove_all(outside);
    fs::create_directories(mirror);
    fs::create_directories(outside + row.below);
    write_text_file(outside + row.below + "/hosts", "not the mirror's");
    write_text_file(outside + row.below + "/rules.dat", "not the mirror's either");
    fs::create_directory_symlink(row.target, mirror + "/" + row.link);
    fs::create_directory_symlink(outside, mirror + "/" + row.planted);
    std::string why;
    ASSERT_TRUE(give_link_to_nobody(mirror + "/" + row.planted, why)) << why;
    const auto before = tree_of(outside);

    const auto r =
        run_process(command({"--use-https", "Never", row.option, zsl_file("zone.zsl", {served("zone")})}), bounded());
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(tree_of(outside), before) << "behind the planted link:\n" << r.err;
    EXPECT_TRUE(has_line(r.err, "Error: Zone " + row.zone + ": Directory " + mirror + "/" + row.planted +
                                    " is a symbolic link that another user owns; it is not followed"))
        << r.err;
    EXPECT_TRUE(has_line(r.err, "Info: Download of zone " + row.zone + " failed. Reason: Permission denied")) << r.err;
    EXPECT_TRUE(fs::is_symlink(mirror + "/" + row.link));
  }
}

// An ordinary account mirrors into zone directories of its own below a root that
// root owns and lets it search but not list, as it did before the directories
// were walked one by one; the administrator's link on the way is as trusted as
// the account's own. In a mirror root of the account's own, the clean-up keeps
// root's link to a directory the account may not search: whether a directory
// lies behind it is not the account's to tell.
TEST_F(MirrorFileSystem, OrdinaryAccountMirrorsBelowARootItCanOnlySearch) {
  if (::geteuid() != 0) GTEST_SKIP() << "an ordinary account's run needs root to set it up";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account named nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const std::vector<zone_file_t> zone = {{"rules.dat", "rules", false}, {"big.dat", std::string(5000, 'a'), true}},
                                 custom = {{"root.dat", "at the mirror root", false}};
  const std::string index = publish_zone(www + "/zone", zone);
  publish_zone(www + "/custom", custom);
  const std::string zsl = zsl_file("zone.zsl", {served("zone")}),
                    custom_zsl = zsl_file("custom.zsl", {served("custom")});
  // The tool and the zone file where the account can reach them.
  const std::string tool = root + "/bin/stillwick";
  fs::create_directories(root + "/bin");
  fs::copy_file(STILLWICK_EXE, tool);
  fs::permissions(root, fs::perms(0711));
  fs::permissions(root + "/bin", fs::perms(0755));
  fs::permissions(tool, fs::perms(0755));
  fs::permissions(zones, fs::perms(0755));
  fs::permissions(zsl, fs::perms(0644));
  fs::permissions(custom_zsl, fs::perms(0644));
  const std::string disk = root + "/disk2", vault = root + "/vault";
  struct row_t {
    const char* name;
    int mode;     // of the mirror root
    bool own;     // the mirror root is the account's, which also mirrors the custom zone there
    bool linked;  // the zone directory is root's link to the account's directory on another disk
  } rows[] = {
      {"the account's zone directory below a root it can only search", 0711, false, false},
      {"root's link to the account's zone directory", 0755, false, true},
      {"root's link below a root the account can only search", 0711, false, true},
      {"root's link in the account's own root to a directory only root may search", 0755, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& path : {mirror, disk, vault}) fs::remove_all(path);
    fs::create_directories(mirror);
    fs::permissions(mirror, fs::perms(row.mode));
    if (row.own) {
      ASSERT_EQ(::chown(mirror.c_str(), uid, gid), 0) << std::strerror(errno);
      // Another disk mounted below a directory only root may search.
      fs::create_directories(vault + "/disk2");
      fs::permissions(vault, fs::perms(0700));
      fs::create_directory_symlink(vault + "/disk2", mirror + "/disk2");
    }
    const std::string where = row.linked ? disk + "/antispam" : mirror + "/antispam";
    fs::create_directories(where);
    ASSERT_EQ(::chown(where.c_str(), uid, gid), 0) << std::strerror(errno);
    if (row.linked) fs::create_directory_symlink(where, mirror + "/antispam");
    std::vector<std::string> args = {tool, "--path", mirror, "--use-https", "Never", "--antispam-zsl", zsl};
    if (row.own) args.insert(args.end(), {"--zsl", custom_zsl});

    const auto r = run_process(as_account(*nobody, args), bounded());
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "Info: Download of zone antispam finished")) << r.err;
    EXPECT_EQ(tree_of(where), expected_tree(zone, index)) << r.err;
    if (!row.own) continue;
    EXPECT_TRUE(has_line(r.err, "Info: Download of zone custom finished")) << r.err;
    EXPECT_EQ(read_text_file(mirror + "/root.dat"), "at the mirror root");
    EXPECT_TRUE(fs::is_symlink(mirror + "/disk2")) << r.err;
    EXPECT_EQ(r.err.find("unnecessary file disk2"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(vault + "/disk2"));
  }
}

// The clean-up never looks behind another account's link under an unlisted name:
// whether its target is a directory or missing, the link goes as a name, and
// nothing behind it changes. The administrator's own link to a directory stays.
TEST_F(MirrorFileSystem, AnotherAccountsLinksUnderUnlistedNamesGoAsNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link can be given to another account only as root";
  const std::vector<zone_file_t> files = {{"listed.dat", "listed", false}};
  const std::string index = publish_zone(www + "/z", files);
  const std::string outside = root + "/outside";
  fs::create_directories(outside + "/dir");
  fs::create_directories(outside + "/kept");
  write_text_file(outside + "/dir/inside.dat", "another account's file");
  fs::create_directories(mirror);
  fs::create_directory_symlink(outside + "/dir", mirror + "/to a directory");
  fs::create_symlink(outside + "/missing", mirror + "/to a missing path");
  fs::create_directory_symlink(outside + "/kept", mirror + "/administrator's link");
  std::string why;
  for (const char* name : {"to a directory", "to a missing path"})
    ASSERT_TRUE(give_link_to_nobody(mirror + "/" + name, why)) << why;
  const auto before = tree_of(outside);

  const auto r = run_process(command({"--use-https", "Never", "--zsl", zsl_file("z.zsl", {served("z")})}), bounded());
  ASSERT_FALSE(r.timed_out) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"to a directory", "to a missing path"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(has_line(r.err, std::string("Info: Zone custom: Removing unnecessary file ") + name + ": Success"))
        << r.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(mirror + "/" + name)));
  }
  EXPECT_TRUE(fs::is_symlink(mirror + "/administrator's link"));
  EXPECT_EQ(tree_of(outside), before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside + "/missing")));
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
}

// The administrator's link at the mirror root leads into a directory another
// account owns, and that account has put a link of its own where the zone
// directory was. Whatever that link leads to (what the account could not see
// itself included), the custom zone's clean-up keeps the administrator's link as
// it is, nothing behind either link changes, and the zone behind them fails at
// its start.
TEST_F(MirrorFileSystem, TrustedLinkThatMeetsAnotherAccountsLinkStaysWhateverThatLeadsTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "a directory and a link can be given to another account only as root";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account named nobody";
  const std::vector<zone_file_t> custom = {{"root.dat", "at the mirror root", false}},
                                 zone = {{"rules.dat", "rules", false}};
  const std::string custom_index = publish_zone(www + "/custom", custom);
  publish_zone(www + "/zone", zone);
  const std::string pub = root + "/pub", outside = root + "/outside", hidden = root + "/hidden";
  const struct {
    const char* name;
    std::string target;  // of the account's link in its own directory
  } rows[] = {
      {"to a file", outside + "/file"},
      {"to nothing", outside + "/missing"},
      {"to a directory only root can reach", hidden + "/dir"},
      {"to nothing where only root can look", hidden + "/missing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& path : {mirror, pub, outside, hidden}) fs::remove_all(path);
    fs::create_directories(mirror);
    fs::create_directories(pub);
    ASSERT_EQ(::chown(pub.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << std::strerror(errno);
    fs::create_directories(outside);
    write_text_file(outside + "/file", "another account's file");
    fs::create_directories(hidden + "/dir");
    write_text_file(hidden + "/dir/hosts", "root's own");
    fs::permissions(hidden, fs::perms(0700));
    fs::create_symlink(row.target, pub + "/antispam");
    ASSERT_EQ(::lchown((pub + "/antispam").c_str(), nobody->pw_uid, nobody->pw_gid), 0) << std::strerror(errno);
    fs::create_directory_symlink(pub + "/antispam", mirror + "/antispam");
    const auto outside_before = tree_of(outside), hidden_before = tree_of(hidden);

    const auto r = run_process(command({"--use-https", "Never", "--zsl", zsl_file("custom.zsl", {served("custom")}),
                                        "--antispam-zsl", zsl_file("zone.zsl", {served("zone")})}),
                               bounded());
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_TRUE(fs::is_symlink(mirror + "/antispam")) << r.err;
    EXPECT_EQ(r.err.find("unnecessary file antispam"), std::string::npos) << r.err;
    EXPECT_TRUE(has_line(r.err, "Error: Zone antispam: Directory " + pub +
                                    "/antispam is a symbolic link that another user owns; it is not followed"))
        << r.err;
    EXPECT_TRUE(has_line(r.err, "Info: Download of zone antispam failed. Reason: Permission denied")) << r.err;
    EXPECT_TRUE(has_line(r.err, "Info: Download of zone custom finished")) << r.err;
    EXPECT_EQ(tree_of(mirror), expected_tree(custom, custom_index));
    EXPECT_EQ(fs::read_symlink(pub + "/antispam"), row.target);
    EXPECT_EQ(tree_of(outside), outside_before);
    EXPECT_EQ(tree_of(hidden), hidden_before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside + "/missing")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(hidden + "/missing")));
  }
}

// Files under listed names of a zone directory other accounts may write (sticky,
// as /tmp) that another account could rewrite after the run: its own files, with
// wrong content, with the listed content, under a packed entry's name; root's
// file that others may write, with either content; another account's second
// name of such a file of root's, which the kernel lets it make because it may
// read and write that file. After the run each is a new file of the running
// user's with one name that no one else may write, holding the listed content,
// and a write through the second name no longer reaches the mirror; the next run
// finds them current. A file only its group may write is current as it is.
TEST_F(MirrorFileSystem, ListedFilesOthersCouldRewriteAreReplacedByOwnOnes) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file can be given to another account only as root";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account named nobody";
  const zone_file_t wrong{"wrong.dat", "listed content", false}, right{"right.dat", "right content", false},
      packed{"packed.dat", std::string(4000, 'k') + "packed content", true},
      linked{"linked.dat", "content of the linked entry", false},
      writable{"writable.dat", "content of the writable entry", false},
      stale{"stale.dat", "content of the stale entry", false}, shared{"shared.dat", "shared content", false};
  const std::vector<zone_file_t> files = {wrong, right, packed, linked, writable, stale, shared};
  const std::string index = publish_zone(www + "/z", files);
  const std::string zsl = zsl_file("z.zsl", {served("z")});
  const std::string outside = root + "/outside";
  fs::permissions(root, fs::perms(0711));
  fs::create_directories(outside);
  fs::create_directories(mirror);
  fs::permissions(mirror, fs::perms(01777));
  const struct {
    const std::string& name;
    std::string content;  // planted
    bool nobody;          // the file is nobody's, not root's
    int mode;
    bool second_name;  // root's file is outside, and nobody links it under the listed name
    bool replaced;
  } rows[] = {
      {wrong.name, "another account's content", true, 0666, false, true},
      {right.name, right.content, true, 0666, false, true},
      {packed.name, "another account's", true, 0666, false, true},
      {linked.name, linked.content, false, 0666, true, true},
      {writable.name, writable.content, false, 0666, false, true},
      {stale.name, "root's older content", false, 0666, false, true},
      {shared.name, shared.content, false, 0664, false, false},
  };
  // Held open across the runs: a new file cannot take the planted one's inode
  // number, and what was written into the planted file itself shows.
  using held_t = std::unique_ptr<FILE, int (*)(FILE*)>;
  std::map<std::string, held_t> planted;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = mirror + "/" + row.name, made = row.second_name ? outside + "/" + row.name : path;
    write_text_file(made, row.content);
    fs::permissions(made, fs::perms(row.mode));
    if (row.nobody) {
      ASSERT_EQ(::chown(made.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << std::strerror(errno);
    }
    if (row.second_name) {
      const auto ln = run_process(as_account(*nobody, {"ln", made, path}), bounded());
      ASSERT_EQ(ln.status, 0) << ln.err;
    }
    planted.emplace(row.name, held_t(std::fopen(path.c_str(), "rb"), &std::fclose));
    ASSERT_TRUE(planted.at(row.name)) << std::strerror(errno);
  }
  // The umask the runs inherit, read by setting one.
  const mode_t mask = ::umask(022);
  ::umask(mask);

  const auto first = run_process(command({"--use-https", "Never", "--zsl", zsl}), bounded());
  ASSERT_FALSE(first.timed_out) << first.err;
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(has_line(first.err, "Warning: Zone custom: File " + row.name + " is outdated, will update"), row.replaced)
        << first.err;
    EXPECT_EQ(has_line(first.err, "Info: Zone custom: Started download of " + row.name), row.replaced) << first.err;
    struct stat st {};
    struct stat was {};
    ASSERT_EQ(::lstat((mirror + "/" + row.name).c_str(), &st), 0) << std::strerror(errno);
    FILE* const held = planted.at(row.name).get();
    ASSERT_EQ(::fstat(::fileno(held), &was), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_ino != was.st_ino, row.replaced);
    if (row.replaced) {
      std::string seen(row.content.size() + 1, '\0');
      seen.resize(std::fread(&seen[0], 1, seen.size(), held));
      EXPECT_EQ(seen, row.content) << "written into the planted file";
    }
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, row.replaced ? 0644 & ~mask : static_cast<mode_t>(row.mode));
  }
  // Nobody writes through the name it kept of root's file.
  const auto rewrite = run_process(
      as_account(*nobody, {"sh", "-c", "printf rewritten > \"$1\"", "sh", outside + "/" + linked.name}), bounded());
  ASSERT_EQ(rewrite.status, 0) << rewrite.err;
  EXPECT_EQ(read_text_file(outside + "/" + linked.name), "rewritten");
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));

  const auto second = run_process(command({"--use-https", "Never", "--zsl", zsl}), bounded());
  ASSERT_FALSE(second.timed_out) << second.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err.find("Started download of "), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("is outdated"), std::string::npos) << second.err;
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
}

}  // namespace
