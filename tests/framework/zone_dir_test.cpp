// The pinned zone directory and its calls against the kinds of item other
// accounts can put under a name: FIFOs, sockets, device nodes, second names of
// other files, links and directories.
#include "framework/zone_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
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

  EXPECT_TRUE(fw_is_directory_to_keep_at(fd, "directory"));
  // Made by this process: its own, and looked through.
  EXPECT_TRUE(fw_is_directory_to_keep_at(fd, "dir link"));
  EXPECT_FALSE(fw_is_directory_to_keep_at(fd, "link"));
  EXPECT_FALSE(fw_is_directory_to_keep_at(fd, "regular"));
  EXPECT_FALSE(fw_is_directory_to_keep_at(fd, "missing"));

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

// Another account's link to a directory is never looked through: whether its
// target exists must not decide what happens to it.
TEST_F(ZoneDir, ForeignLinksAreNoDirectoriesToKeep) {
  const passwd* other = ::getpwnam("daemon");
  if (::geteuid() != 0 || !other) GTEST_SKIP() << "a link can be given to another account only as root";
  fs::create_directory_symlink(root + "/outside", dir + "/foreign");
  ASSERT_EQ(::lchown((dir + "/foreign").c_str(), other->pw_uid, other->pw_gid), 0) << std::strerror(errno);
  EXPECT_FALSE(fw_is_directory_to_keep_at(fd, "foreign"));
}

// What the walk to a zone directory made of it, as one account saw it.
struct walked_t {
  error_code ec;
  std::string at;
  ino_t ino = 0;  // of the directory opened
};

walked_t walk_to(const std::string& root, const std::string& below, bool create) {
  walked_t out;
  fs::path at;
  if (create) fw_make_zone_dir(root, below, out.ec, at);
  if (!out.ec) {
    const fw_zone_dir_t opened = fw_zone_dir_t::open(root, below, out.ec, at);
    struct stat st {};
    if (opened.fd() >= 0 && ::fstat(opened.fd(), &st) == 0) out.ino = st.st_ino;
  }
  out.at = at.string();
  return out;
}

// The same walk in a child process running as user: the rule trusts root's links
// only by their owner, which a test run as root cannot tell from its own.
walked_t walk_as(const passwd& user, const std::string& root, const std::string& below, bool create) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {sys(errno), "", 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.pw_gid) != 0 || ::setuid(user.pw_uid) != 0) ::_exit(2);
    const walked_t out = walk_to(root, below, create);
    const std::string text = std::string(out.ec.category().name()) + "\n" + std::to_string(out.ec.value()) + "\n" +
                             std::to_string(out.ino) + "\n" + out.at;
    fw_write_exact(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  fw_read_all(pipe_fds[0], text);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  walked_t out;
  std::istringstream in(text);
  std::string category, value, ino;
  if (!std::getline(in, category) || !std::getline(in, value) || !std::getline(in, ino) || !std::getline(in, out.at))
    return {sys(ECHILD), "the child reported nothing", 0};
  const auto& mv_category = mv::fw_proto_error_category();
  out.ec.assign(std::stoi(value), category == mv_category.name() ? mv_category : boost::system::system_category());
  out.ino = static_cast<ino_t>(std::stoull(ino));
  return out;
}

// The walk to a zone directory, table by table: whose links it follows (the
// running user's and root's, below the root and inside a followed link's target
// alike), how their targets are written, where they lead, and how it ends on
// dangling targets, loops and too many links. An ordinary account needs only to
// search the directories on the way.
TEST_F(ZoneDir, OpenFollowsTheRunningUsersAndRootsLinksAllTheWay) {
  const std::string m = root + "/m";
  for (const char* made : {"/m/real", "/t", "/elsewhere"}) fs::create_directories(root + made);
  write_text(m + "/file", "x");
  const std::vector<std::pair<std::string, std::string>> links = {
      {"m/own", root + "/outside"},
      {"m/relative", "real"},
      {"m/up", "../outside"},
      {"m/to file", "file"},
      {"m/dangling", "nowhere"},
      {"m/loop", "loop"},
      {"m/over", "c0"},
      {"m/foreign", root + "/elsewhere"},
      {"m/via", "foreign"},
      {"m/absolute via", m + "/foreign"},
      {"m/deep", root + "/t"},
      {"t/sub", root + "/elsewhere"},
      {"t/ok", "../outside"},
      {"m/mid", root + "/t/sub/x"},
      {"m/nobody's", root + "/outside"},
  };
  for (const auto& [link, target] : links) fs::create_symlink(target, root + "/" + link);
  // 40 links from c0 to the directory: as many as one walk follows.
  for (int i = 0; i < 40; ++i)
    fs::create_symlink(i == 39 ? "real" : "c" + std::to_string(i + 1), m + "/c" + std::to_string(i));

  // Links of another account (neither this one nor root) and of nobody, when this
  // process may give them away; an ordinary account searches m and t, not lists them.
  // (getpwnam's result lasts until its next call.)
  const passwd* entry = ::getpwnam("daemon");
  const passwd other = entry ? *entry : passwd{};
  entry = entry ? ::getpwnam("nobody") : nullptr;
  const passwd nobody = entry ? *entry : passwd{};
  const bool as_root = ::geteuid() == 0 && entry;
  if (as_root) {
    for (const char* link : {"m/foreign", "t/sub"})
      ASSERT_EQ(::lchown((root + "/" + link).c_str(), other.pw_uid, other.pw_gid), 0) << std::strerror(errno);
    ASSERT_EQ(::lchown((m + "/nobody's").c_str(), nobody.pw_uid, nobody.pw_gid), 0) << std::strerror(errno);
    for (const std::string& path : {root, m, root + "/t"}) fs::permissions(path, fs::perms(0711));
  }

  const error_code denied = mv::make_error_code(mv::EC_PERMISSION_DENIED);
  const struct {
    const char* below;
    bool nobody;  // run as nobody instead of this process
    bool create;
    error_code expected;
    const char* at;     // below root
    const char* where;  // the directory opened, below root
  } rows[] = {
      {"", false, false, {}, "m", "m"},
      {"real", false, false, {}, "m/real", "m/real"},
      {"new/deeper", false, false, sys(ENOENT), "m/new", ""},
      {"new/deeper", false, true, {}, "m/new/deeper", "m/new/deeper"},
      {"own", false, false, {}, "m/own", "outside"},
      {"own/made", false, true, {}, "m/own/made", "outside/made"},
      {"relative", false, false, {}, "m/relative", "m/real"},
      {"up", false, false, {}, "m/up", "outside"},
      {"deep/ok", false, false, {}, "m/deep/ok", "outside"},
      {"c0", false, false, {}, "m/c0", "m/real"},
      {"file", false, false, sys(ENOTDIR), "m/file", ""},
      {"to file", false, false, sys(ENOTDIR), "m/file", ""},
      // Nothing is made inside a link's target.
      {"dangling", false, true, sys(ENOENT), "m/nowhere", ""},
      {"loop", false, false, sys(ELOOP), "m/loop", ""},
      {"over", false, false, sys(ELOOP), "m/c39", ""},
      {"foreign/made", false, true, denied, "m/foreign", ""},
      {"via", false, false, denied, "m/foreign", ""},
      {"absolute via", false, false, denied, "m/foreign", ""},
      {"deep/sub", false, false, denied, "m/deep/sub", ""},
      {"mid", false, false, denied, "t/sub", ""},
      {"nobody's", false, false, denied, "m/nobody's", ""},
      // As nobody: root's links and its own are followed, searching is enough on
      // the way, and only the zone directory itself must be readable.
      {"own", true, false, {}, "m/own", "outside"},
      {"deep/ok", true, false, {}, "m/deep/ok", "outside"},
      {"nobody's", true, false, {}, "m/nobody's", "outside"},
      {"real", true, false, {}, "m/real", "m/real"},
      {"", true, false, sys(EACCES), "m", ""},
      {"foreign", true, false, denied, "m/foreign", ""},
  };
  std::string skipped;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.below) + (row.nobody ? " as nobody" : ""));
    const bool needs_root = row.nobody || row.expected == denied;
    if (needs_root && !as_root) {
      skipped += std::string(skipped.empty() ? "" : ", ") + "\"" + row.below + "\"";
      continue;
    }
    const walked_t got = row.nobody ? walk_as(nobody, m, row.below, row.create) : walk_to(m, row.below, row.create);
    EXPECT_EQ(got.ec, row.expected) << got.ec.message();
    EXPECT_EQ(got.at, root + "/" + row.at);
    EXPECT_EQ(got.ino != 0, !row.expected);
    if (got.ino == 0) continue;
    struct stat want {};
    ASSERT_EQ(::stat((root + "/" + row.where).c_str(), &want), 0);
    EXPECT_EQ(got.ino, want.st_ino);
  }
  // Nothing was made behind another account's link, nor at a dangling target.
  EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
  EXPECT_FALSE(fs::exists(m + "/nowhere"));
  if (!skipped.empty())
    GTEST_SKIP() << "rows that need root (other accounts' links, runs as nobody) not run: " << skipped;
}

}  // namespace
