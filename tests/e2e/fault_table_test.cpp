// One zone end to end under each fault the field produces, running the real
// stillwick executable: for every row the exit status, the log lines that name
// the fault, what the mirror holds afterwards, and that nothing outside the
// mirror changed. The mirror starts from an earlier good run, so every row also
// shows that files the new index keeps are never lost.
#include <sys/mount.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/lzma_pack.hpp"

namespace fs = boost::filesystem;

namespace {

enum class fault_t {
  refused,
  closed_mid_body,
  reset_mid_body,
  stall,
  trickle,
  endless_trailers,
  redirect_loop,
  redirect_with_tab,
  server_error,
  longer_body,
  shorter_body,
  wrong_digest,
  bad_lzma,
  read_only_dir,
  disk_full,
  sigterm_twice,
};

// What the mirror holds after the run.
enum class disk_t {
  untouched,  // exactly the earlier run's mirror
  updated,    // the new index and the files it kept; the failed file (and its ".lzma" transfer) gone
  stopped,    // the new index, kept files, queued files with their older copies
};

struct row_t {
  const char* name;
  fault_t fault;
  int status;
  std::vector<std::string> lines;  // whole log lines, each must appear
  disk_t disk;
};

const std::string new_victim = "victim, new content";

// A tmpfs mounted over a directory for one test; unmounted on every path.
class tmpfs_t {
 public:
  // False (errno kept) when this environment does not allow mounting.
  bool mount(const std::string& dir, const std::string& options) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    dir_ = dir;
    return true;
  }
  bool remount_read_only() { return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
  ~tmpfs_t() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  std::string dir_;
};

class FaultTable : public e2e_test_t {
 protected:
  void SetUp() override {
    e2e_test_t::SetUp();
    for (int i = 1; i <= 3; ++i)
      kept.push_back({"good" + std::to_string(i) + ".dat", "good " + std::to_string(i), false});
    fs::create_directories(root + "/outside");
    write_text_file(root + "/outside/canary.txt", "not the mirror's");
    // Faults that nginx produces on demand, one zone directory each.
    web_faults = std::make_unique<nginx_t>(
        nginx_options_t{www, "", "",
                        "    location = /loop/victim.dat { absolute_redirect off; return 302 /loop/victim.dat; }\n"
                        "    location = /error/victim.dat { return 503; }\n"});
  }
  void TearDown() override {
    web_faults.reset();
    e2e_test_t::TearDown();
  }

  std::vector<std::string> kept_lines() const {
    std::vector<std::string> lines;
    for (const auto& file : kept) lines.push_back(lst_entry_line(file, ""));
    return lines;
  }

  // The mirror as an earlier good run left it: an older index that also listed
  // old.dat and an older victim.dat (or v00...v14), and the files it kept.
  void fill_mirror(const std::vector<std::string>& victims) {
    fs::create_directories(mirror);
    std::vector<std::string> lines;
    std::vector<zone_file_t> old_files = kept;
    old_files.push_back({"old.dat", "listed only by the old index", false});
    for (const auto& name : victims) old_files.push_back({name, "older copy of " + name, false});
    for (const auto& file : old_files) {
      lines.push_back(lst_entry_line(file, ""));
      write_text_file(mirror + "/" + file.name, file.content);
    }
    old_index = signed_lst(lines);
    write_text_file(mirror + "/version2.lst", old_index);
    before = tree_of(mirror);
  }

  // Everything below the temporary root except the mirror.
  std::map<std::string, std::string> outside_mirror() const {
    auto tree = tree_of(root);
    for (auto it = tree.begin(); it != tree.end();)
      it = it->first.compare(0, 7, "mirror/") == 0 ? tree.erase(it) : std::next(it);
    return tree;
  }

  std::vector<zone_file_t> kept;
  std::string old_index;
  std::map<std::string, std::string> before;
  std::unique_ptr<nginx_t> web_faults;
};

TEST_F(FaultTable, EachFaultEndsAsDesigned) {
  const zone_file_t victim{"victim.dat", new_victim, false};
  const std::string victim_line = lst_entry_line(victim, "");
  const std::string victim_hex = hex_of(sha256_bytes(new_victim));
  const std::string tampered = "victim, NEW content";
  const std::string garbage_lzma = "this is not an lzma stream at all";
  const zone_file_t packed_victim{"victim.dat", new_victim, true};
  const std::string warn = "Warning: Zone custom: victim.dat download failed with error: ";
  const std::string finished = "Info: Download of zone custom finished";

  const std::vector<row_t> rows = {
      {"connection refused",
       fault_t::refused,
       94,
       {"Warning: Zone custom: LST download failed with error: Connection refused",
        "Info: Download of zone custom failed. Reason: No update servers available"},
       disk_t::untouched},
      {"connection closed mid-body",
       fault_t::closed_mid_body,
       0,
       {warn + "partial message", "Info: victim.dat: partial message(4/4)", finished},
       disk_t::updated},
      {"connection reset mid-body",
       fault_t::reset_mid_body,
       0,
       {warn + "Connection reset by peer", "Info: victim.dat: Connection reset by peer(4/4)", finished},
       disk_t::updated},
      {"stalled body, shortest time-out",
       fault_t::stall,
       0,
       {warn + "Network operation timed out", "Info: victim.dat: Network operation timed out(4/4)", finished},
       disk_t::updated},
      // Whole but too slow: less than 1 KiB per time-out.
      {"trickled body, shortest time-out",
       fault_t::trickle,
       0,
       {warn + "Network operation timed out", "Info: victim.dat: Network operation timed out(4/4)", finished},
       disk_t::updated},
      // No body byte is in the trailers, so no body limit counts them; the read buffer's bound ends them.
      {"trailers without end",
       fault_t::endless_trailers,
       0,
       {warn + "buffer overflow", "Info: victim.dat: buffer overflow(4/4)", finished},
       disk_t::updated},
      {"redirect loop", fault_t::redirect_loop, 0, {warn + "Element not found", finished}, disk_t::updated},
      {"redirect with a tab",
       fault_t::redirect_with_tab,
       0,
       {warn + "Protocol violation", "Info: victim.dat: Protocol violation(4/4)", finished},
       disk_t::updated},
      {"server error",
       fault_t::server_error,
       0,
       {"Warning: Zone custom: victim.dat download failed with not successful status: Service Unavailable",
        "Info: victim.dat: Service Unavailable(4/4)", finished},
       disk_t::updated},
      {"body longer than listed",
       fault_t::longer_body,
       0,
       // Cut off at the listed size: the rest never reaches the disk.
       {"Error: Zone custom: Error while processing regular file: " + mirror +
            "/victim.dat: size mismatch:  expected " + std::to_string(new_victim.size()) + ", got more",
        finished},
       disk_t::updated},
      {"body shorter than listed",
       fault_t::shorter_body,
       0,
       {"Error: Zone custom: Error while processing regular file: " + mirror +
            "/victim.dat: size mismatch:  expected " + std::to_string(new_victim.size()) + ", got " +
            std::to_string(new_victim.size() - 4),
        finished},
       disk_t::updated},
      {"wrong digest",
       fault_t::wrong_digest,
       0,
       {"Error: Zone custom: Error while processing regular file: victim.dat: SHA256 sum mismatch:  expected " +
            victim_hex + ", got " + hex_of(sha256_bytes(tampered)),
        finished},
       disk_t::updated},
      {"unpackable lzma",
       fault_t::bad_lzma,
       0,
       {"Error: Zone custom: Error while processing lzma file: Invalid compressed file [mv.Error:92]", finished},
       disk_t::updated},
      {"read-only zone directory",
       fault_t::read_only_dir,
       28,
       {"Info: Download of zone custom failed. Reason: Read-only file system"},
       disk_t::untouched},
      {"full disk",
       fault_t::disk_full,
       0,
       {warn + "No space left on device", "Info: victim.dat: No space left on device(4/4)", finished},
       disk_t::updated},
      {"SIGTERM twice", fault_t::sigterm_twice, 0, {finished}, disk_t::stopped},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(mirror);
    fs::create_directories(mirror);
    tmpfs_t mount;
    if (row.fault == fault_t::read_only_dir || row.fault == fault_t::disk_full) {
      if (!mount.mount(mirror, row.fault == fault_t::disk_full ? "size=256k" : "size=1m")) {
        const int error = errno;
        if (error == EPERM || error == EACCES) {
          std::cout << "[  SKIPPED ] " << row.name << ": mounting a tmpfs is not permitted here ("
                    << std::strerror(error) << ")\n";
          continue;
        }
        FAIL() << "mount: " << std::strerror(error);
      }
    }
    std::vector<std::string> queued;
    if (row.fault == fault_t::sigterm_twice)
      for (int i = 0; i < 15; ++i) queued.push_back("v" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    fill_mirror(row.fault == fault_t::sigterm_twice ? queued : std::vector<std::string>{"victim.dat"});
    if (row.fault == fault_t::read_only_dir) {
      ASSERT_TRUE(mount.remount_read_only()) << std::strerror(errno);
    }

    std::vector<std::string> lines = kept_lines();
    std::unique_ptr<fault_server_t> server;
    std::string zone_url;
    std::vector<std::string> args{"--use-https", "Never"};
    std::string index;

    // Each row's zone: the files kept from before plus the one that meets the fault.
    auto publish_at = [&](const std::string& slug, const std::string& served_name, const std::string& content,
                          const std::string& line) {
      lines.push_back(line);
      index = publish_index(www + "/" + slug, lines, {true, true});
      if (!served_name.empty()) write_text_file(www + "/" + slug + "/" + served_name, content);
      zone_url = web_faults->url() + "/" + slug;
    };
    auto serve_from_fault_server = [&](fault_script_t file_script) {
      lines.push_back(victim_line);
      index = signed_lst(lines);
      server = std::make_unique<fault_server_t>(std::vector<fault_script_t>{
          {fault::read_request(), fault::send(fault::response(200, lzma_pack(index))), fault::close()},
          std::move(file_script)});
      zone_url = server->url();
    };

    switch (row.fault) {
      case fault_t::refused:
        zone_url = "http://127.0.0.1:" + std::to_string(dead_port());
        break;
      case fault_t::closed_mid_body:
        serve_from_fault_server({fault::read_request(),
                                 fault::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(new_victim.size()) +
                                             "\r\n\r\n" + new_victim.substr(0, 5)),
                                 fault::close()});
        break;
      case fault_t::reset_mid_body:
        // Give the body's first bytes time to be read before the reset discards them.
        serve_from_fault_server({fault::read_request(),
                                 fault::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(new_victim.size()) +
                                             "\r\n\r\n" + new_victim.substr(0, 5)),
                                 fault::pause(200), fault::reset()});
        break;
      case fault_t::stall:
        args.insert(args.end(), {"--network-timeout", "10"});
        serve_from_fault_server({fault::read_request(),
                                 fault::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(new_victim.size()) +
                                             "\r\n\r\n" + new_victim.substr(0, 5)),
                                 fault::stall()});
        break;
      case fault_t::trickle:
        // The whole body would arrive after about 11 s, a byte at a time.
        args.insert(args.end(), {"--network-timeout", "10"});
        serve_from_fault_server(
            {fault::read_request(),
             fault::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(new_victim.size()) + "\r\n\r\n"),
             fault::trickle(new_victim, 600)});
        break;
      case fault_t::endless_trailers: {
        args.insert(args.end(), {"--network-timeout", "10"});
        std::ostringstream size;
        size << std::hex << new_victim.size();
        // The whole body in one chunk, then a last chunk whose trailer block never ends.
        serve_from_fault_server({fault::read_request(),
                                 fault::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + size.str() +
                                             "\r\n" + new_victim + "\r\n0\r\n"),
                                 fault::flood("X-Trailer: " + std::string(1000, 't') + "\r\n", 256 * 1024)});
        break;
      }
      case fault_t::redirect_loop:
        publish_at("loop", "", "", victim_line);
        break;
      case fault_t::redirect_with_tab:
        serve_from_fault_server(
            {fault::read_request(), fault::send(fault::response(302, "", "Location: /victim.dat\tHTTP/1.0\r\n"))});
        break;
      case fault_t::server_error:
        publish_at("error", "", "", victim_line);
        break;
      case fault_t::longer_body:
        publish_at("longer", "victim.dat", new_victim + " extra", victim_line);
        break;
      case fault_t::shorter_body:
        publish_at("shorter", "victim.dat", new_victim.substr(0, new_victim.size() - 4), victim_line);
        break;
      case fault_t::wrong_digest:
        publish_at("digest", "victim.dat", tampered, victim_line);
        break;
      case fault_t::bad_lzma:
        // Size and digest of the transfer match the index; only unpacking fails.
        publish_at("lzma", "victim.dat.lzma", garbage_lzma, lst_entry_line(packed_victim, garbage_lzma));
        break;
      case fault_t::read_only_dir:
        publish_at("readonly", "victim.dat", new_victim, victim_line);
        break;
      case fault_t::disk_full: {
        // Larger than the whole file system: the body cannot be written.
        const zone_file_t big{"victim.dat", std::string(512 * 1024, 'b'), false};
        publish_at("full", "victim.dat", big.content, lst_entry_line(big, ""));
        break;
      }
      case fault_t::sigterm_twice: {
        for (const auto& name : queued) lines.push_back(lst_entry_line({name, "new " + name, false}, ""));
        index = signed_lst(lines);
        // The index arrives; every file transfer then hangs until the stop.
        server = std::make_unique<fault_server_t>(std::vector<fault_script_t>{
            {fault::read_request(), fault::send(fault::response(200, lzma_pack(index))), fault::close()},
            {fault::read_request(), fault::stall()}});
        zone_url = server->url();
        break;
      }
    }

    args.insert(args.end(), {"--zsl", zsl_file("zone.zsl", {zone_url})});
    const auto outside = outside_mirror();
    process_result_t r;
    if (row.fault == fault_t::sigterm_twice) {
      child_process_t child(command(args));
      ASSERT_TRUE(child.wait_for_err("Started download of v09\n", std::chrono::seconds(20))) << child.err();
      child.kill(SIGTERM);
      child.kill(SIGTERM);
      r = child.wait(std::chrono::seconds(30));
    } else {
      r = run(args);
    }

    EXPECT_EQ(r.status, row.status) << r.err;
    for (const auto& line : row.lines) EXPECT_TRUE(has_line(r.err, line)) << line << "\n--- log:\n" << r.err;
    EXPECT_EQ(outside_mirror(), outside) << "something outside the mirror changed";

    auto expected = before;
    switch (row.disk) {
      case disk_t::untouched:
        break;
      case disk_t::updated:
        expected = expected_tree(kept, index);
        break;
      case disk_t::stopped: {
        EXPECT_EQ(count_lines(r.err, "Info: Caught signal, stopping..."), 1u);
        expected = expected_tree(kept, index);
        auto tree = tree_of(mirror);
        // Transfers cut short by the stop are reported neither way; their files
        // are the fetcher's to leave as they are. Queued files keep their copies.
        for (int i = 0; i < 10; ++i) tree.erase(queued[i]);
        for (int i = 10; i < 15; ++i) {
          expected[queued[i]] = "older copy of " + queued[i];
          EXPECT_TRUE(has_line(r.err, "Info: " + queued[i] + ": Operation canceled(" + std::to_string(i - 6) + "/18)"))
              << r.err;
        }
        EXPECT_EQ(tree, expected);
        continue;
      }
    }
    EXPECT_EQ(tree_of(mirror), expected);
  }
}

}  // namespace

// Faults that need more than one row's set-up; each test names what it expects.

// The earlier index must survive a store that runs out of space: storing it in
// place would truncate the good copy first and leave a partial, unsigned index
// that every machine updating from the mirror would then fetch.
TEST_F(FaultTable, FullDiskWhileStoringTheIndexKeepsTheEarlierIndex) {
  tmpfs_t mount;
  fs::create_directories(mirror);
  if (!mount.mount(mirror, "size=64k")) {
    if (errno == EPERM || errno == EACCES) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    FAIL() << "mount: " << std::strerror(errno);
  }
  fill_mirror({"victim.dat"});
  // Fill what is left of the file system, so that only the pages the old index
  // gives back remain for the new one.
  {
    std::ofstream pad(mirror + "/pad", std::ios::binary);
    const std::string block(4096, 'p');
    while (pad.write(block.data(), block.size())) pad.flush();
  }
  before = tree_of(mirror);
  std::vector<std::string> lines = kept_lines();
  for (int i = 0; i < 400; ++i)
    lines.push_back(lst_entry_line({"extra" + std::to_string(1000 + i) + ".dat", "extra", false}, ""));
  publish_index(www + "/big", lines, {true, true});

  const auto r = run({"--use-https", "Never", "--zsl", zsl_file("zone.zsl", {served("big")})});
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "Info: Download of zone custom failed. Reason: No space left on device")) << r.err;
  auto after = tree_of(mirror);
  EXPECT_EQ(after["pad"].size(), before["pad"].size());
  after.erase("pad");
  before.erase("pad");
  EXPECT_EQ(after, before);
}

// A packed form whose digest matches the index but which unpacks to something
// else than the listed file must not be reported as a good file and must not
// stay in the mirror: the index lists the plain file's size and digest too.
TEST_F(FaultTable, PackedFormThatUnpacksToOtherContentFails) {
  fill_mirror({"victim.dat"});
  const zone_file_t listed{"victim.dat", new_victim, true};
  const std::string other = lzma_pack("other content entirely");
  std::vector<std::string> lines = kept_lines();
  lines.push_back(lst_entry_line(listed, other));
  const std::string index = publish_index(www + "/z", lines, {true, true});
  write_text_file(www + "/z/victim.dat.lzma", other);

  const auto r = run({"--use-https", "Never", "--zsl", zsl_file("zone.zsl", {served("z")})});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has_line(r.err, "Info: victim.dat: Ok (4/4)")) << r.err;
  EXPECT_EQ(tree_of(mirror), expected_tree(kept, index));
}
