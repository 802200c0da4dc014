// The run as a whole under stress: stalled, trickling and flooding servers
// bounded by the network time-out and the body limits, framing that never ends,
// peers whose bytes carry no message, interim replies, a slow but live TLS
// link, a header that pauses after whole fields, a header of whole fields that
// never ends, small records ahead of full-size ones on a slow or bursty TLS link,
// framing read with a header's end, and SIGTERM in the index phase and in the
// file phase.
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/lzma_pack.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/test_ca.hpp"

namespace fs = boost::filesystem;

namespace {

// At least size bytes of comma-separated numbers.
std::string numbered_content(std::size_t size) {
  std::string content;
  for (int i = 0; content.size() < size; ++i) content += std::to_string(i * 7919 % 100003) + ",";
  return content;
}

class Run : public e2e_test_t {
 protected:
  // Runs a zone whose first server fails its index fetch for want of progress and
  // whose next server, next_base, is good: the run must end by itself with the
  // mirror complete.
  void expect_time_out_then_fallback(const std::vector<std::string>& args, const std::string& next_base,
                                     const std::vector<zone_file_t>& files, const std::string& index) {
    child_process_t child(command(args));
    const auto r = child.wait(std::chrono::seconds(90));
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "Warning: Zone custom: LST download failed with error: Network operation timed out"))
        << r.err;
    EXPECT_TRUE(has_line(r.err, "Info: Zone custom: Started download LST from " + next_base + "/version2.lst.lzma"));
    EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
  }
};

TEST_F(Run, StalledResponseCostsOneTimeOutThenFallsBack) {
  const std::vector<zone_file_t> files = {{"a.dat", "a", false}};
  const std::string index = publish_zone(www + "/z", files);
  fault_server_t stalled({{fault::read_request(), fault::stall()}});
  const auto r = run(
      {"--use-https", "Never", "--network-timeout", "10", "--zsl", zsl_file("z.zsl", {stalled.url(), served("z")})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "Warning: Zone custom: LST download failed with error: Network operation timed out"));
  EXPECT_TRUE(has_line(r.err, "Info: Zone custom: Started download LST from " + served("z") + "/version2.lst.lzma"));
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
}

// A chunked index that arrives a byte a second never ends by itself: the time-out
// ends it for lack of progress and the zone falls back to its next server.
TEST_F(Run, TricklingIndexServerCostsOneTimeOutThenFallsBack) {
  const std::vector<zone_file_t> files = {{"a.dat", "a", false}};
  const std::string index = publish_zone(www + "/z", files);
  std::string endless;
  for (int i = 0; i < 1000; ++i) endless += "1\r\nx\r\n";
  fault_server_t trickling(
      {{fault::read_request(), fault::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
        fault::trickle(endless, 1000)}});
  expect_time_out_then_fallback(
      {"--use-https", "Never", "--network-timeout", "10", "--zsl", zsl_file("z.zsl", {trickling.url(), served("z")})},
      served("z"), files, index);
}

// An index body that never ends is cut off at the index size limit, long before
// it could take the machine's memory, and the next server is asked.
TEST_F(Run, EndlessIndexBodyIsCutOffAndTheZoneFallsBack) {
  const std::vector<zone_file_t> files = {{"a.dat", "a", false}};
  const std::string index = publish_zone(www + "/z", files);
  const std::size_t chunk = 32 * 1024, chunks = 32 * 1024;  // 1 GiB offered
  fault_server_t flooding({{fault::read_request(), fault::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
                            fault::flood("8000\r\n" + std::string(chunk, 'f') + "\r\n", chunks)}});
  const auto r = run(
      {"--use-https", "Never", "--network-timeout", "10", "--zsl", zsl_file("z.zsl", {flooding.url(), served("z")})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err,
                       "Warning: Zone custom: LST download failed with error: body limit exceeded: an index may "
                       "not be longer than 33554432 bytes"));
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
  // The limit is 32 MiB; the peer offered 1 GiB.
  EXPECT_LT(r.peak_kib, 256 * 1024) << "peak resident set in KiB";
}

// A chunk-size line that never ends offers no body byte for the body limit to
// count: the read buffer's bound ends the fetch, and the next server is asked.
TEST_F(Run, EndlessChunkSizeLineIsCutOffAndTheZoneFallsBack) {
  const std::vector<zone_file_t> files = {{"a.dat", "a", false}};
  const std::string index = publish_zone(www + "/z", files);
  fault_server_t flooding(
      {{fault::read_request(), fault::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x="),
        fault::flood(std::string(32 * 1024, 'a'), 32 * 1024)}});  // 1 GiB offered
  const auto r = run(
      {"--use-https", "Never", "--network-timeout", "10", "--zsl", zsl_file("z.zsl", {flooding.url(), served("z")})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "Warning: Zone custom: LST download failed with error: buffer overflow")) << r.err;
  EXPECT_TRUE(has_line(r.err, "Info: Zone custom: Started download LST from " + served("z") + "/version2.lst.lzma"));
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
  // A normal run peaks near 12 MiB, or near 70 MiB with the sanitizers.
  EXPECT_LT(r.peak_kib, 128 * 1024) << "peak resident set in KiB";
}

// Framing is no message: one-byte chunks, each behind 1,100 bytes of chunk
// extension every 4 s, keep the socket busy but bring next to no body.
TEST_F(Run, ChunkExtensionsWithoutBodyEndTheFetchAndTheZoneFallsBack) {
  const std::vector<zone_file_t> files = {{"a.dat", "a", false}};
  const std::string index = publish_zone(www + "/z", files);
  fault_script_t padded{fault::read_request(), fault::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")};
  for (int i = 0; i < 60; ++i) {
    padded.push_back(fault::send("1;x=" + std::string(1100, 'e') + "\r\nz\r\n"));
    padded.push_back(fault::pause(4000));
  }
  fault_server_t server({padded});
  expect_time_out_then_fallback(
      {"--use-https", "Never", "--network-timeout", "10", "--zsl", zsl_file("z.zsl", {server.url(), served("z")})},
      served("z"), files, index);
}

// TLS records that carry no application data are no message either: a TLS 1.3
// server that sends the reply header and then only key updates.
TEST_F(Run, TlsKeyUpdatesWithoutDataEndTheFetchAndTheZoneFallsBack) {
  const test_ca_t& ca = shared_test_ca();
  nginx_t tls(nginx_options_t{www, ca.localhost.cert, ca.localhost.key, ""});
  const std::vector<zone_file_t> files = {{"a.dat", "a", false}};
  const std::string index = publish_zone(www + "/z", files);
  // About 270 bytes a second, for far longer than the run may take.
  fault_server_t server(
      {{fault::tls_accept(ca.localhost.cert, ca.localhost.key), fault::read_request(),
        fault::send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"), fault::key_updates(100, 3000)}});
  const std::string good = tls.url("localhost") + "/z";
  expect_time_out_then_fallback({"--use-https", "Always", "--cert-path", ca.ca_file, "--network-timeout", "10", "--zsl",
                                 zsl_file("z.zsl", {server.url("https", "localhost"), good})},
                                good, files, index);
}

// Interim replies ahead of the answer, for the index and for a packed and a plain
// file, plain and over TLS: the mirror completes.
TEST_F(Run, InterimRepliesAheadOfTheAnswerAreSkipped) {
  const test_ca_t& ca = shared_test_ca();
  const std::string hundred = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string early_hints = "HTTP/1.1 103 Early Hints\r\nLink: </a.dat>; rel=preload\r\n\r\n";
  struct {
    const char* name;
    std::string interim;
    bool packed;
    bool tls;
  } rows[] = {
      {"100, plain file", hundred, false, false},
      {"103, packed file", early_hints, true, false},
      {"100 and 103 over TLS, packed file", hundred + early_hints, true, true},
      {"100 and 103 over TLS, plain file", hundred + early_hints, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(mirror);
    const zone_file_t file{"a.dat", "content of a, " + std::string(row.name), row.packed};
    const std::string transfer = row.packed ? lzma_pack(file.content) : file.content;
    const std::string index = signed_lst({lst_entry_line(file, row.packed ? transfer : "")});
    auto script = [&](const std::string& body) {
      fault_script_t steps{fault::read_request(), fault::send(row.interim + fault::response(200, body))};
      if (row.tls) steps.insert(steps.begin(), fault::tls_accept(ca.localhost.cert, ca.localhost.key));
      return steps;
    };
    fault_server_t server({script(lzma_pack(index)), script(transfer)});
    const auto r = run({"--use-https", row.tls ? "Always" : "Never", "--cert-path", ca.ca_file, "--zsl",
                        zsl_file("z.zsl", {server.url(row.tls ? "https" : "http", "localhost")})});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "Info: a.dat: Ok (1/1)")) << r.err;
    EXPECT_EQ(tree_of(mirror), expected_tree({file}, index));
  }
}

// A file body longer than the index lists is cut off at the listed size: the
// disk never holds more of it, even while the peer keeps the connection open.
TEST_F(Run, LongerFileBodyNeverExceedsTheListedSizeOnDisk) {
  const zone_file_t file{"long.dat", std::string(1000, 'l'), false};
  const std::string index = signed_lst({lst_entry_line(file, "")});
  fault_server_t server({{fault::read_request(), fault::send(fault::response(200, lzma_pack(index))), fault::close()},
                         {fault::read_request(), fault::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
                          fault::flood("400\r\n" + std::string(1024, 'l') + "\r\n", 2048), fault::stall()}});
  child_process_t child(
      command({"--use-https", "Never", "--network-timeout", "10", "--zsl", zsl_file("z.zsl", {server.url()})}));
  // Watch the transfer file while the run lasts.
  const std::string path = mirror + "/long.dat";
  long largest = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::kill(child.pid(), 0) == 0 && !child.wait_for_err("Download of zone", std::chrono::milliseconds(1)) &&
         std::chrono::steady_clock::now() < deadline) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > largest) largest = st.st_size;
  }
  const auto r = child.wait(std::chrono::seconds(30));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LE(largest, 1000);
  EXPECT_TRUE(has_line(r.err, "Error: Zone custom: Error while processing regular file: " + mirror +
                                  "/long.dat: size mismatch:  expected 1000, got more"))
      << r.err;
  EXPECT_EQ(tree_of(mirror), (std::map<std::string, std::string>{{"version2.lst", index}}));
}

// Through a link of a steady 1,500 bytes/s a 16 KiB TLS record takes longer than
// the shortest time-out to arrive whole; its bytes still show progress.
TEST_F(Run, SlowTlsLinkDeliversTheZone) {
  const test_ca_t& ca = shared_test_ca();
  nginx_t tls(nginx_options_t{www, ca.localhost.cert, ca.localhost.key, ""});
  const std::string content = numbered_content(40000);
  const std::vector<zone_file_t> files = {{"slow.dat", content, false}};
  const std::string index = publish_zone(www + "/z", files);
  slow_relay_t link(tls.port(), 1500);
  const auto r = run({"--use-https", "Always", "--cert-path", ca.ca_file, "--network-timeout", "10", "--zsl",
                      zsl_file("z.zsl", {"https://localhost:" + std::to_string(link.port()) + "/z"})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "Info: slow.dat: Ok (1/1)")) << r.err;
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
}

// A file whose reply sends its status line and 3 KiB of whole header fields at once,
// then its last field and the body after more than one time-out: 3 KiB in the first
// period and the rest in the second keep to the rule, so the file is mirrored.
TEST_F(Run, HeaderFieldsCountFromTheMomentTheyArrive) {
  const zone_file_t file{"a.dat", std::string(6000, 'a'), false};
  const std::string index = signed_lst({lst_entry_line(file, "")});
  std::string fields;
  for (int i = 0; i < 30; ++i) fields += "X-" + std::to_string(10 + i) + ": " + std::string(96, 'w') + "\r\n";
  fault_server_t server({{fault::read_request(), fault::send(fault::response(200, lzma_pack(index)))},
                         {fault::read_request(), fault::send("HTTP/1.1 200 OK\r\n" + fields), fault::pause(10500),
                          fault::send("Content-Length: 6000\r\n\r\n" + file.content)}});
  const auto r = run({"--use-https", "Never", "--network-timeout", "10", "--zsl", zsl_file("z.zsl", {server.url()})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "Info: a.dat: Ok (1/1)")) << r.err;
  EXPECT_EQ(tree_of(mirror), expected_tree({file}, index));
}

// A row of a test whose rows run side by side: its server, the link to it if any,
// its own mirror and the run.
struct side_by_side_run_t {
  std::unique_ptr<fault_server_t> server;
  std::unique_ptr<slow_relay_t> link;
  std::string path;
  std::unique_ptr<child_process_t> child;
};

// How a fault server serves a zone: directly, over TLS, or as a proxy that opens
// CONNECT tunnels.
struct header_case_t {
  const char* name;
  bool tls;
  bool tunnel;
};

// A zone of two files with the same content, so that whichever file connection
// meets the endless reply, every other one can serve the file.
const std::string twin_content = "the same content in both files";
const std::vector<zone_file_t> twin_files = {{"a.dat", twin_content, false}, {"b.dat", twin_content, false}};

std::string twin_index() { return signed_lst({lst_entry_line(twin_files[0], ""), lst_entry_line(twin_files[1], "")}); }

// How many of the twin files failed at the header limit.
std::size_t twins_at_header_limit(const std::string& err) {
  std::size_t failed = 0;
  for (const auto& file : twin_files)
    failed +=
        count_lines(err, "Warning: Zone custom: " + file.name + " download failed with error: header limit exceeded");
  return failed;
}

// The scripts of the twin zone: the index, then the endless reply for the first
// file connection, then the file for every other connection.
std::vector<fault_script_t> endless_header_scripts(const header_case_t& c, const std::string& index,
                                                   const fault_script_t& endless) {
  const test_ca_t& ca = shared_test_ca();
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  auto serve = [&](const std::string& reply) {
    fault_script_t steps;
    if (c.tunnel) steps = {fault::read_request(), fault::send(established)};
    if (c.tls) steps.push_back(fault::tls_accept(ca.localhost.cert, ca.localhost.key));
    steps.push_back(fault::read_request());
    steps.push_back(fault::send(reply));
    return steps;
  };
  // Through a proxy the reply to CONNECT itself is the endless one.
  fault_script_t bad{fault::read_request()};
  if (c.tls && !c.tunnel) bad.insert(bad.begin(), fault::tls_accept(ca.localhost.cert, ca.localhost.key));
  bad.insert(bad.end(), endless.begin(), endless.end());
  return {serve(fault::response(200, lzma_pack(index))), bad, serve(fault::response(200, twin_content))};
}

// Whole header fields, each write ending one byte into the next field's name, so
// that the parser takes every field at once and keeps a single byte: count pieces
// of about `piece` bytes, milliseconds apart, after the status line.
fault_script_t whole_fields_with_lookahead(const std::string& status_line, std::size_t piece, std::size_t count,
                                           int milliseconds) {
  const std::string field_rest = "-F: ";
  const std::string one = field_rest + std::string(piece - field_rest.size() - 3, 'w') + "\r\nX";
  return {fault::send(status_line + "\r\nX"), fault::flood(one, count, milliseconds)};
}

std::vector<std::string> endless_header_args(const header_case_t& c, const fault_server_t& server,
                                             const std::string& zsl) {
  const test_ca_t& ca = shared_test_ca();
  std::vector<std::string> args{"--use-https", c.tls ? "Always" : "Never", "--cert-path", ca.ca_file};
  if (c.tunnel) {
    args.insert(args.end(), {"--proxy", "127.0.0.1:" + std::to_string(server.port())});
  }
  args.insert(args.end(), {"--zsl", zsl});
  return args;
}

std::string endless_header_base(const header_case_t& c, const fault_server_t& server) {
  return c.tunnel ? "https://localhost:443/z" : server.url(c.tls ? "https" : "http", "localhost") + "/z";
}

const header_case_t endless_header_cases[] = {
    {"direct", false, false},
    {"over TLS", true, false},
    {"as the reply to CONNECT", true, true},
};

// A header that never ends, written as whole fields as fast as the client reads:
// the file fails at the header limit, its connection closed, memory bounded, and
// the other file is mirrored.
TEST_F(Run, EndlessHeaderOfWholeFieldsFailsAtTheHeaderLimit) {
  const std::string index = twin_index();
  for (const auto& c : endless_header_cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mirror);
    // About 1 GiB offered, a KiB a millisecond.
    const auto endless = whole_fields_with_lookahead(
        c.tunnel ? "HTTP/1.1 200 Connection established" : "HTTP/1.1 200 OK", 1024, 1024 * 1024, 1);
    fault_server_t server(endless_header_scripts(c, index, endless));
    child_process_t child(command(endless_header_args(c, server, zsl_file("z.zsl", {endless_header_base(c, server)}))));
    const auto r = child.wait(std::chrono::seconds(60));
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(twins_at_header_limit(r.err), 1u) << r.err;
    if (twins_at_header_limit(r.err) != 1) continue;
    const bool a_failed =
        has_line(r.err, "Warning: Zone custom: a.dat download failed with error: header limit exceeded");
    const zone_file_t& good = a_failed ? twin_files[1] : twin_files[0];
    EXPECT_NE(r.err.find("Info: " + good.name + ": Ok ("), std::string::npos) << r.err;
    EXPECT_EQ(tree_of(mirror), expected_tree({good}, index));
    // A normal run peaks near 12 MiB, or near 70 MiB with the sanitizers.
    EXPECT_LT(r.peak_kib, 128 * 1024) << "peak resident set in KiB";
  }
}

// The same header at just over 1.5 KiB per time-out keeps to the progress rule,
// yet it ends when it passes the header limit, after about 50 s, not never.
TEST_F(Run, SlowEndlessHeaderOfWholeFieldsEndsAtTheHeaderLimit) {
  const std::string index = twin_index();
  // The rows run side by side, each with its own mirror.
  std::vector<side_by_side_run_t> runs;
  for (const auto& c : endless_header_cases) {
    const auto endless = whole_fields_with_lookahead(
        c.tunnel ? "HTTP/1.1 200 Connection established" : "HTTP/1.1 200 OK", 1536, 100, 9000);
    side_by_side_run_t running;
    running.server = std::make_unique<fault_server_t>(endless_header_scripts(c, index, endless));
    running.path = root + "/mirror-" + std::to_string(runs.size());
    auto argv = endless_header_args(
        c, *running.server,
        zsl_file("z" + std::to_string(runs.size()) + ".zsl", {endless_header_base(c, *running.server)}));
    argv.insert(argv.begin(), {STILLWICK_EXE, "--path", running.path, "--network-timeout", "10"});
    running.child = std::make_unique<child_process_t>(argv);
    runs.push_back(std::move(running));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(endless_header_cases[i].name);
    const auto r = runs[i].child->wait(std::chrono::seconds(120));
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(twins_at_header_limit(r.err), 1u) << r.err;
    EXPECT_EQ(tree_of(runs[i].path).size(), 2u) << r.err;
  }
}

// A reply written as records of its own, each in one write: a status line or an
// interim reply in a small record ahead of full-size records, or the whole reply.
struct record_case_t {
  const char* name;
  std::vector<std::string> records;
};

std::vector<record_case_t> small_record_cases(const std::string& content) {
  const std::string rest = "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
  return {
      {"status line on its own", {"HTTP/1.1 200 OK\r\n", rest}},
      {"103 on its own",
       {"HTTP/1.1 103 Early Hints\r\nLink: </slow.dat>; rel=preload\r\n\r\n", "HTTP/1.1 200 OK\r\n" + rest}},
      {"100 on its own", {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\n" + rest}},
  };
}

// The scripts of a TLS server that serves the index, then the file as c's records.
std::vector<fault_script_t> small_record_scripts(const record_case_t& c, const std::string& index) {
  const test_ca_t& ca = shared_test_ca();
  fault_script_t reply{fault::tls_accept(ca.localhost.cert, ca.localhost.key), fault::read_request()};
  for (const auto& record : c.records) reply.push_back(fault::send(record));
  return {{fault::tls_accept(ca.localhost.cert, ca.localhost.key), fault::read_request(),
           fault::send(fault::response(200, lzma_pack(index)))},
          reply};
}

// Over a TLS link of a steady 1,500 bytes/s, a reply whose status line, or whose
// interim reply, comes in a small record of its own ahead of full-size records:
// the record on its way counts as it does for a body, and the file is mirrored.
TEST_F(Run, SmallRecordAheadOfFullSizeRecordsOnASlowTlsLink) {
  const test_ca_t& ca = shared_test_ca();
  const zone_file_t file{"slow.dat", numbered_content(40000), false};
  const std::string index = signed_lst({lst_entry_line(file, "")});
  for (const auto& c : small_record_cases(file.content)) {
    SCOPED_TRACE(c.name);
    fs::remove_all(mirror);
    fault_server_t server(small_record_scripts(c, index));
    slow_relay_t link(server.port(), 1500);
    const auto r = run({"--use-https", "Always", "--cert-path", ca.ca_file, "--network-timeout", "10", "--zsl",
                        zsl_file("z.zsl", {"https://localhost:" + std::to_string(link.port()) + "/z"})});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "Info: slow.dat: Ok (1/1)")) << r.err;
    EXPECT_EQ(tree_of(mirror), expected_tree({file}, index));
  }
}

// The same replies through a token-bucket link that passes 12 KiB bursts 10.5 s
// apart, about 11 times the progress floor: the small record and the first part of
// the next one arrive in one burst, and that part counts as message up to one
// record although the record that grew the message came in the same read. The
// rows run side by side, each with its own mirror.
TEST_F(Run, SmallRecordAheadOfFullSizeRecordsOnABurstyTlsLink) {
  const test_ca_t& ca = shared_test_ca();
  const zone_file_t file{"slow.dat", numbered_content(40000), false};
  const std::string index = signed_lst({lst_entry_line(file, "")});
  auto cases = small_record_cases(file.content);
  // The same reply in one piece shows what the link alone allows.
  cases.insert(cases.begin(), {"in one piece", {cases[0].records[0] + cases[0].records[1]}});
  std::vector<side_by_side_run_t> runs;
  for (const auto& c : cases) {
    side_by_side_run_t running;
    running.server = std::make_unique<fault_server_t>(small_record_scripts(c, index));
    running.link = std::make_unique<slow_relay_t>(running.server->port(), 12 * 1024, 10500);
    running.path = root + "/mirror-" + std::to_string(runs.size());
    const std::string zsl = zsl_file("z" + std::to_string(runs.size()) + ".zsl",
                                     {"https://localhost:" + std::to_string(running.link->port()) + "/z"});
    running.child = std::make_unique<child_process_t>(
        std::vector<std::string>{STILLWICK_EXE, "--path", running.path, "--use-https", "Always", "--cert-path",
                                 ca.ca_file, "--network-timeout", "10", "--zsl", zsl});
    runs.push_back(std::move(running));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto r = runs[i].child->wait(std::chrono::seconds(120));
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "Info: slow.dat: Ok (1/1)")) << r.err;
    EXPECT_EQ(tree_of(runs[i].path), expected_tree({file}, index));
  }
}

// A chunked reply whose header ends in the same write as a chunk behind 64,000
// bytes of extension, then one-byte chunks behind 1,100 bytes of extension every
// 4 s: the framing read with the header's end is no message, so the file fails at
// the first time-out, directly and over TLS, long before its body would end (13
// bytes of the 100 listed, after 44 s).
TEST_F(Run, FramingReadWithTheHeadersEndIsNoMessage) {
  const test_ca_t& ca = shared_test_ca();
  const zone_file_t file{"a.dat", std::string(100, 'z'), false};
  const std::string index = signed_lst({lst_entry_line(file, "")});
  const std::string header = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "direct");
    fs::remove_all(mirror);
    auto serve = [&](fault_script_t steps) {
      steps.insert(steps.begin(), fault::read_request());
      if (tls) steps.insert(steps.begin(), fault::tls_accept(ca.localhost.cert, ca.localhost.key));
      return steps;
    };
    fault_server_t server(
        {serve({fault::send(fault::response(200, lzma_pack(index)))}),
         serve({fault::send(header + "1;x=" + std::string(64000, 'e') + "\r\nz\r\n"),
                fault::flood("1;x=" + std::string(1100, 'e') + "\r\nz\r\n", 12, 4000), fault::send("0\r\n\r\n")})});
    const auto r = run({"--use-https", tls ? "Always" : "Never", "--cert-path", ca.ca_file, "--network-timeout", "10",
                        "--zsl", zsl_file("z.zsl", {server.url(tls ? "https" : "http", "localhost") + "/z"})});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has_line(r.err, "Warning: Zone custom: a.dat download failed with error: Network operation timed out"))
        << r.err;
    EXPECT_EQ(tree_of(mirror), (std::map<std::string, std::string>{{"version2.lst", index}}));
  }
}

TEST_F(Run, StalledTlsHandshakeEndsTheRun) {
  fault_server_t stalled({{fault::stall()}});
  const auto r = run({"--network-timeout", "10", "--zsl", zsl_file("z.zsl", {stalled.url()})});
  EXPECT_EQ(r.status, 97) << r.err;
  EXPECT_TRUE(
      has_line(r.err, "Info: Zone custom: Started download LST from " + stalled.url("https") + "/version2.lst.lzma"));
  EXPECT_TRUE(has_line(r.err, "Error: IO: Network operation timed out"));
  EXPECT_EQ(r.err.find("Download of zone"), std::string::npos);
}

TEST_F(Run, SignalInTheIndexPhaseCancelsTheZone) {
  // SIGINT and SIGTERM are handled alike.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    fs::remove_all(mirror);
    fault_server_t stalled({{fault::read_request(), fault::stall()}});
    child_process_t child(command({"--use-https", "Never", "--zsl", zsl_file("z.zsl", {stalled.url()})}));
    ASSERT_TRUE(child.wait_for_err("Started download LST from", std::chrono::seconds(20))) << child.err();
    child.kill(signal);
    const auto r = child.wait(std::chrono::seconds(30));
    EXPECT_EQ(r.status, 125) << r.err;
    EXPECT_EQ(count_lines(r.err, "Info: Caught signal, stopping..."), 1u);
    EXPECT_TRUE(has_line(r.err, "Info: Download of zone custom was cancelled by user"));
    EXPECT_NE(r.err.find("Info: Zone: custom\n\n\n"), std::string::npos);
    EXPECT_EQ(r.err.find("All zones downloaded"), std::string::npos);
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_directory(mirror));
    EXPECT_TRUE(tree_of(mirror).empty());
  }
}

TEST_F(Run, SigtermInTheFilePhaseReportsQueuedFilesAndKeepsTheirCopies) {
  std::vector<std::string> lines;
  std::vector<zone_file_t> files;
  for (int i = 0; i < 15; ++i) {
    files.push_back(
        {"f" + std::string(i < 10 ? "0" : "") + std::to_string(i), "content " + std::to_string(i), i % 2 == 1});
    lines.push_back(lst_entry_line(files.back(), files.back().packed ? lzma_pack(files.back().content) : ""));
  }
  const std::string index = signed_lst(lines);
  // The index arrives; every file transfer then hangs until the stop.
  fault_server_t server({{fault::read_request(), fault::send(fault::response(200, lzma_pack(index)))},
                         {fault::read_request(), fault::stall()}});
  fs::create_directories(mirror);
  write_text_file(mirror + "/f12", "an older copy");

  child_process_t child(command({"--use-https", "Never", "--zsl", zsl_file("z.zsl", {server.url()})}));
  ASSERT_TRUE(child.wait_for_err("Started download of f09\n", std::chrono::seconds(20))) << child.err();
  child.kill(SIGTERM);
  child.kill(SIGTERM);  // absorbed: the stop cannot be interrupted
  const auto r = child.wait(std::chrono::seconds(30));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_lines(r.err, "Info: Caught signal, stopping..."), 1u);
  for (int i = 10; i < 15; ++i)
    EXPECT_NE(r.err.find("Info: f" + std::to_string(i) + ": Operation canceled(" + std::to_string(i - 9) + "/15)"),
              std::string::npos)
        << r.err;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.err.find("Info: f0" + std::to_string(i) + ":"), std::string::npos);
  EXPECT_TRUE(has_line(r.err, "Info: Download of zone custom finished"));
  EXPECT_NE(r.err.find("Info: All zones downloaded\n\nZone: custom\nFailed files:\nf10 (Operation canceled), "
                       "f11 (Operation canceled), f12 (Operation canceled), f13 (Operation canceled), "
                       "f14 (Operation canceled)\n"),
            std::string::npos)
      << r.err;

  // Queued files keep their copies; transfers cut short stay as the fetcher left them.
  const auto tree = tree_of(mirror);
  EXPECT_EQ(tree.at("version2.lst"), index);
  EXPECT_EQ(tree.at("f12"), "an older copy");
  for (int i = 0; i < 10; ++i) {
    const std::string transfer = "f0" + std::to_string(i) + (i % 2 == 1 ? ".lzma" : "");
    EXPECT_EQ(tree.count(transfer), 1u) << transfer;
  }
  EXPECT_EQ(tree.size(), 12u);
}

}  // namespace
