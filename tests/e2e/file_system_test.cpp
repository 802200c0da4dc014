// The mirror's file system in the states an administrator's machine really has:
// links planted in a zone directory by other accounts. The real executable
// against a real nginx.
#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"

namespace fs = boost::filesystem;

namespace {

// Names below dir (one level) that are not regular files.
std::vector<std::string> not_regular(const std::string& dir) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir), end; it != end; ++it)
    if (!fs::is_regular_file(it->symlink_status())) names.push_back(it->path().filename().string());
  return names;
}

class MirrorFileSystem : public e2e_test_t {};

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

}  // namespace
