// The whole tool against real servers: zones built and signed at test time,
// served by nginx on loopback, mirrored by the stillwick executable.
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/lzma_pack.hpp"
#include "tests/support/proxy.hpp"
#include "tests/support/test_ca.hpp"

namespace fs = boost::filesystem;

namespace {

// Gives four entries, two of them packed, with the tag woven into the content so each zone's
// copies differ. gamma.txt has empty content, which covers a zero-length file. "Beta.bin" starts
// with an upper-case letter so it sorts before the others byte-wise: 'B' is 0x42 and 'a' is 0x61.
std::vector<zone_file_t> sample_files(const std::string& tag) {
  return {
      {"alpha.dat", "alpha of " + tag + "\n", false},
      {"Beta.bin", std::string(20000, 'b') + tag, true},
      {"gamma.txt", "", false},
      {"delta.db", std::string(9000, 'd') + tag, true},
  };
}

// Adds nothing to e2e_test_t. The tests rely on its members: www is the server root, mirror the
// output directory, zones holds list files, and web and run come with it too.
class Mirror : public e2e_test_t {};

// Mirrors four zones in one run, each configured through a different option. custom uses a signed
// ZSL at the mirror root, antispam an INI with a single server, bases a ZSL under an arch-specific
// directory, and wrb an INI whose primary server path does not exist, followed by a fallback list.
// The extra publish_zone arguments vary what each zone's server holds.
TEST_F(Mirror, ColdMirrorOfFourZonesAtOnce) {
  const auto custom = sample_files("custom"), antispam = sample_files("antispam"), bases = sample_files("bases"),
             wrb = sample_files("wrb");
  const std::string custom_index = publish_zone(www + "/custom", custom);
  const std::string antispam_index = publish_zone(www + "/antispam", antispam, {true, false});
  const std::string bases_index = publish_zone(www + "/bases", bases, {false, true});
  const std::string wrb_index = publish_zone(www + "/wrb", wrb);

  // The INI for wrb names "nowhere" as its primary and the real zone only in its fallback list.
  // That forces the fallback path checked below. With --arch X86_64 the bases zone is expected
  // under vdb64/.
  const auto r = run({"--use-https", "Never", "--arch", "X86_64",                          //
                      "--zsl", zsl_file("custom.zsl", {served("custom")}),                 //
                      "--antispam-ini", ini_file("antispam.ini", served("antispam"), {}),  //
                      "--bases-zsl", zsl_file("bases.zsl", {served("bases")}),             //
                      "--wrb-ini", ini_file("wrb.ini", served("nowhere"), {served("wrb") + "/"})});
  // ASSERT rather than EXPECT: a failed run makes every later check meaningless. Stderr is printed
  // to show why.
  ASSERT_EQ(r.status, 0) << r.err;

  // The custom zone lives at the root; its clean-up leaves the other zones' directories.
  auto expected = expected_tree(custom, custom_index);
  // Merges the other zones' expected files into the custom map under their directory prefixes. The
  // prefixes keep keys distinct, so insert never drops an entry.
  for (const auto& tree : {expected_tree(antispam, antispam_index, "antispam/"),
                           expected_tree(bases, bases_index, "vdb64/"), expected_tree(wrb, wrb_index, "wrb/")})
    expected.insert(tree.begin(), tree.end());
  // This compares every file and its content under the mirror against the merged map, so a
  // missing, extra or altered file in any zone fails here.
  EXPECT_EQ(tree_of(mirror), expected);

  // Index URLs in the log are the server's base URL plus the zone path, the same URLs the list
  // files were built from with served().
  const std::string base = web->url();
  EXPECT_TRUE(has_line(r.err, "Info: Zone custom: Started download LST from " + base + "/custom/version2.lst.lzma"));
  EXPECT_TRUE(has_line(r.err, "Info: Zone antispam: Started download LST from " + base + "/antispam/version2.lst"));
  // antispam's server answers Not Found for the packed index. The plain version2.lst requested
  // next is what succeeds.
  EXPECT_TRUE(has_line(r.err, "Warning: Zone antispam: LST download failed with not successful status: Not Found"));
  // INI: primary first, then the fallback, each ".lzma" before plain.
  const auto nowhere = r.err.find("Zone wrb: Started download LST from " + base + "/nowhere/version2.lst.lzma");
  const auto fallback = r.err.find("Zone wrb: Started download LST from " + base + "/wrb/version2.lst.lzma");
  EXPECT_LT(nowhere, fallback);
  // The trailing "\n" matters here. ".../version2.lst" is a prefix of ".../version2.lst.lzma", so
  // without it this search would match the packed attempt's line. The plain primary URL is never
  // tried, because the fallback's packed index already succeeded.
  EXPECT_EQ(r.err.find("Zone wrb: Started download LST from " + base + "/nowhere/version2.lst\n"), std::string::npos);
  // Every zone uses the same four file names with different content, so the custom list serves as
  // the name list for each zone.
  for (const char* zone : {"custom", "antispam", "bases", "wrb"}) {
    SCOPED_TRACE(zone);
    EXPECT_TRUE(has_line(r.err, std::string("Info: Download of zone ") + zone + " finished"));
    EXPECT_TRUE(has_line(r.err, std::string("Info: Zone ") + zone + ": LST Download finished"));
    for (const auto& file : custom)
      EXPECT_TRUE(has_line(r.err, std::string("Info: Zone ") + zone + ": Started download of " + file.name));
  }
  // One queue in byte-wise name order: upper case before lower case, whatever the
  // index order; each of the ten workers takes its first entry as it starts.
  std::size_t at = 0;
  // An ordered search. Each find starts where the previous name was found, so the names must
  // appear in this sequence. The sequence is byte order, not index order.
  for (const char* name : {"Beta.bin", "alpha.dat", "delta.db", "gamma.txt"}) {
    SCOPED_TRACE(name);
    const auto found = r.err.find(std::string("Info: Zone custom: Started download of ") + name + "\n", at);
    ASSERT_NE(found, std::string::npos) << r.err;
    at = found;
  }
  // A cold mirror has nothing stale, so no clean-up line may appear.
  EXPECT_EQ(r.err.find("Removing unnecessary file"), std::string::npos) << r.err;
  // 16 is four zones times four files. The "(n/16)" counter is shared across zones, so every value
  // from 1 to 16 must show up once the run completes.
  EXPECT_NE(r.err.find("(16/16)\n"), std::string::npos);
  for (int n = 1; n <= 16; ++n) EXPECT_NE(r.err.find("Ok (" + std::to_string(n) + "/"), std::string::npos) << n;
  // The final summary starts only after all zones, with the custom zone's section first.
  EXPECT_NE(r.err.find("Info: All zones downloaded\n\nZone: custom\nSuccessful files:\n"), std::string::npos);
  // All reporting goes to stderr; stdout must stay empty.
  EXPECT_EQ(r.out, "");
}

// The first run, without -d, only populates the mirror. The second run adds -d so the per-file
// Debug verification lines can be checked. The policy value is spelt "never" here and "Never",
// "ALWAYS" or "Always" elsewhere; the tests expect each spelling to be accepted.
TEST_F(Mirror, SecondRunDownloadsNothingAndTouchesNothing) {
  const auto files = sample_files("again");
  const std::string index = publish_zone(www + "/z", files);
  const std::string zsl = zsl_file("z.zsl", {served("z")});
  ASSERT_EQ(run({"--use-https", "never", "--zsl", zsl}).status, 0);
  // Records Beta.bin's inode and modification time, so the second run can be shown to neither
  // replace nor rewrite it.
  struct stat before {};
  ASSERT_EQ(::stat((mirror + "/Beta.bin").c_str(), &before), 0);

  const auto r = run({"--use-https", "never", "--zsl", zsl, "-d"});
  ASSERT_EQ(r.status, 0) << r.err;
  // No transfer at all: every file already matches the index.
  EXPECT_EQ(r.err.find("Started download of"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("is outdated"), std::string::npos) << r.err;
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    // Each file is still checked by digest on the second run, and reported as Ok in the progress
    // output.
    EXPECT_TRUE(has_line(r.err, "Debug: Zone custom: " + file.name + " hash verification successful"));
    EXPECT_NE(r.err.find("Info: " + file.name + ": Ok ("), std::string::npos);
  }
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
  struct stat after {};
  ASSERT_EQ(::stat((mirror + "/Beta.bin").c_str(), &after), 0);
  // Replacing the file with a new one would normally give a new inode. Writing into it would move
  // its mtime. Both halves of the mtime are compared.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

// The first run mirrors five entries. The second run follows a new index that keeps one entry,
// changes two, drops two and adds one. It also meets names the first run never wrote.
TEST_F(Mirror, ChangedIndexAddsReplacesAndRemoves) {
  const std::string zsl = zsl_file("z.zsl", {served("z")});
  publish_zone(www + "/z", {{"keep.dat", "same", false},
                            {"grow.dat", "short", false},
                            {"swap.dat", "abcd", true},
                            {"old.dat", "old", false},
                            {"oldpacked.dat", "old packed", true}});
  // A baseline run with the first index. Its result is checked only through the second run.
  ASSERT_EQ(run({"--use-https", "Never", "--zsl", zsl}).status, 0);
  // Names the index never listed: a stray file and link go, a directory stays.
  write_text_file(mirror + "/stray.txt", "x");
  fs::create_symlink("/etc/hostname", mirror + "/stray.link");
  fs::create_directories(mirror + "/subdir");

  const std::vector<zone_file_t> next = {{"keep.dat", "same", false},
                                         {"grow.dat", "much longer now", false},
                                         {"swap.dat", "dcba", true},
                                         {"new.dat", "new", true}};
  // Clears the server side, so the old entries are no longer served and the new index describes
  // only next.
  fs::remove_all(www + "/z");
  const std::string index = publish_zone(www + "/z", next);
  const auto r = run({"--use-https", "Never", "--zsl", zsl, "-d"});
  ASSERT_EQ(r.status, 0) << r.err;

  auto expected = expected_tree(next, index);
  // The mirror must now equal exactly the new index's tree, so old.dat, oldpacked.dat and both
  // strays are gone.
  EXPECT_EQ(tree_of(mirror), expected);
  EXPECT_TRUE(fs::is_directory(mirror + "/subdir"));
  // symlink_status looks at the link itself. Plain exists() would follow it to /etc/hostname,
  // which exists, and would pass even if the link had been left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(mirror + "/stray.link")));
  // Each removed name, listed or stray, is logged individually with its result.
  for (const char* gone : {"old.dat", "oldpacked.dat", "stray.txt", "stray.link"})
    EXPECT_TRUE(has_line(r.err, std::string("Info: Zone custom: Removing unnecessary file ") + gone + ": Success"))
        << gone;
  // Only the two changed entries are called outdated. keep.dat matches and new.dat had no old
  // copy.
  EXPECT_TRUE(has_line(r.err, "Warning: Zone custom: File grow.dat is outdated, will update"));
  EXPECT_TRUE(has_line(r.err, "Warning: Zone custom: File swap.dat is outdated, will update"));
  // The unchanged entry is never fetched again.
  EXPECT_EQ(r.err.find("Started download of keep.dat"), std::string::npos);
  for (const char* fetched : {"grow.dat", "swap.dat", "new.dat"})
    EXPECT_TRUE(has_line(r.err, std::string("Info: Zone custom: Started download of ") + fetched)) << fetched;
  // The transfer name and its URL: the packed form, next to the index on the server.
  for (const char* transfer : {"grow.dat", "swap.dat.lzma", "new.dat.lzma"})
    EXPECT_TRUE(has_line(r.err, std::string("Debug: Zone custom: Started download of ") + transfer + " from " +
                                    served("z") + "/" + transfer))
        << transfer;
  // Same size, other content: the old copy's digest is computed and named; a
  // copy of another size is replaced without one.
  EXPECT_TRUE(has_line(r.err, "Debug: Zone custom: swap.dat: SHA256 sum mismatch:  expected " +
                                  hex_of(sha256_bytes("dcba")) + ", got " + hex_of(sha256_bytes("abcd"))))
      << r.err;
  // grow.dat's old copy is 5 bytes ("short") and the new entry is 15 ("much longer now"). The size
  // check alone rejects it, so no digest line is written. swap.dat's copies are both 4 bytes,
  // which forces the digest comparison shown above.
  EXPECT_EQ(r.err.find("grow.dat: SHA256 sum mismatch"), std::string::npos);
  // The unchanged file still passes a full digest check on this run.
  EXPECT_TRUE(has_line(r.err, "Debug: Zone custom: keep.dat hash verification successful"));
  // The directory is neither removed nor mentioned in any log line.
  EXPECT_EQ(r.err.find("subdir"), std::string::npos);
}

// Three servers in list order: one that refuses connections, one path that answers 404, and the
// good zone. That last one is published in a way that makes its packed index return Not Found too.
TEST_F(Mirror, FallsBackPastADeadServerAndA404) {
  const auto files = sample_files("fallback");
  const std::string index = publish_zone(www + "/good", files, {true, false});
  // dead_port gives a port on which connections are refused, as the warnings below show.
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port());
  const auto r = run({"--use-https", "Never", "--zsl", zsl_file("z.zsl", {dead, served("missing"), served("good")})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));

  const std::string base = web->url();
  // Every server is tried for the packed index first, then every server again for the plain one.
  // That makes six attempts: two refused (dead), three Not Found (missing twice, good's packed
  // index), and one success.
  const std::vector<std::string> tries = {dead + "/version2.lst.lzma",      base + "/missing/version2.lst.lzma",
                                          base + "/good/version2.lst.lzma", dead + "/version2.lst",
                                          base + "/missing/version2.lst",   base + "/good/version2.lst"};
  std::size_t at = 0;
  for (const auto& url : tries) {
    SCOPED_TRACE(url);
    // The "\n" stops a plain URL from matching its packed attempt's line. Starting at the previous
    // match enforces the order.
    const auto found = r.err.find("Info: Zone custom: Started download LST from " + url + "\n", at);
    ASSERT_NE(found, std::string::npos) << r.err;
    at = found;
  }
  EXPECT_EQ(count_lines(r.err, "Warning: Zone custom: LST download failed with error: Connection refused"), 2u);
  EXPECT_EQ(count_lines(r.err, "Warning: Zone custom: LST download failed with not successful status: Not Found"), 3u);
  EXPECT_EQ(count_lines(r.err, "Info: Zone custom: LST Download finished"), 1u);
}

// The first server delivers a packed index whose body is not LZMA at all. The second answers with
// status 999. Only the third supplies a usable index.
TEST_F(Mirror, FallsBackPastAnUnreadablePackedIndexAndAnUnknownStatus) {
  const auto files = sample_files("bodies");
  const std::string index = publish_zone(www + "/good", files);
  fs::create_directories(www + "/garbled");
  write_text_file(www + "/garbled/version2.lst.lzma", "not an lzma container at all");
  // A scripted server for a single exchange: read one request, reply with status 999. Only the
  // packed index request reaches it, because the good server succeeds next.
  fault_server_t odd({{fault::read_request(), fault::send(fault::response(999, "?"))}});
  const auto r =
      run({"--use-https", "Never", "--zsl", zsl_file("z.zsl", {served("garbled"), odd.url(), served("good")})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
  const std::string started = "Info: Zone custom: Started download LST from ";
  // The garbled index's download itself finishes. The failure comes from decoding afterwards, and
  // the run then moves on to the next server.
  const std::vector<std::string> sequence = {
      started + served("garbled") + "/version2.lst.lzma",
      "Info: Zone custom: LST Download finished",
      "Error: Zone custom: Error while decoding lzma buffer: Invalid compressed file [mv.Error:92]\n",
      started + odd.url() + "/version2.lst.lzma",
      "Warning: Zone custom: LST download failed with not successful status: <unknown-status>",
      started + served("good") + "/version2.lst.lzma",
      "Info: Zone custom: LST Download finished",
  };
  // Each search starts just past the previous match. "LST Download finished" appears twice in the
  // sequence, and this makes the second one a later occurrence rather than the same line found
  // again.
  std::size_t at = 0;
  for (const auto& line : sequence) {
    SCOPED_TRACE(line);
    const auto found = r.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << r.err;
    at = found + line.size();
  }
}

// Six entries, each failing a different way except good.dat: a body one byte short, a same-size
// body with other bytes, a packed body with one byte too many, a packed body with one bit flipped,
// and a file the server lacks.
TEST_F(Mirror, WrongSizeDigestAndMissingFilesFailAndAreDeleted) {
  // The index describes what the server should hold; the server holds something else.
  const std::vector<zone_file_t> listed = {{"good.dat", "fine", false},
                                           {"short.dat", "0123456789", false},
                                           {"digest.dat", "0123456789", false},
                                           {"packsize.dat", std::string(5000, 'p'), true},
                                           {"packdigest.dat", std::string(5000, 'q'), true},
                                           {"gone.dat", "never served", false}};
  std::vector<std::string> lines;
  // Packed entries are listed with their packed bytes. The packed digest message below shows the
  // index digest of the packed form.
  for (const auto& file : listed) lines.push_back(lst_entry_line(file, file.packed ? lzma_pack(file.content) : ""));
  // The index is published from raw lines, so the server files can differ from what it describes.
  const std::string index = publish_index(www + "/z", lines);
  write_text_file(www + "/z/good.dat", "fine");
  // 9 bytes against the listed 10.
  write_text_file(www + "/z/short.dat", "012345678");
  // Same 10 bytes in length; only the last character differs, so only the digest can catch it.
  write_text_file(www + "/z/digest.dat", "0123456788");
  // The listed packed size plus one extra byte, reported as "got more".
  write_text_file(www + "/z/packsize.dat.lzma", lzma_pack(std::string(5000, 'p')) + "!");
  // Flips the lowest bit of the last packed byte, which keeps the size but changes the SHA-256.
  std::string flipped = lzma_pack(std::string(5000, 'q'));
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  write_text_file(www + "/z/packdigest.dat.lzma", flipped);
  // Old copies of failing files are replaced by nothing, not kept as good.
  fs::create_directories(mirror);
  // A stale copy of a failing file must end up deleted, not left in place.
  write_text_file(mirror + "/short.dat", "stale");

  const auto r = run({"--use-https", "Never", "-d", "--zsl", zsl_file("z.zsl", {served("z")})});
  ASSERT_EQ(r.status, 0) << r.err;
  // A failed packed entry's transfer file goes with it.
  const std::map<std::string, std::string> expected = {{"version2.lst", index}, {"good.dat", "fine"}};
  EXPECT_EQ(tree_of(mirror), expected);

  // The size messages carry the full mirror path, while the digest messages carry just the name.
  const std::string m = fs::path(mirror).string();
  const std::string digest_reason = "digest.dat: SHA256 sum mismatch:  expected " + hex_of(sha256_bytes("0123456789")) +
                                    ", got " + hex_of(sha256_bytes("0123456788"));
  const std::string packed_digest_reason = "packdigest.dat: SHA256 sum mismatch:  expected " +
                                           hex_of(sha256_bytes(lzma_pack(std::string(5000, 'q')))) + ", got " +
                                           hex_of(sha256_bytes(flipped));
  // Worked: listed 10 bytes, served "012345678", which is 9.
  const std::string size_reason = m + "/short.dat: size mismatch:  expected 10, got 9";
  const std::string packed_size_reason = m + "/packsize.dat.lzma: LZMA size mismatch:  expected " +
                                         std::to_string(lzma_pack(std::string(5000, 'p')).size()) + ", got more";
  EXPECT_TRUE(has_line(r.err, "Error: Zone custom: Error while processing regular file: " + size_reason));
  EXPECT_TRUE(has_line(r.err, "Error: Zone custom: Error while processing regular file: " + digest_reason));
  EXPECT_TRUE(has_line(r.err, "Error: Zone custom: Error while processing lzma file: " + packed_size_reason));
  EXPECT_TRUE(has_line(r.err, "Error: Zone custom: Error while processing lzma file: " + packed_digest_reason));
  EXPECT_TRUE(has_line(r.err, "Warning: Zone custom: gone.dat download failed with not successful status: Not Found"));
  // For each failed file: the reason appears in its progress line and in the summary. Its removal
  // is logged after that failure and before the zone finishes.
  for (const auto& [file, reason] :
       std::vector<std::pair<std::string, std::string>>{{"short.dat", size_reason},
                                                        {"digest.dat", digest_reason},
                                                        {"packsize.dat", packed_size_reason},
                                                        {"packdigest.dat", packed_digest_reason},
                                                        {"gone.dat", "Not Found"}}) {
    SCOPED_TRACE(file);
    EXPECT_NE(r.err.find("Info: " + file + ": " + reason + "("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(file + " (" + reason + ")"), std::string::npos);
    // Only the listed name goes at the zone's end, after the last worker.
    const auto removed = r.err.find("Debug: Zone custom: Removing file " + file + "\n");
    EXPECT_NE(removed, std::string::npos);
    EXPECT_LT(r.err.find("Info: " + file + ": " + reason + "("), removed);
    EXPECT_LT(removed, r.err.find("Info: Download of zone custom finished"));
  }
  // A failed packed entry also loses its ".lzma" transfer file.
  for (const char* transfer : {"packsize.dat.lzma", "packdigest.dat.lzma"})
    EXPECT_TRUE(has_line(r.err, std::string("Debug: Zone custom: Removing file ") + transfer)) << transfer;
  // The verified file is never removed.
  EXPECT_EQ(r.err.find("Removing file good.dat"), std::string::npos);
  EXPECT_TRUE(has_line(r.err, "Info: Download of zone custom finished"));
  // The summary lists good.dat alone under successful files, followed by the failed section.
  EXPECT_NE(r.err.find("Info: All zones downloaded\n\nZone: custom\nSuccessful files:\ngood.dat\nFailed files:\n"),
            std::string::npos);

  // Once the server is mended, the next run finds nothing left to clean up.
  const std::string mended = publish_zone(www + "/z", listed);
  const auto again = run({"--use-https", "Never", "--zsl", zsl_file("z.zsl", {served("z")})});
  ASSERT_EQ(again.status, 0) << again.err;
  // The failures were deleted during the earlier run, so there is nothing stale to remove, and the
  // mirror now matches the mended index.
  EXPECT_EQ(again.err.find("Removing unnecessary file"), std::string::npos) << again.err;
  EXPECT_EQ(tree_of(mirror), expected_tree(listed, mended));
}

// The server scripts two exchanges. The first returns the packed, signed index. The second
// announces 100 bytes, sends 50 and closes, so the body is cut short.
TEST_F(Mirror, CutBodyFailsTheFile) {
  const std::vector<zone_file_t> files = {{"cut.dat", std::string(100, 'c'), false}};
  const std::string index = signed_lst({lst_entry_line(files[0], "")});
  fault_server_t server(
      {{fault::read_request(), fault::send(fault::response(200, lzma_pack(index)))},
       {fault::read_request(), fault::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'c')),
        fault::close()}});
  const auto r = run({"--use-https", "Never", "--zsl", zsl_file("z.zsl", {server.url()})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "Warning: Zone custom: cut.dat download failed with error: partial message"));
  EXPECT_TRUE(has_line(r.err, "Info: cut.dat: partial message(1/1)"));
  // Only the index is stored; the cut file leaves nothing behind.
  EXPECT_EQ(tree_of(mirror), (std::map<std::string, std::string>{{"version2.lst", index}}));
}

TEST_F(Mirror, BadIndexEndsTheRunWithNothingWritten) {
  // Worked: the first 'a' of "a.dat" becomes 'b', giving "b.dat". The signed content no longer
  // matches its signature.
  std::string index = signed_lst({lst_entry_line({"a.dat", "a", false}, "")});
  index[index.find("a.dat")] = 'b';  // the signature no longer matches
  fs::create_directories(www + "/z");
  write_text_file(www + "/z/version2.lst", index);
  fs::create_directories(mirror);
  // Existing mirror content that a rejected index must neither overwrite nor remove.
  write_text_file(mirror + "/version2.lst", "previous index");
  write_text_file(mirror + "/other.dat", "kept");

  const auto r = run({"--use-https", "Never", "--zsl", zsl_file("z.zsl", {served("z")})});
  // The run fails with status 91. The mirror still holds exactly the previous files.
  EXPECT_EQ(r.status, 91) << r.err;
  EXPECT_TRUE(has_line(r.err, "Error: Invalid LST-file signature"));
  EXPECT_EQ(tree_of(mirror),
            (std::map<std::string, std::string>{{"version2.lst", "previous index"}, {"other.dat", "kept"}}));
}

// antispam's only server refuses both the packed and plain index requests, and the run ends with
// status 94.
TEST_F(Mirror, NoServerDeliversTheIndex) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port());
  const auto r = run({"--use-https", "Never", "--antispam-zsl", zsl_file("z.zsl", {dead})});
  EXPECT_EQ(r.status, 94) << r.err;
  EXPECT_EQ(count_lines(r.err, "Warning: Zone antispam: LST download failed with error: Connection refused"), 2u);
  EXPECT_TRUE(has_line(r.err, "Info: Download of zone antispam failed. Reason: No update servers available"));
  // The zone's summary block is empty, and the all-zones line is never printed.
  EXPECT_NE(r.err.find("Info: Zone: antispam\n\n\n"), std::string::npos);
  EXPECT_EQ(r.err.find("All zones downloaded"), std::string::npos);
  // The zone directory is created, yet tree_of is empty, so tree_of counts files and not
  // directories.
  EXPECT_TRUE(fs::is_directory(mirror + "/antispam"));
  EXPECT_TRUE(tree_of(mirror).empty());
}

// Whether or not the run fails overall, the exit status here follows the zone that ends last.
TEST_F(Mirror, LastZoneDecidesTheStatus) {
  // The failing zone ends first (its only server refuses at once); the good one last.
  const auto files = sample_files("last");
  const std::string index = publish_zone(www + "/z", files);
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port());
  // custom has only the refusing server and wrb has the working one, so wrb finishes after custom.
  const auto r = run(
      {"--use-https", "Never", "--zsl", zsl_file("dead.zsl", {dead}), "--wrb-zsl", zsl_file("z.zsl", {served("z")})});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "Info: Download of zone custom failed. Reason: No update servers available"));
  // custom's section is empty, and wrb's follows with its successful files.
  EXPECT_NE(r.err.find("Info: All zones downloaded\n\nZone: custom\n\n\nZone: wrb\nSuccessful files:\n"),
            std::string::npos)
      << r.err;
  // Keys are relative to the zone directory, so the plain expected tree applies.
  EXPECT_EQ(tree_of(mirror + "/wrb"), expected_tree(files, index));
}

// The first zone starts before the second list file is read and rejected. The run must then stop
// with status 90 and nothing stored.
TEST_F(Mirror, BadZslEndsTheRunBeforeAnyTransfer) {
  publish_zone(www + "/z", sample_files("zsl"));
  std::string bad = signed_zsl({served("z")});
  // Changes the first character of the first URL, so the ZSL no longer matches its signature.
  bad[bad.find("url=") + 4] = 'X';
  write_text_file(zones + "/bad.zsl", bad);
  const auto r =
      run({"--use-https", "Never", "--zsl", zsl_file("z.zsl", {served("z")}), "--antispam-zsl", zones + "/bad.zsl"});
  EXPECT_EQ(r.status, 90) << r.err;
  EXPECT_TRUE(has_line(r.err, "Error: Invalid ZSL-file signature"));
  // The custom zone was dispatched before the bad file was read; nothing moved.
  EXPECT_TRUE(has_line(r.err, "Info: Zone custom: Started download LST from " + served("z") + "/version2.lst.lzma"));
  // The custom zone's index request started, but the run ended before it finished.
  EXPECT_EQ(r.err.find("LST Download finished"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(mirror));
  EXPECT_FALSE(fs::exists(mirror + "/antispam"));
  // The mirror directory exists but holds no files, and antispam's directory was never made.
  EXPECT_TRUE(tree_of(mirror).empty());
  EXPECT_EQ(r.out, "");
}

// The list gives an http URL with an explicit port. Under Always, the index is fetched over https
// at that same port.
TEST_F(Mirror, TlsForIndexAndFilesUnderAlways) {
  const test_ca_t& ca = shared_test_ca();
  nginx_t secure(nginx_options_t{www, ca.localhost.cert, ca.localhost.key, ""});
  const auto files = sample_files("tls");
  const std::string index = publish_zone(www + "/z", files);
  const auto r = run({"--use-https", "ALWAYS", "--cert-path", ca.ca_file, "--zsl",
                      zsl_file("z.zsl", {"http://localhost:" + std::to_string(secure.port()) + "/z"})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.err, "Info: Zone custom: Started download LST from https://localhost:" +
                                  std::to_string(secure.port()) + "/z/version2.lst.lzma"));
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
}

// One trust store and one session store for the whole run: the index's full
// handshake leaves a session that every worker's connections to the same host
// and port resume, including each worker's later ones.
TEST_F(Mirror, TlsConnectionsAfterTheFirstResumeItsSession) {
  const test_ca_t& ca = shared_test_ca();
  nginx_listen_t listen;
  listen.access_log = true;
  // With session reuse on, the expected lines mark the index's request with "." and every file's
  // request with "r".
  listen.session_reuse = true;
  nginx_t secure(nginx_options_t{www, ca.localhost.cert, ca.localhost.key, ""}, listen);
  std::vector<zone_file_t> files;
  // Three times the ten workers of a zone, so each worker connects more than once.
  for (int i = 0; i < 30; ++i) files.push_back({"f" + std::to_string(i) + ".dat", std::to_string(i * i), i % 4 == 0});
  const std::string index = publish_zone(www + "/z", files);
  const std::string port = std::to_string(secure.port());
  const auto r = run({"--use-https", "Always", "--cert-path", ca.ca_file, "--zsl",
                      zsl_file("z.zsl", {"http://localhost:" + port + "/z"})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));

  std::vector<std::string> expected = {"https " + port + " GET /z/version2.lst.lzma 200 ."};
  for (const auto& file : files)
    expected.push_back("https " + port + " GET /z/" + file.name + (file.packed ? ".lzma" : "") + " 200 r");
  // Asks for the access log with the number of lines expected: one index request plus 30 files.
  std::vector<std::string> logged = lines_of(secure.access_log(expected.size()));
  // The workers' order is theirs; the index comes first, as nothing else can start before it.
  ASSERT_FALSE(logged.empty());
  // The index line must come first and be a full handshake. The rest are sorted because the
  // workers' order varies.
  EXPECT_EQ(logged.front(), expected.front());
  std::sort(logged.begin() + 1, logged.end());
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(logged, expected);
}

// One proxy, two runs. Under Never the proxy sees plain requests carrying their paths. Under
// Always it sees CONNECT tunnels to the TLS server.
TEST_F(Mirror, ThroughARealProxyPlainAndTunnelled) {
  const test_ca_t& ca = shared_test_ca();
  nginx_t secure(nginx_options_t{www, ca.localhost.cert, ca.localhost.key, ""});
  proxy_t proxy;
  const auto files = sample_files("proxy");
  const std::string index = publish_zone(www + "/z", files);

  // Never: absolute-URL GETs through the proxy.
  auto r = run({"--use-https", "Never", "--proxy", proxy.address(), "--zsl", zsl_file("z.zsl", {served("z")})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
  // The packed index and a packed file must both have gone through the proxy.
  EXPECT_NE(proxy.log().find("/z/version2.lst.lzma"), std::string::npos) << proxy.log();
  EXPECT_NE(proxy.log().find("/z/Beta.bin.lzma"), std::string::npos) << proxy.log();

  // Always: every request in a CONNECT tunnel, TLS verified against the test CA.
  fs::remove_all(mirror);
  const std::string tls_server = "localhost:" + std::to_string(secure.port());
  r = run({"--use-https", "Always", "--proxy", proxy.address(), "--cert-path", ca.ca_file, "--zsl",
           zsl_file("tls.zsl", {"http://" + tls_server + "/z"})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_of(mirror), expected_tree(files, index));
  // The proxy log must show at least one CONNECT.
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

// Mends: entry names that would leave the zone directory or hit the stored index,
// and names listed twice.
TEST_F(Mirror, RefusedAndDuplicateNamesNeverTouchTheDisk) {
  // Lists ok once, three reserved names, dup twice with identical data, and clash twice with
  // different data. Worked: 8 lines, minus the repeated dup, minus the collapsed clash pair, gives
  // 6 names, hence "(6/6)" and no "(7/".
  const zone_file_t ok{"ok.dat", "ok", false}, dup{"dup.dat", "dup", true}, clash{"clash.dat", "one", false},
      clash2{"clash.dat", "two!", false};
  const std::string dup_packed = lzma_pack(dup.content);
  const std::vector<std::string> lines = {
      lst_entry_line(ok, ""),
      lst_entry_line({".", "x", false}, ""),
      lst_entry_line({"..", "x", false}, ""),
      lst_entry_line({"version2.lst", "x", false}, ""),
      lst_entry_line(dup, dup_packed),
      lst_entry_line(dup, dup_packed),
      lst_entry_line(clash, ""),
      lst_entry_line(clash2, ""),
  };
  const std::string index = publish_index(www + "/z", lines);
  write_text_file(www + "/z/ok.dat", ok.content);
  write_text_file(www + "/z/dup.dat.lzma", dup_packed);
  write_text_file(www + "/z/clash.dat", clash.content);
  // A clash.dat copy in the wrb zone, with content nothing can verify, and a file at the mirror
  // root outside that zone.
  fs::create_directories(mirror + "/wrb");
  write_text_file(mirror + "/wrb/clash.dat", "unverifiable");
  write_text_file(mirror + "/root.dat", "outside the zone");

  const auto r = run({"--use-https", "Never", "-d", "--wrb-zsl", zsl_file("z.zsl", {served("z")})});
  ASSERT_EQ(r.status, 0) << r.err;
  // clash.dat's old copy is gone, nothing was written for the refused names, and root.dat outside
  // the zone is kept.
  EXPECT_EQ(tree_of(mirror), (std::map<std::string, std::string>{{"root.dat", "outside the zone"},
                                                                 {"wrb/version2.lst", index},
                                                                 {"wrb/ok.dat", "ok"},
                                                                 {"wrb/dup.dat", "dup"}}));
  const std::string refused = "Index entry name is not allowed in the zone directory";
  for (const char* name : {".", "..", "version2.lst"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(r.err.find(std::string("Info: ") + name + ": " + refused + "("), std::string::npos) << r.err;
    // Refused names are never fetched and never removed, so "." and ".." never become paths to
    // delete.
    EXPECT_EQ(r.err.find(std::string("Started download of ") + name + "\n"), std::string::npos);
    EXPECT_EQ(r.err.find(std::string("Removing file ") + name + "\n"), std::string::npos);
  }
  // Conflicting duplicates fail as one entry with their own reason and are never downloaded.
  EXPECT_NE(r.err.find("Info: clash.dat: Index lists this name more than once with different data("),
            std::string::npos);
  // Identical duplicates are downloaded only once.
  EXPECT_EQ(count_lines(r.err, "Info: Zone wrb: Started download of dup.dat"), 1u);
  EXPECT_EQ(r.err.find("Started download of clash.dat"), std::string::npos);
  EXPECT_NE(r.err.find("(6/6)\n"), std::string::npos);
  EXPECT_EQ(r.err.find("(7/"), std::string::npos);
}

// A packed entry's transfer file is its name plus ".lzma": an entry listed under
// that very name would be a second writer to the same file, and is refused. A
// name ending in ".lzma" next to an unpacked entry is an ordinary file.
TEST_F(Mirror, EntryNamedLikeAPackedTransferIsRefused) {
  // pair is packed, so its transfer file is "pair.dat.lzma", which clashes with the entry
  // pair_lzma. solo is unpacked, so "solo.dat.lzma" beside it is an ordinary file.
  const zone_file_t pair{"pair.dat", std::string(3000, 'p'), true},
      pair_lzma{"pair.dat.lzma", "a file of its own", false}, solo{"solo.dat", "solo", false},
      solo_lzma{"solo.dat.lzma", "not packed, just named so", false};
  const std::string pair_packed = lzma_pack(pair.content);
  const std::string index = publish_index(www + "/z", {lst_entry_line(pair, pair_packed), lst_entry_line(pair_lzma, ""),
                                                       lst_entry_line(solo, ""), lst_entry_line(solo_lzma, "")});
  write_text_file(www + "/z/pair.dat.lzma", pair_packed);
  write_text_file(www + "/z/solo.dat", solo.content);
  write_text_file(www + "/z/solo.dat.lzma", solo_lzma.content);
  // A copy left by an earlier run goes with the refused entry's other failures.
  fs::create_directories(mirror);
  // A stale file at the refused name, which must not survive the run.
  write_text_file(mirror + "/pair.dat.lzma", "stale");

  const auto r = run({"--use-https", "Never", "--zsl", zsl_file("z.zsl", {served("z")})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_of(mirror), expected_tree({pair, solo, solo_lzma}, index));
  // The refusal is the first progress line, "(1/4)", counted among the four entries.
  EXPECT_NE(r.err.find("Info: pair.dat.lzma: Index entry name is the packed form of another entry(1/4)\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(has_line(r.err, "Info: Zone custom: Started download of pair.dat.lzma"));
  for (const char* fetched : {"pair.dat", "solo.dat", "solo.dat.lzma"})
    EXPECT_TRUE(has_line(r.err, std::string("Info: Zone custom: Started download of ") + fetched)) << fetched;
  // Successful names are listed comma-separated in byte order.
  EXPECT_NE(r.err.find("Successful files:\npair.dat, solo.dat, solo.dat.lzma\n"), std::string::npos) << r.err;
}

// Mend: failures that happen inside the fetch call itself do not nest calls.
TEST_F(Mirror, FailedEntryNamedLikeADirectoryLeavesTheDirectory) {
  // The custom zone lives at the mirror root, beside the other zones' directories.
  const zone_file_t wrb{"wrb", "a file where a directory stands", false}, empty{"antispam", "likewise", false},
      good{"good.dat", "good", false};
  // Two entries are named like the directories of the wrb and antispam zones, which stand at the
  // mirror root beside the custom zone's files.
  publish_zone(www + "/z", {wrb, empty, good});
  // Creates the clashing directories, and puts another zone's file in wrb so its survival can be
  // checked.
  fs::create_directories(mirror + "/wrb");
  fs::create_directories(mirror + "/antispam");
  write_text_file(mirror + "/wrb/keep.dat", "another zone's file");

  const auto r = run({"--use-https", "Never", "-d", "--zsl", zsl_file("z.zsl", {served("z")})});
  ASSERT_EQ(r.status, 0) << r.err;
  // The empty antispam directory also survives the failed entry of the same name.
  EXPECT_TRUE(fs::is_directory(mirror + "/antispam"));
  // Not current: the size query of a directory fails, and says so at Debug.
  for (const char* name : {"wrb", "antispam"}) {
    // For each clashing name, the size query error and the outdated warning are both expected.
    EXPECT_TRUE(has_line(
        r.err, "Debug: Zone custom: file_size: Function not implemented [system:38]: \"" + mirror + "/" + name + "\""))
        << r.err;
    EXPECT_TRUE(has_line(r.err, std::string("Warning: Zone custom: File ") + name + " is outdated, will update"));
  }
  // The other zone's file is untouched, and the ordinary entry still succeeds.
  EXPECT_EQ(read_text_file(mirror + "/wrb/keep.dat"), "another zone's file");
  EXPECT_EQ(read_text_file(mirror + "/good.dat"), "good");
  EXPECT_NE(r.err.find("Failed files:\n"), std::string::npos) << r.err;
  // The directory named like a failed entry is never removed.
  EXPECT_FALSE(has_line(r.err, "Debug: Zone custom: Removing file wrb"));
}

// Every one of 5000 entries fails as soon as its transfer tries to open its file. The run must
// still finish under a small stack limit.
TEST_F(Mirror, ALongRunOfImmediateFailuresEndsNormally) {
  constexpr int count = 5000;
  std::vector<std::string> lines;
  fs::create_directories(mirror);
  for (int i = 0; i < count; ++i) {
    // Worked: 100000 + i gives six-digit names d100000 to d104999. Byte order then equals numeric
    // order, so d100000 is the first entry, "(1/5000)".
    const std::string name = "d" + std::to_string(100000 + i);
    lines.push_back(lst_entry_line({name, "x", false}, ""));
    // A directory where the file should be: the transfer cannot even open its file.
    fs::create_directory(mirror + "/" + name);
  }
  publish_index(www + "/z", lines, {true, false});
  // A small stack makes nested calls show in every build type.
  auto argv = command({"--use-https", "Never", "--zsl", zsl_file("z.zsl", {served("z")})});
  // The shell sets the stack limit, then exec replaces it with the program. "$0" takes the first
  // element of command and "$@" the rest.
  argv.insert(argv.begin(), {"sh", "-c", "ulimit -s 1024 && exec \"$0\" \"$@\""});
  const auto r = run_process(argv);
  // Stderr is huge, so only its last 2000 characters are printed on failure.
  ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  EXPECT_NE(r.err.find("Info: d100000: Is a directory(1/5000)\n"), std::string::npos);
  // The counter reaches its total, so every entry was reported.
  EXPECT_NE(r.err.find("(5000/5000)\n"), std::string::npos);
  EXPECT_TRUE(has_line(r.err, "Info: Download of zone custom finished"));
}

}  // namespace
