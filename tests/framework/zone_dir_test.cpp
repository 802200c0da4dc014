// The pinned zone directory and its calls against the kinds of item other
// accounts can put under a name: FIFOs, sockets, device nodes, second names of
// other files, links and directories.
#include "framework/zone_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "framework/error.hpp"
#include "framework/io.hpp"

namespace fs = boost::filesystem;
using boost::system::error_code;

namespace {

error_code sys(int value) { return {value, boost::system::system_category()}; }

std::string content_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Leaves a socket file at path (its descriptor closed: only the name matters).
void make_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

class ZoneDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zone-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    dir = root + "/zone";
    fs::create_directories(dir);
    fs::create_directories(root + "/outside");
    write_text(root + "/outside/target", "another account's file");
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    fw_close_fd(&fd);
    fs::remove_all(root);
  }

  // Puts an item of the kind under name in the zone directory; false when this
  // process cannot make one (a device node needs root).
  bool plant(const std::string& kind, const std::string& name) {
    const std::string path = dir + "/" + name;
    int made = 0;
    if (kind == "regular") write_text(path, "old content");
    if (kind == "fifo") made = ::mkfifo(path.c_str(), 0644);
    if (kind == "socket") make_socket(path);
    if (kind == "device") made = ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3));
    if (kind == "hard link") made = ::link((root + "/outside/target").c_str(), path.c_str());
    if (kind == "link") fs::create_symlink(root + "/outside/target", path);
    if (kind == "directory") fs::create_directory(path);
    return made == 0;
  }

  std::string root, dir;
  int fd = -1;
};

TEST_F(ZoneDir, OpenRegularReadsOnlyRegularFiles) {
  const error_code not_regular = mv::make_error_code(mv::EC_NOT_A_REGULAR_FILE);
  const struct {
    const char* kind;
    error_code expected;
  } rows[] = {
      {"regular", {}},         {"hard link", {}},    {"fifo", not_regular},      {"socket", not_regular},
      {"device", not_regular}, {"link", sys(ELOOP)}, {"directory", not_regular}, {"missing", sys(ENOENT)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    const std::string name = std::string("item ") + row.kind;
    if (!plant(row.kind, name)) {
      std::printf("skipped %s: %s\n", row.kind, std::strerror(errno));
      continue;
    }
    struct stat st {};
    error_code ec;
    const fw_fd_guard_t file{fw_open_regular_at(fd, name, st, ec)};
    EXPECT_EQ(ec, row.expected) << ec.message();
    EXPECT_EQ(file.fd >= 0, !row.expected);
    if (file.fd >= 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
  }
  EXPECT_EQ(content_of(root + "/outside/target"), "another account's file");
}

TEST_F(ZoneDir, OpenForWritingLeavesAnEmptyFileWithOneName) {
  const struct {
    const char* kind;
    error_code expected;
  } rows[] = {
      {"missing", {}}, {"regular", {}}, {"hard link", {}},    {"fifo", {}},
      {"socket", {}},  {"device", {}},  {"link", sys(ELOOP)}, {"directory", sys(EISDIR)},
  };
  const mode_t mask = ::umask(022);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    const std::string name = std::string("item ") + row.kind, path = dir + "/" + name;
    if (!plant(row.kind, name)) {
      std::printf("skipped %s: %s\n", row.kind, std::strerror(errno));
      continue;
    }
    const struct stat before = lstat_of(path);
    error_code ec;
    const fw_fd_guard_t file{fw_open_for_writing_at(fd, name, ec)};
    EXPECT_EQ(ec, row.expected) << ec.message();
    EXPECT_EQ(content_of(root + "/outside/target"), "another account's file");
    if (row.expected) {
      EXPECT_LT(file.fd, 0);
      EXPECT_EQ(lstat_of(path).st_ino, before.st_ino);
      continue;
    }
    ASSERT_GE(file.fd, 0);
    fw_write_exact(file.fd, "new", 3);
    const struct stat after = lstat_of(path);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(after.st_mode & 0777, 0644u);
    EXPECT_EQ(content_of(path), "new");
    // The file elsewhere lost its second name, not its content.
    EXPECT_EQ(lstat_of(root + "/outside/target").st_nlink, 1u);
  }
  ::umask(mask);
}

TEST_F(ZoneDir, ReplaceFileSwapsTheNameWhole) {
  ASSERT_TRUE(plant("hard link", "index"));
  error_code ec;
  fw_replace_file_at(fd, "index", "signed text", 0640, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(content_of(dir + "/index"), "signed text");
  EXPECT_EQ(lstat_of(dir + "/index").st_mode & 0777, 0640u);
  EXPECT_EQ(content_of(root + "/outside/target"), "another account's file");

  // A failed rename (a directory holds the name) leaves no temporary behind.
  fs::create_directories(dir + "/taken/inside");
  fw_replace_file_at(fd, "taken", "text", 0644, ec);
  EXPECT_EQ(ec, sys(EISDIR)) << ec.message();
  std::vector<std::string> names;
  error_code list_ec;
  fw_list_dir(fd, names, list_ec);
  EXPECT_FALSE(list_ec);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"index", "taken"}));
}

TEST_F(ZoneDir, ListingRemovalAndKindsWorkInTheOpenDirectory) {
  for (const char* kind : {"regular", "fifo", "link", "directory"}) ASSERT_TRUE(plant(kind, kind));
  fs::create_directory_symlink(root + "/outside", dir + "/dir link");
  // The directory's path now leads elsewhere: the calls stay in the open one.
  fs::rename(dir, root + "/moved");
  fs::create_directory_symlink(root + "/outside", dir);

  std::vector<std::string> names;
  error_code ec;
  fw_list_dir(fd, names, ec);
  EXPECT_FALSE(ec);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir link", "directory", "fifo", "link", "regular"}));

  EXPECT_TRUE(fw_is_directory_at(fd, "directory"));
  EXPECT_TRUE(fw_is_directory_at(fd, "dir link"));
  EXPECT_FALSE(fw_is_directory_at(fd, "link"));
  EXPECT_FALSE(fw_is_directory_at(fd, "missing"));
  // Made by this process: its own.
  EXPECT_FALSE(fw_is_foreign_link_at(fd, "dir link"));
  EXPECT_FALSE(fw_is_foreign_link_at(fd, "regular"));

  for (const char* name : {"regular", "fifo", "link", "missing"}) {
    SCOPED_TRACE(name);
    fw_remove_at(fd, name, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  fw_remove_at(fd, "directory", ec);
  EXPECT_EQ(ec, sys(EISDIR));
  EXPECT_EQ(content_of(root + "/outside/target"), "another account's file");
  EXPECT_TRUE(fs::exists(root + "/moved/directory"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/moved/link")));
}

TEST_F(ZoneDir, OpenWalksBelowTheRootFollowingOnlyOwnLinks) {
  fs::create_directories(root + "/m/real");
  fs::create_directory_symlink(root + "/outside", root + "/m/own");
  fs::create_directory_symlink("real", root + "/m/relative");
  fs::create_directories(root + "/elsewhere");
  fs::create_directory_symlink(root + "/elsewhere", root + "/m/foreign");
  write_text(root + "/m/file", "x");
  const passwd* nobody = ::getpwnam("nobody");
  const bool foreign = nobody && ::geteuid() != nobody->pw_uid &&
                       ::lchown((root + "/m/foreign").c_str(), nobody->pw_uid, nobody->pw_gid) == 0;

  const struct {
    const char* below;
    bool create;
    error_code expected;
    const char* at;     // below root + "/m"
    const char* where;  // where the opened directory is, below root
  } rows[] = {
      {"", false, {}, "", "m"},
      {"real", false, {}, "/real", "m/real"},
      {"new/deeper", false, sys(ENOENT), "/new", ""},
      {"new/deeper", true, {}, "/new/deeper", "m/new/deeper"},
      {"own", false, {}, "/own", "outside"},
      {"relative", false, {}, "/relative", "m/real"},
      {"own/made", true, {}, "/own/made", "outside/made"},
      {"file", false, sys(ENOTDIR), "/file", ""},
      {"foreign/made", true, mv::make_error_code(mv::EC_PERMISSION_DENIED), "/foreign", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.below);
    if (std::string(row.below).rfind("foreign", 0) == 0 && !foreign) {
      std::printf("skipped %s: the test cannot give a link to another user\n", row.below);
      continue;
    }
    error_code ec;
    fs::path at;
    const fw_zone_dir_t opened = fw_zone_dir_t::open(root + "/m", row.below, row.create, ec, at);
    EXPECT_EQ(ec, row.expected) << ec.message();
    EXPECT_EQ(at.string(), root + "/m" + row.at);
    EXPECT_EQ(opened.fd() >= 0, !row.expected);
    if (opened.fd() < 0) continue;
    struct stat got {
    }, want{};
    ASSERT_EQ(::fstat(opened.fd(), &got), 0);
    ASSERT_EQ(::stat((root + "/" + row.where).c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
  }
  // Nothing was made behind the foreign link.
  EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
  const fw_fd_guard_t m{::open((root + "/m").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  EXPECT_EQ(fw_is_foreign_link_at(m.fd, "foreign"), foreign);
}

}  // namespace
