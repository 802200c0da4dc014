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
    if (kind == "writable by others") {
      write_text(path, "old content");
      made = ::chmod(path.c_str(), 0666);
    }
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
      {"missing", {}}, {"regular", {}}, {"writable by others", {}}, {"hard link", {}},          {"fifo", {}},
      {"socket", {}},  {"device", {}},  {"link", sys(ELOOP)},       {"directory", sys(EISDIR)},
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

// The accounts that rows give things to or run as; found is false when one is
// missing. Only uid and gid of the copies are used: getpwnam's strings last
// until its next call.
struct accounts_t {
  passwd daemon{}, bin{}, nobody{};
  bool found = true;
};

accounts_t accounts() {
  accounts_t out;
  const std::pair<const char*, passwd*> wanted[] = {
      {"daemon", &out.daemon}, {"bin", &out.bin}, {"nobody", &out.nobody}};
  for (const auto& [name, to] : wanted) {
    const passwd* entry = ::getpwnam(name);
    if (entry)
      *to = *entry;
    else
      out.found = false;
  }
  return out;
}

// What what() tells, asked in a child process running as user: the rules trust
// root's links and files by their owner, which a test run as root cannot tell
// from its own. Empty when the child could not become user or said nothing.
std::string as_user(const passwd& user, const std::function<std::string()>& what) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.pw_gid) != 0 || ::setuid(user.pw_uid) != 0) ::_exit(2);
    const std::string text = what();
    fw_write_exact(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  fw_read_all(pipe_fds[0], text);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// An error code as a line of text for a child to report, and back.
std::string line_of(const error_code& ec) {
  return std::string(ec.category().name()) + " " + std::to_string(ec.value()) + "\n";
}

bool read_error(std::istream& in, error_code& ec) {
  std::string category;
  int value = 0;
  if (!(in >> category >> value)) return false;
  in.ignore(1);
  const auto& mv_category = mv::fw_proto_error_category();
  ec.assign(value, category == mv_category.name() ? mv_category : boost::system::system_category());
  return true;
}

// The same walk in a child process running as user.
walked_t walk_as(const passwd& user, const std::string& root, const std::string& below, bool create) {
  std::istringstream in(as_user(user, [&] {
    const walked_t out = walk_to(root, below, create);
    return line_of(out.ec) + std::to_string(out.ino) + "\n" + out.at;
  }));
  walked_t out;
  std::string ino;
  if (!read_error(in, out.ec) || !std::getline(in, ino) || !std::getline(in, out.at))
    return {sys(ECHILD), "the child reported nothing", 0};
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
  const accounts_t users = accounts();
  const passwd &other = users.daemon, &nobody = users.nobody;
  const bool as_root = ::geteuid() == 0 && users.found;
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

// The clean-up's decision on a name, by the walk of the way to a zone directory:
// a directory stays, and so does a link of the running user's or root's whose
// target that walk leads to a directory, to another account's link, or through a
// directory the running user cannot search, kept as it is whatever lies behind.
// Anything else goes: another account's link at the name, a trusted link to a
// file, to nothing, in a loop or over 40 links.
TEST_F(ZoneDir, CleanUpKeepsWhatTheWalkLeadsToADirectory) {
  const std::string pub = root + "/pub", chain = root + "/chain", hidden = root + "/hidden";
  for (const std::string& made : {pub, chain, hidden + "/dir", dir + "/directory"}) fs::create_directories(made);
  write_text(dir + "/regular", "x");
  write_text(hidden + "/file", "x");
  // Links in a directory of another account's, and a row of 40 from chain/1 to
  // the zone's "directory": a name linked to chain/2 takes 40 links, to chain/1 41.
  const std::vector<std::pair<std::string, std::string>> theirs = {
      {pub + "/to dir", root + "/outside"},
      {pub + "/to file", root + "/outside/target"},
      {pub + "/dangling", root + "/outside/missing"},
      {pub + "/to hidden", hidden + "/dir"},
  };
  for (const auto& [link, target] : theirs) fs::create_symlink(target, link);
  for (int i = 1; i <= 40; ++i)
    fs::create_symlink(i == 40 ? dir + "/directory" : chain + "/" + std::to_string(i + 1),
                       chain + "/" + std::to_string(i));
  const struct {
    const char* name;
    std::string target;
    const char* owner;  // "" for this process
  } links[] = {
      {"own to dir", root + "/outside", ""},
      {"own relative", "directory", ""},
      {"own up and back", "../zone/./directory/", ""},
      {"own to file", root + "/outside/target", ""},
      {"own dangling", "missing", ""},
      {"own loop", "own loop", ""},
      {"own via own to file", "own to file", ""},
      {"own via own to dir", "own to dir", ""},
      {"40 links", chain + "/2", ""},
      {"41 links", chain + "/1", ""},
      {"via theirs to dir", pub + "/to dir", ""},
      {"via theirs to file", pub + "/to file", ""},
      {"via theirs dangling", pub + "/dangling", ""},
      {"via theirs to hidden", pub + "/to hidden", ""},
      {"inside their target", pub + "/to dir/sub", ""},
      {"own unreachable", hidden + "/dir", ""},
      {"own unreachable file", hidden + "/file", ""},
      {"own unreachable nothing", hidden + "/missing", ""},
      {"theirs to dir", root + "/outside", "daemon"},
      {"theirs dangling", root + "/outside/missing", "daemon"},
      {"nobody's to dir", root + "/outside", "nobody"},
  };
  for (const auto& link : links) fs::create_symlink(link.target, dir + "/" + link.name);

  const accounts_t users = accounts();
  const passwd &other = users.daemon, &nobody = users.nobody;
  const bool as_root = ::geteuid() == 0 && users.found;
  if (as_root) {
    for (const auto& [link, target] : theirs)
      ASSERT_EQ(::lchown(link.c_str(), other.pw_uid, other.pw_gid), 0) << std::strerror(errno);
    for (const auto& link : links) {
      const passwd* owner = std::string(link.owner) == "daemon" ? &other : link.owner[0] ? &nobody : nullptr;
      if (owner) {
        ASSERT_EQ(::lchown((dir + "/" + link.name).c_str(), owner->pw_uid, owner->pw_gid), 0) << std::strerror(errno);
      }
    }
    fs::permissions(root, fs::perms(0711));
    fs::permissions(hidden, fs::perms(0700));
  }

  const struct {
    const char* name;
    bool nobody;  // asked as nobody instead of this process
    bool others;  // needs links of other accounts
    bool keep;
  } rows[] = {
      {"directory", false, false, true},
      {"regular", false, false, false},
      {"missing", false, false, false},
      {"own to dir", false, false, true},
      {"own relative", false, false, true},
      {"own up and back", false, false, true},
      {"own to file", false, false, false},
      {"own dangling", false, false, false},
      {"own loop", false, false, false},
      {"own via own to file", false, false, false},
      {"own via own to dir", false, false, true},
      {"40 links", false, false, true},
      {"41 links", false, false, false},
      {"via theirs to dir", false, true, true},
      {"via theirs to file", false, true, true},
      {"via theirs dangling", false, true, true},
      {"via theirs to hidden", false, true, true},
      {"inside their target", false, true, true},
      {"theirs to dir", false, true, false},
      {"theirs dangling", false, true, false},
      {"nobody's to dir", false, true, false},
      // As nobody, root's links are as trusted as its own.
      {"own to dir", true, true, true},
      {"own dangling", true, true, false},
      {"40 links", true, true, true},
      {"via theirs dangling", true, true, true},
      {"nobody's to dir", true, true, true},
      {"theirs to dir", true, true, false},
      // Seen through by this process: what lies behind decides.
      {"own unreachable", false, false, true},
      {"own unreachable file", false, false, false},
      {"own unreachable nothing", false, false, false},
      // Refused on the way: as good as a directory for all nobody can tell.
      {"own unreachable", true, true, true},
      {"own unreachable file", true, true, true},
      {"own unreachable nothing", true, true, true},
  };
  std::string skipped;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (row.nobody ? " as nobody" : ""));
    if (row.others && !as_root) {
      skipped += std::string(skipped.empty() ? "" : ", ") + "\"" + row.name + "\"";
      continue;
    }
    const auto ask = [this, &row] { return fw_is_directory_to_keep_at(fd, row.name) ? "keep" : "remove"; };
    EXPECT_EQ(row.nobody ? as_user(nobody, ask) : ask(), row.keep ? "keep" : "remove");
  }
  // Nothing behind any link was touched.
  EXPECT_EQ(content_of(root + "/outside/target"), "another account's file");
  EXPECT_TRUE(fs::is_symlink(pub + "/dangling"));
  if (!skipped.empty())
    GTEST_SKIP() << "rows that need root (other accounts' links, asked as nobody) not run: " << skipped;
}

// The one rule for a file under a listed name, as the check of a current file
// and the open for writing both apply it: the file is the running user's own,
// and written in place, only when it has one name, its owner is the running
// user, root or the owner of its directory, and others may not write it (its
// group may). Anything else goes first and a new file of the running user's takes
// the name, whatever it held; where it cannot go (a sticky directory of another
// account's), the name fails with the system's error and the file stays as it was.
TEST_F(ZoneDir, FileUnderAListedNameIsWrittenInPlaceOnlyWhenOwn) {
  const accounts_t users = accounts();
  const passwd &other = users.daemon, &third = users.bin, &nobody = users.nobody;
  passwd self{};  // this process's account: root where the rows with other accounts run
  self.pw_uid = ::geteuid();
  self.pw_gid = ::getegid();
  const bool as_root = self.pw_uid == 0 && users.found;
  if (as_root) fs::permissions(root, fs::perms(0711));
  const mode_t mask = ::umask(022);
  const struct {
    const char* name;
    bool nobody;  // run as nobody instead of this process
    const passwd& dir_owner;
    int dir_mode;
    const passwd& file_owner;
    int file_mode;
    bool second_name;  // the file has another name outside its directory
    bool trusted;      // its owner, by fw_is_trusted_owner_at
    bool own;
    error_code expected;
  } rows[] = {
      {"its own file", false, self, 0755, self, 0644, false, true, true, {}},
      {"its own file its group may write", false, self, 0755, self, 0664, false, true, true, {}},
      {"its own file others may write", false, self, 0755, self, 0666, false, true, false, {}},
      {"its own file with a second name", false, self, 0755, self, 0644, true, true, false, {}},
      {"another account's file in a sticky directory", false, self, 01777, other, 0666, false, false, false, {}},
      {"another account's file no one else may write", false, self, 0755, other, 0644, false, false, false, {}},
      {"the directory owner's file", false, other, 0755, other, 0644, false, true, true, {}},
      {"the directory owner's file others may write", false, other, 0755, other, 0666, false, true, false, {}},
      {"a third account's file in a sticky directory of another", true, other, 01777, third, 0666, false, false, false,
       sys(EPERM)},
      {"a third account's file in a sticky directory of root's", true, self, 01777, third, 0666, false, false, false,
       sys(EPERM)},
      {"another account's file in a directory of its own", true, nobody, 0755, third, 0666, false, false, false, {}},
      {"its own file in a sticky directory of another", true, other, 01777, nobody, 0644, false, true, true, {}},
      {"its own file others may write in a sticky directory of another",
       true,
       other,
       01777,
       nobody,
       0666,
       false,
       true,
       false,
       {}},
      {"its own file with a second name in a sticky directory of another",
       true,
       other,
       01777,
       nobody,
       0644,
       true,
       true,
       false,
       {}},
      {"root's file with a second name in a directory of its own",
       true,
       nobody,
       0755,
       self,
       0644,
       true,
       true,
       false,
       {}},
      {"the sticky directory owner's file others may write", true, other, 01777, other, 0666, false, true, false,
       sys(EPERM)},
      {"root's file others may write in a sticky directory of root's", true, self, 01777, self, 0666, false, true,
       false, sys(EPERM)},
  };
  int index = 0;
  std::string skipped;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool needs_root = row.nobody || &row.dir_owner != &self || &row.file_owner != &self;
    if (needs_root && !as_root) {
      skipped += std::string(skipped.empty() ? "" : ", ") + "\"" + row.name + "\"";
      continue;
    }
    const std::string where = root + "/w" + std::to_string(index), path = where + "/listed",
                      second = root + "/outside/second " + std::to_string(index++);
    fs::create_directories(where);
    write_text(path, "old content");
    ASSERT_EQ(::chown(path.c_str(), row.file_owner.pw_uid, row.file_owner.pw_gid), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(row.file_mode)), 0) << std::strerror(errno);
    if (row.second_name) {
      ASSERT_EQ(::link(path.c_str(), second.c_str()), 0) << std::strerror(errno);
    }
    ASSERT_EQ(::chown(where.c_str(), row.dir_owner.pw_uid, row.dir_owner.pw_gid), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(where.c_str(), static_cast<mode_t>(row.dir_mode)), 0) << std::strerror(errno);
    // Held open across the call: it sees a write in place, not one into a new file.
    const fw_fd_guard_t held{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(held.fd, 0);
    const struct stat before = lstat_of(path);

    const auto write = [&where, &row] {
      const fw_fd_guard_t dir_fd{::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      const bool trusted = fw_is_trusted_owner_at(dir_fd.fd, "listed", row.file_owner.pw_uid);
      struct stat st {};
      const bool own =
          ::fstatat(dir_fd.fd, "listed", &st, AT_SYMLINK_NOFOLLOW) == 0 && fw_is_own_file_at(dir_fd.fd, "listed", st);
      error_code ec;
      const fw_fd_guard_t file{fw_open_for_writing_at(dir_fd.fd, "listed", ec)};
      if (file.fd >= 0) fw_write_exact(file.fd, "new", 3);
      return std::string(trusted ? "trusted " : "foreign ") + (own ? "own " : "not-own ") + line_of(ec);
    };
    std::istringstream in(row.nobody ? as_user(nobody, write) : write());
    std::string trust, own;
    error_code ec;
    ASSERT_TRUE(in >> trust >> own && read_error(in, ec)) << "the child reported nothing";
    EXPECT_EQ(trust, row.trusted ? "trusted" : "foreign");
    EXPECT_EQ(own, row.own ? "own" : "not-own");
    EXPECT_EQ(ec, row.expected) << ec.message();

    const bool in_place = row.own && !row.expected, replaced = !row.own && !row.expected;
    std::string seen;
    ASSERT_EQ(::lseek(held.fd, 0, SEEK_SET), 0);
    fw_read_all(held.fd, seen);
    EXPECT_EQ(seen, in_place ? "new" : "old content");
    EXPECT_EQ(content_of(path), row.expected ? "old content" : "new");
    const struct stat after = lstat_of(path);
    const uid_t running = row.nobody ? nobody.pw_uid : self.pw_uid;
    EXPECT_EQ(after.st_ino == before.st_ino, !replaced);
    EXPECT_EQ(after.st_uid, replaced ? running : row.file_owner.pw_uid);
    EXPECT_EQ(after.st_nlink, row.second_name && !replaced ? 2u : 1u);
    EXPECT_EQ(after.st_mode & 07777, replaced ? 0644u : static_cast<mode_t>(row.file_mode));
    if (row.second_name) {
      // The other name keeps the file as it was, now with that name alone.
      EXPECT_EQ(content_of(second), "old content");
      EXPECT_EQ(lstat_of(second).st_nlink, replaced ? 1u : 2u);
    }
  }
  ::umask(mask);
  if (!skipped.empty())
    GTEST_SKIP() << "rows that need root (other accounts' files and directories, runs as nobody) not run: " << skipped;
}

}  // namespace
