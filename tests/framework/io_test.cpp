/*
 * Exercises the framework's low-level I/O helpers: exact-count read and write loops, descriptor
 * closing, whole-file read and write, file stamps, and running a command. The read_forms and
 * write_forms tables run each exact-count loop in both its error_code form and its throwing form,
 * so every row checks both ways of reporting a failure. An alarm_storm_t floods the process with
 * SIGALRM every millisecond. Helper threads started by quiet_thread block that signal and feed or
 * drain a pipe at moments paced by the shared alarms counter, so only the thread under test sees
 * EINTR. FileTest gives each file test a fresh temporary directory that TearDown removes.
 */
#include "framework/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "framework/error.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stderr_capture.hpp"

namespace fs = boost::filesystem;

namespace {

// Counts every SIGALRM the process handles. Tests compare it before and after a call to prove
// interruptions happened, and helper threads use it as a clock.
std::atomic<int> alarms{0};
void count_alarm(int) { ++alarms; }

// A 1 ms interval timer whose SIGALRM interrupts blocking calls (no SA_RESTART),
// so the code under test sees EINTR. Helper threads must block SIGALRM.
class alarm_storm_t {
 public:
  alarm_storm_t() {
    struct sigaction sa {};
    sa.sa_handler = count_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGALRM, &sa, &old_);
    // Both the first expiry and the reload interval are 1000 microseconds, so alarms keep arriving
    // every millisecond until the destructor disarms the timer.
    itimerval tv{{0, 1000}, {0, 1000}};
    ::setitimer(ITIMER_REAL, &tv, nullptr);
  }
  // Stops the timer first and only then restores the saved handler; in the other order a late
  // expiry could reach the previous disposition.
  ~alarm_storm_t() {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  // The SIGALRM disposition as it was before construction, put back by the destructor.
  struct sigaction old_ {};
};

// Starts fn on a thread that never receives SIGALRM.
std::thread quiet_thread(std::function<void()> fn) {
  // A new thread inherits its creator's signal mask, so SIGALRM is blocked only while the
  // std::thread is built, then the caller's mask is restored; the alarms are thereby steered
  // toward the calling thread.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  std::thread t(std::move(fn));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

// Lets the main thread sit blocked through several alarms; gives up once the
// main thread is done, so a failing call cannot leave the test hanging.
void wait_for_alarms(int count, const std::atomic<bool>& done) {
  // The target is relative to the current count: with alarms at 40 and count 5, the loop spins
  // until 45 alarms have arrived or done is set.
  const int target = alarms.load() + count;
  while (alarms.load() < target && !done.load()) std::this_thread::yield();
}

// Owns both ends of an anonymous pipe; -1 marks an end that is absent or already closed.
struct pipe_t {
  int fds[2] = {-1, -1};
  pipe_t() { EXPECT_EQ(::pipe(fds), 0); }
  ~pipe_t() {
    fw_close_fd(&fds[0]);
    fw_close_fd(&fds[1]);
  }
  // The slot is reset to -1 after closing because fw_close_fd leaves the value unchanged (see
  // CloseFd). The destructor's second call then sees -1 and does nothing.
  void close_write() {
    fw_close_fd(&fds[1]);
    fds[1] = -1;
  }
};

using read_form_t = std::function<boost::system::error_code(int, char*, std::size_t)>;
using write_form_t = std::function<boost::system::error_code(int, const char*, std::size_t)>;

// Both forms of each loop, the throwing one reporting its exception's code.
const std::pair<const char*, read_form_t> read_forms[] = {
    {"error_code",
     [](int fd, char* b, std::size_t n) {
       boost::system::error_code ec;
       fw_read_exact(fd, b, n, ec);
       return ec;
     }},
    {"throwing",
     [](int fd, char* b, std::size_t n) {
       // The throwing form reports system failures as system_error but end of file as a plain
       // runtime_error. This maps the latter back to EC_UNEXPECTED_EOF so one expected code fits
       // both forms.
       try {
         fw_read_exact(fd, b, n);
       } catch (const boost::system::system_error& e) {
         return e.code();
       } catch (const std::runtime_error& e) {
         EXPECT_STREQ(e.what(), "unexpected eof");
         return boost::system::error_code(mv::EC_UNEXPECTED_EOF);
       }
       // No exception means the buffer was filled, reported as an empty code.
       return boost::system::error_code();
     }},
};

const std::pair<const char*, write_form_t> write_forms[] = {
    {"error_code",
     [](int fd, const char* d, std::size_t n) {
       boost::system::error_code ec;
       fw_write_exact(fd, d, n, ec);
       return ec;
     }},
    {"throwing",
     [](int fd, const char* d, std::size_t n) {
       try {
         fw_write_exact(fd, d, n);
       } catch (const boost::system::system_error& e) {
         return e.code();
       }
       return boost::system::error_code();
     }},
};

// Wraps an errno value in the system category, the form in which the helpers report OS failures.
boost::system::error_code sys(int e) { return {e, boost::system::system_category()}; }

// The 22-byte payload arrives in two writes of 10 and 12 bytes, each after five alarms. The reader
// is therefore interrupted both while the pipe is empty and after a partial read, and passing
// shows the loop resumes at the right offset.
TEST(ReadExact, InterruptedReadsAreRepeatedUntilTheFullCount) {
  for (const auto& form : read_forms) {
    SCOPED_TRACE(form.first);
    pipe_t p;
    const std::string payload = "first half|second half";
    const int before = alarms.load();
    std::string got(payload.size(), '\0');
    boost::system::error_code ec;
    std::atomic<bool> done{false};
    {
      alarm_storm_t storm;
      std::thread writer = quiet_thread([&] {
        // Nothing is written until the reader has been interrupted several times.
        wait_for_alarms(5, done);
        ::write(p.fds[1], payload.data(), 10);
        wait_for_alarms(5, done);
        ::write(p.fds[1], payload.data() + 10, payload.size() - 10);
      });
      // Runs on the main thread, which does not block SIGALRM, so its blocked read calls are the
      // ones that return EINTR.
      ec = form.second(p.fds[0], &got[0], got.size());
      // Set before join so that a writer still waiting in wait_for_alarms stops waiting if the
      // read returned early.
      done = true;
      writer.join();
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, payload);
    // Two waits of five alarms each means at least ten arrived during the call.
    EXPECT_GE(alarms.load() - before, 10);
  }
}

TEST(WriteExact, InterruptedWritesAreRepeatedUntilTheFullCount) {
  for (const auto& form : write_forms) {
    SCOPED_TRACE(form.first);
    pipe_t p;
    // Four times what a default pipe holds, so the writer blocks repeatedly.
    const std::string payload(4 * 65536, 'w');
    std::string drained;
    boost::system::error_code ec;
    std::atomic<bool> done{false};
    {
      alarm_storm_t storm;
      std::thread reader = quiet_thread([&] {
        char buf[8192];
        for (;;) {
          // Reading only every two alarms keeps the pipe full for stretches, so the writer blocks
          // and is interrupted between partial writes.
          wait_for_alarms(2, done);
          const ssize_t n = ::read(p.fds[0], buf, sizeof buf);
          // Zero means the write end closed and negative means a read failure; either ends the
          // drain.
          if (n <= 0) break;
          drained.append(buf, static_cast<std::size_t>(n));
          if (drained.size() == payload.size()) break;
        }
      });
      ec = form.second(p.fds[1], payload.data(), payload.size());
      done = true;
      p.close_write();  // ends the reader's last read
      reader.join();
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(drained.size(), payload.size());
  }
}

// Each row writes its available bytes and then closes the write end, so any read past them hits
// end of file. For example, "eof after some bytes" asks for 5 with only 3 present.
TEST(ReadExact, EndOfFileAndFailures) {
  struct row_t {
    const char* name;
    std::size_t n;
    const char* available;  // bytes in the pipe before its write end closes
    bool bad_fd;
    boost::system::error_code expected;
  } rows[] = {
      {"eof before the first byte", 1, "", false, mv::EC_UNEXPECTED_EOF},
      {"eof after some bytes", 5, "abc", false, mv::EC_UNEXPECTED_EOF},
      {"zero bytes wanted at eof", 0, "", false, {}},
      {"exact count", 3, "abc", false, {}},
      {"bad descriptor", 4, "", true, sys(EBADF)},
  };
  for (const auto& form : read_forms) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(form.first) + ": " + row.name);
      pipe_t p;
      ::write(p.fds[1], row.available, std::strlen(row.available));
      p.close_write();
      char buf[8] = {};
      // -5 can never be an open descriptor, which gives EBADF.
      EXPECT_EQ(form.second(row.bad_fd ? -5 : p.fds[0], buf, row.n), row.expected);
      // The available bytes must land in buf even when the read then fails at end of file; 8 bytes
      // covers every row's n.
      EXPECT_EQ(std::string(buf, std::strlen(row.available)), row.available);
    }
  }
}

// The exception text puts the failing call's name before the system message.
TEST(ReadExact, ThrowingFormNamesTheCall) {
  char buf[1];
  try {
    fw_read_exact(-5, buf, 1);
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_STREQ(e.what(), "read: Bad file descriptor [system:9]");
  }
}

TEST(WriteExact, Failures) {
  // With SIGPIPE ignored, writing to a pipe with no reader fails with EPIPE instead of ending the
  // test process.
  std::signal(SIGPIPE, SIG_IGN);
  struct row_t {
    const char* name;
    std::function<int(pipe_t&)> target;
    std::size_t n;
    boost::system::error_code expected;
  } rows[] = {
      {"bad descriptor", [](pipe_t&) { return -5; }, 3, sys(EBADF)},
      {"reader gone",
       [](pipe_t& p) {
         fw_close_fd(&p.fds[0]);
         p.fds[0] = -1;
         return p.fds[1];
       },
       3, sys(EPIPE)},
      {"device full", [](pipe_t&) { return ::open("/dev/full", O_WRONLY); }, 3, sys(ENOSPC)},
      {"nothing to write", [](pipe_t& p) { return p.fds[1]; }, 0, {}},
  };
  for (const auto& form : write_forms) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(form.first) + ": " + row.name);
      pipe_t p;
      int fd = row.target(p);
      EXPECT_EQ(form.second(fd, "abc", row.n), row.expected);
      // Only the device full row opens a descriptor of its own; the others use pipe ends that
      // pipe_t closes, or -5.
      if (std::string(row.name) == "device full") fw_close_fd(&fd);
    }
  }
  try {
    fw_write_exact(-5, "x", 1);
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_STREQ(e.what(), "write: Bad file descriptor [system:9]");
  }
}

// fw_close_fd closes a real descriptor without touching the caller's variable, and leaves -1
// alone.
TEST(CloseFd, ClosesOnlyRealDescriptorsAndKeepsTheValue) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  const int value = fd;
  fw_close_fd(&fd);
  EXPECT_EQ(fd, value);
  // F_GETFD failing with EBADF shows the descriptor is really closed.
  EXPECT_EQ(::fcntl(value, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  int none = -1;
  fw_close_fd(&none);
  EXPECT_EQ(none, -1);
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("sw-io-"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const std::string& data) const {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next call reads it.
    std::ofstream(path(name), std::ios::binary) << data;
  }
  std::string dir_;
};

TEST_F(FileTest, ReadFileContents) {
  struct {
    const char* name;
    std::string data;
  } rows[] = {{"empty", ""},
              {"one line", "a\n"},
              {"binary", std::string("\0\x01\xff", 3)},
              {"larger than one read", std::string(300000, 'z')}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    put("f", row.data);
    EXPECT_EQ(fw_read_file(path("f")), row.data);
  }
}

// /proc/self/stat reports a size of zero even though reading it yields text, and fw_read_file
// returns an empty string for it.
TEST_F(FileTest, ReadFileOfSizeZeroProcFileIsEmpty) { EXPECT_EQ(fw_read_file("/proc/self/stat"), ""); }

TEST_F(FileTest, ReadFileMissingThrowsOpenWithPath) {
  try {
    fw_read_file(path("missing"));
    FAIL() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), sys(ENOENT));
    EXPECT_EQ(e.path1().string(), path("missing"));
    EXPECT_EQ(std::string(e.what()).rfind("open: ", 0), 0u) << e.what();
    // fw_exception_error_code maps the system ENOENT to the framework's own EC_NO_SUCH_ENTRY.
    EXPECT_EQ(fw_exception_error_code(e), mv::EC_NO_SUCH_ENTRY);
  }
}

// Opening a directory read-only succeeds on Linux, so the failure surfaces only in read, as
// EISDIR.
TEST_F(FileTest, ReadFileOfDirectoryFailsInRead) {
  try {
    fw_read_file(dir_);
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_STREQ(e.what(), "read: Is a directory [system:21]");
  }
}

TEST_F(FileTest, WriteFileReplacesTheWholeContent) {
  struct {
    const char* name;
    const char* before;  // nullptr: no file yet
    std::string data;
  } rows[] = {{"new file", nullptr, "hello"},
              {"shorter over longer", "abc", "xy"},
              {"longer over shorter", "a", "xyz"},
              {"empty over text", "abc", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // remove ignores a missing file, so each row starts from exactly its own before state.
    fs::remove(path("w"));
    if (row.before) put("w", row.before);
    fw_write_file(path("w"), row.data);
    EXPECT_EQ(fw_read_file(path("w")), row.data);
  }
  struct stat st;
  fs::remove(path("w"));
  // With umask cleared, the stored mode is exactly the one fw_write_file requests: owner read and
  // write only.
  const mode_t old_mask = ::umask(0);
  fw_write_file(path("w"), "x");
  ::umask(old_mask);
  ASSERT_EQ(::stat(path("w").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileTest, WriteFileIntoMissingDirectoryThrowsOpen) {
  try {
    fw_write_file(path("no/such"), "x");
    FAIL() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), sys(ENOENT));
    EXPECT_EQ(e.path1().string(), path("no/such"));
  }
}

// A stamp records device, inode and change time. Any difference in these, or a missing file,
// counts as a change.
TEST_F(FileTest, FileStamps) {
  put("s", "one");
  struct stat st;
  ASSERT_EQ(::stat(path("s").c_str(), &st), 0);
  const fw_file_stamp_t stamp = fw_make_file_stamp(st);
  EXPECT_EQ(stamp.device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(stamp.inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(stamp.change_time, static_cast<std::int64_t>(st.st_ctime));
  EXPECT_FALSE(fw_file_stamp_differs(stamp, st));
  // The zero stamp differs from a real file's stamp and equals a value-initialised one.
  EXPECT_TRUE(fw_zero_file_stamp() != stamp);
  EXPECT_TRUE(fw_zero_file_stamp() == fw_file_stamp_t());
  // Changing any one of the three fields is enough for both comparisons to report a difference.
  for (int field = 0; field < 3; ++field) {
    SCOPED_TRACE(field);
    fw_file_stamp_t other = stamp;
    if (field == 0) ++other.device;
    if (field == 1) ++other.inode;
    if (field == 2) ++other.change_time;
    EXPECT_TRUE(other != stamp);
    EXPECT_TRUE(fw_file_stamp_differs(other, st));
  }

  EXPECT_FALSE(fw_file_changed(stamp, path("s")));
  // A replacement under the same name is another inode.
  put("t", "two");
  fs::rename(path("t"), path("s"));
  EXPECT_TRUE(fw_file_changed(stamp, path("s")));
  fs::remove(path("s"));
  // A missing file counts as changed rather than raising an error.
  EXPECT_TRUE(fw_file_changed(stamp, path("s")));

  put("plain", "x");
  // Other stat failures are thrown; here stat fails with ENOTDIR because plain is a regular file.
  try {
    fw_file_changed(stamp, path("plain/below"));
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_STREQ(e.what(), "stat: Not a directory [system:20]");
  }
}

// Pointers refer into the words' own buffers, so words must outlive argv and stay unmodified. The
// vector holds one pointer per word, with no trailing null.
std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(&w[0]);
  return argv;
}

TEST(RunCommand, ExitStatusAndOutput) {
  struct row_t {
    const char* name;
    std::vector<std::string> words;
    bool ok;
    std::string output;
  } rows[] = {
      {"prints and exits 0", {"sh", "-c", "echo hello"}, true, "hello\n"},
      {"prints and exits 1", {"sh", "-c", "echo out; exit 1"}, false, "out\n"},
      {"killed by a signal", {"sh", "-c", "echo before; kill -TERM $$"}, false, "before\n"},
      {"stderr is not captured", {"sh", "-c", "echo err >&2; printf out"}, true, "out"},
      {"arguments passed whole", {"printf", "%s|", "a b", "", "c"}, true, "a b||c|"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> words = row.words;
    auto argv = argv_of(words);
    // Compared after the call to show that fw_run_command leaves the caller's vector as it was.
    const auto argv_before = argv;
    // Output is appended to rather than replaced, so the prefix must survive every row.
    std::string output = "kept:";
    stderr_capture_t quiet;
    EXPECT_EQ(fw_run_command(argv, output), row.ok);
    EXPECT_EQ(output, "kept:" + row.output);
    EXPECT_EQ(argv, argv_before);
  }
}

// A million bytes is far more than a pipe holds, so the parent must read while the child is still
// writing; otherwise both would block.
TEST(RunCommand, OutputLargerThanThePipeIsReadWhole) {
  std::vector<std::string> words{"head", "-c", "1000000", "/dev/zero"};
  auto argv = argv_of(words);
  std::string output;
  EXPECT_TRUE(fw_run_command(argv, output));
  EXPECT_EQ(output, std::string(1000000, '\0'));
}

TEST(RunCommand, MissingProgramPrintsTheExecvpLine) {
  std::vector<std::string> words{"sw-no-such-program-here", "-x"};
  auto argv = argv_of(words);
  std::string output;
  stderr_capture_t err;
  EXPECT_FALSE(fw_run_command(argv, output));
  EXPECT_EQ(output, "");
  // The child's exec failure goes to stderr as "Error: execvp: ", the strerror text, ": " and the
  // program name. Nothing reaches the output.
  EXPECT_EQ(err.text(), std::string("Error: execvp: ") + std::strerror(ENOENT) + ": sw-no-such-program-here\n");
}

// Descriptor 50 is a copy held only by the test process. The child's shell finding it closed shows
// the command starts without the parent's open descriptors.
TEST(RunCommand, ChildHoldsNoneOfOurDescriptors) {
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 50), 50);
  std::vector<std::string> words{"sh", "-c", "if [ -e /proc/self/fd/50 ]; then echo open; else echo closed; fi"};
  auto argv = argv_of(words);
  std::string output;
  EXPECT_TRUE(fw_run_command(argv, output));
  EXPECT_EQ(output, "closed\n");
  ::close(50);
  ::close(fd);
}

TEST(RunCommand, WaitSurvivesInterruptions) {
  const int before = alarms.load();
  std::vector<std::string> words{"sh", "-c", "exec 1>&-; sleep 0.2; exit 0"};
  auto argv = argv_of(words);
  std::string output;
  bool ok;
  {
    alarm_storm_t storm;
    ok = fw_run_command(argv, output);
  }
  EXPECT_TRUE(ok);
  EXPECT_GT(alarms.load(), before);
}

}  // namespace
