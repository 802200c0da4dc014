/*
 * Tests the three LZMA decoding entry points: lzma_decompress on a memory buffer,
 * lzma_decompress_file from one path to another, and lzma_stream_decoder_t fed in pieces. Inputs
 * are built by lzma_pack and then damaged by small helpers that rewrite the 13-byte header or cut
 * the stream. Each refusal is checked for the same error code and text, plus one Debug log line
 * naming the cause, which log_capture_t collects while the check runs. The file tests each get a
 * fresh temporary directory and also check what becomes of the destination and of symbolic links.
 */
#include "files/lzma.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <fstream>
#include <iterator>
#include <random>

#include "framework/error.hpp"
#include "framework/log.hpp"
#include "tests/support/lzma_pack.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = boost::filesystem;

// Collects the log lines of one test at Debug.
class log_capture_t {
 public:
  // Installs a logger whose sink appends each line to lines, then saves the global threshold and
  // lowers it to Debug so that refusal details reach the sink.
  log_capture_t() {
    fw_set_logger(std::make_shared<fw_console_log_t>([this](const std::string& line) { lines.push_back(line); },
                                                     fw_log_hook_t{}));
    saved_threshold_ = fw_log_threshold;
    fw_log_threshold = fw_level_debug;
  }
  // Restores the saved threshold and installs a new default console logger; the logger active
  // before construction is not put back, so captures cannot be nested.
  ~log_capture_t() {
    fw_log_threshold = saved_threshold_;
    fw_set_logger(fw_make_console_log());
  }
  std::vector<std::string> lines;

 private:
  // Threshold in force before construction, put back by the destructor.
  int saved_threshold_;
};

// Deterministic filler: the same size and seed always give the same text, so a failing case can be
// replayed.
std::string random_text(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  // Few distinct bytes, so the encoder finds matches as in real indexes.
  for (auto& c : s) c = static_cast<char>('a' + gen() % 6);
  return s;
}

// Bare 13-byte header with no stream after it: the properties at byte 0, the dictionary size in
// bytes 1 to 4 and the declared size written by lzma_set_declared_size.
std::string header_only(unsigned char props, unsigned long long declared) {
  std::string h(13, '\0');
  h[0] = static_cast<char>(props);
  h[3] = 1;  // dictionary size 65536
  lzma_set_declared_size(h, declared);
  return h;
}

// Changes only the properties byte and leaves the stream as packed, so any failure comes from the
// properties alone.
std::string with_props(std::string packed, unsigned char props) {
  packed[0] = static_cast<char>(props);
  return packed;
}

// Byte 13 is the first byte after the 13-byte header, where the compressed stream begins.
std::string first_stream_byte(std::string packed, char value) {
  packed[13] = value;
  return packed;
}

std::string cut(std::string packed, std::size_t keep) {
  packed.resize(keep);
  return packed;
}

std::string declared(std::string packed, unsigned long long size) {
  lzma_set_declared_size(packed, size);
  return packed;
}

// The refusal's code, text and its Debug detail.
void expect_refusal(const std::function<void()>& call, const std::string& debug_line) {
  // The capture is built before the call so that the Debug line logged during the refusal is
  // recorded; afterwards the log must hold exactly that one line.
  log_capture_t log;
  try {
    call();
    // Reached only if call returns normally, so a missing refusal fails the test instead of
    // passing.
    ADD_FAILURE() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::error_code(mv::EC_BAD_LZMA_FILE));
    // what() is the same for every cause; only the Debug line tells the causes apart.
    EXPECT_STREQ(e.what(), "Invalid compressed file [mv.Error:92]");
  }
  EXPECT_EQ(log.lines, std::vector<std::string>{"Debug: " + debug_line});
}

TEST(LzmaDecompress, RoundTrips) {
  // Sizes include empty, one byte, 13 (the header length) and texts spanning many blocks; each is
  // packed with and without an end marker.
  for (std::size_t size : {0u, 1u, 13u, 4096u, 100000u}) {
    for (bool end_mark : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (end_mark ? " with end mark" : ""));
      // Seeding with the size gives each case its own reproducible text.
      std::string plain = random_text(size, static_cast<unsigned>(size));
      std::string packed = lzma_pack(plain, {end_mark});
      EXPECT_EQ(mr::file::lzma_decompress(packed.data(), packed.size()), plain);
    }
  }
}

TEST(LzmaDecompress, RefusalsNameTheirCause) {
  // One packed 2000-byte text is damaged differently per row. Buffers of 0 and 13 bytes are
  // refused before decoding, so a usable buffer must be longer than the header. 33554433 is one
  // above lzma_max_size, and an all-ones declared size is refused too. In the rows, error=6 comes
  // with every input that ends before the output is complete, 1 with a nonzero first stream byte
  // and 4 with properties 225 and 255. Declaring 2001 bytes for 2000 without an end marker leaves
  // the decoder short of input.
  const std::string packed = lzma_pack(random_text(2000, 7));
  struct {
    const char* fault;
    std::string input;
    std::string debug_line;
  } rows[] = {
      {"empty buffer", "", "Invalid lzma buffer size=0"},
      {"header only", header_only(0x5d, 0), "Invalid lzma buffer size=13"},
      {"declared one above the limit", declared(packed, 33554433), "Invalid uncompressed lzma size=33554433"},
      {"declared size not recorded", declared(packed, ~0ull), "Invalid uncompressed lzma size=18446744073709551615"},
      {"stream cut short", cut(packed, packed.size() - 5), "LzmaDecode: error=6"},
      {"stream cut after the header", cut(packed, 14), "LzmaDecode: error=6"},
      {"first stream byte not zero", first_stream_byte(packed, 1), "LzmaDecode: error=1"},
      {"properties byte 225", with_props(packed, 225), "LzmaDecode: error=4"},
      {"properties byte 255", with_props(packed, 255), "LzmaDecode: error=4"},
      {"declared longer than a stream without end mark", declared(packed, 2001), "LzmaDecode: error=6"},
  };
  // SCOPED_TRACE names the row, so a failure shows which damage was not refused as expected.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    expect_refusal([&] { mr::file::lzma_decompress(row.input.data(), row.input.size()); }, row.debug_line);
  }
}

TEST(LzmaDecompress, EdgesThatSucceed) {
  // A header declaring size 0 followed by the five bytes the range coder reads at start decodes to
  // an empty string.
  std::string zero_stream = header_only(0x5d, 0) + std::string(5, '\0');
  EXPECT_EQ(mr::file::lzma_decompress(zero_stream.data(), zero_stream.size()), "");

  std::string plain = random_text(300, 3);
  // The end marker comes after 300 bytes of a declared 1000; the result keeps the declared length,
  // so the other 700 bytes come back as zeros.
  std::string early_end = declared(lzma_pack(plain, {true}), 1000);
  EXPECT_EQ(mr::file::lzma_decompress(early_end.data(), early_end.size()), plain + std::string(700, '\0'));

  // Without an end marker decoding stops at the declared size, so bytes after the stream are
  // ignored.
  std::string trailing = lzma_pack(plain) + "trailing bytes";
  EXPECT_EQ(mr::file::lzma_decompress(trailing.data(), trailing.size()), plain);

  // The limit itself is allowed.
  std::string at_limit = declared(lzma_pack("", {true}), mr::file::lzma_max_size);
  // An empty end-marked stream declared at the limit returns exactly lzma_max_size zero bytes.
  std::string big = mr::file::lzma_decompress(at_limit.data(), at_limit.size());
  EXPECT_EQ(big.size(), mr::file::lzma_max_size);
  EXPECT_EQ(big.find_first_not_of('\0'), std::string::npos);
}

// Each test gets its own temporary directory, removed with its contents in TearDown, so files
// never carry over between tests.
class LzmaFile : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_temp_dir("lzma_test"); }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const char* name) const { return dir + "/" + name; }
  // Truncating write: the file afterwards holds exactly data.
  static void write(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string dir;
};

TEST_F(LzmaFile, UnpacksAndKeepsTheSource) {
  std::string plain = random_text(50000, 11);
  write(path("a.lzma"), lzma_pack(plain));
  // The destination already exists with other content; afterwards it must hold only the decoded
  // text.
  write(path("a"), "old content that is longer than nothing");
  mr::file::lzma_decompress_file(path("a.lzma"), path("a"));
  EXPECT_EQ(read(path("a")), plain);
  EXPECT_TRUE(fs::exists(path("a.lzma")));
  struct stat st {};
  ASSERT_EQ(::stat(path("a").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once; the output's
  // mode must be 0644 filtered by that mask, e.g. 0644 under a mask of 022.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(LzmaFile, WritesTheDeclaredLength) {
  struct {
    const char* name;
    std::string packed;
    std::string plain;
    off_t file_size;  // zero bytes appended after the stream up to this size; 0: none
  } rows[] = {
      {"early end marker leaves a zero tail", declared(lzma_pack("abc", {true}), 10),
       std::string("abc") + std::string(7, '\0'), 0},
      {"declared size 0 gives an empty file", header_only(0x5d, 0) + std::string(5, '\0'), "", 0},
      {"file of the largest size read", lzma_pack("abc", {true}), "abc", off_t{33554432}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write(path("z.lzma"), row.packed);
    // truncate extends the file with zero bytes; the third row grows a 3-byte end-marked stream to
    // 33554432 bytes, the largest source accepted, and the zeros after the end marker are ignored.
    if (row.file_size != 0) {
      ASSERT_EQ(::truncate(path("z.lzma").c_str(), row.file_size), 0);
    }
    // Old content must be fully replaced, even by the empty output of the second row.
    write(path("z"), "old content");
    mr::file::lzma_decompress_file(path("z.lzma"), path("z"));
    EXPECT_EQ(read(path("z")), row.plain);
  }
}

TEST_F(LzmaFile, RefusalsLeaveTheDestinationUntouched) {
  // The 13-byte and empty files fail the file size check, while a 14-byte file passes it and fails
  // in the decoder for want of input.
  std::string packed = lzma_pack(random_text(3000, 5));
  struct {
    const char* fault;
    std::string content;
    std::string debug_line;
  } rows[] = {
      {"file of 13 bytes", header_only(0x5d, 0), "Invalid lzma file size=13"},
      {"empty file", "", "Invalid lzma file size=0"},
      {"file of 14 bytes passes the size check", cut(packed, 14), "LzmaDecode: error=6"},
      {"declared above the limit", declared(packed, 33554433), "Invalid uncompressed lzma size=33554433"},
      {"stream cut short", cut(packed, 40), "LzmaDecode: error=6"},
      {"properties byte 225", with_props(packed, 225), "LzmaDecode: error=4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    write(path("f.lzma"), row.content);
    write(path("f"), "keep me");
    expect_refusal([&] { mr::file::lzma_decompress_file(path("f.lzma"), path("f")); }, row.debug_line);
    // The destination still holds its old content, so a refused decode leaves it unchanged.
    EXPECT_EQ(read(path("f")), "keep me");
  }
}

TEST_F(LzmaFile, OversizedFileIsRefusedBeforeReading) {
  // Sparse: the size alone must refuse it.
  write(path("big.lzma"), "");
  // One byte above the largest accepted source; the file holds no data, so the expected Debug line
  // can only come from its size.
  ASSERT_EQ(::truncate(path("big.lzma").c_str(), 33554433), 0);
  expect_refusal([&] { mr::file::lzma_decompress_file(path("big.lzma"), path("big")); },
                 "Invalid lzma file size=33554433");
  EXPECT_FALSE(fs::exists(path("big")));
}

TEST_F(LzmaFile, IoFailuresNameTheFile) {
  write(path("ok.lzma"), lzma_pack("content"));
  // Wraps an errno value as a system-category code, the form the expected filesystem_error
  // carries.
  auto sys = [](int value) { return boost::system::error_code(value, boost::system::system_category()); };
  struct row_t {
    const char* fault;
    std::string src, dst;
    const char* op;
    std::string failed_path;
    boost::system::error_code code;
  };
  std::vector<row_t> rows = {
      {"missing source", path("missing.lzma"), path("out"), "open", path("missing.lzma"), sys(ENOENT)},
      {"destination directory missing", path("ok.lzma"), path("no/such/out"), "open", path("no/such/out"), sys(ENOENT)},
      {"destination is a directory", path("ok.lzma"), dir, "open", dir, sys(EISDIR)},
      // Neither file is opened through a final link, dangling or not.
      {"destination is a link", path("ok.lzma"), path("linked"), "open", path("linked"), sys(ELOOP)},
      {"destination is a dangling link", path("ok.lzma"), path("dangling"), "open", path("dangling"), sys(ELOOP)},
      {"source is a link", path("linked.lzma"), path("out"), "open", path("linked.lzma"), sys(ELOOP)},
  };
  // "target" must stay unwritten, which shows that decoding into "linked" does not go through the
  // link.
  write(path("target"), "not to be written");
  fs::create_symlink(path("target"), path("linked"));
  // "absent" must not exist afterwards; writing through the dangling link would create it.
  fs::create_symlink(path("absent"), path("dangling"));
  fs::create_symlink(path("ok.lzma"), path("linked.lzma"));
  // A sysfs attribute announces a whole page but holds a few bytes: its read ends
  // before the size the file claimed.
  const std::string short_source = "/sys/devices/system/cpu/online";
  boost::system::error_code size_ec;
  // The row is added only where the file exists and reports at least 14 bytes, so it passes the
  // size check and fails when the read comes up short.
  if (fs::file_size(short_source, size_ec) >= 14 && !size_ec)
    rows.push_back({"source ends before its size", short_source, path("short"), "read", short_source,
                    mv::make_error_code(mv::EC_UNEXPECTED_EOF)});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    try {
      mr::file::lzma_decompress_file(row.src, row.dst);
      ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), row.code);
      EXPECT_EQ(e.path1().string(), row.failed_path);
      // rfind at position 0 checks that what() begins with the operation name.
      EXPECT_EQ(std::string(e.what()).rfind(row.op, 0), 0u) << e.what();
    }
  }
  // After every failure no destination file was created, and nothing was written through a link.
  EXPECT_FALSE(fs::exists(path("short")));
  EXPECT_EQ(read(path("target")), "not to be written");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("absent"))));
  EXPECT_FALSE(fs::exists(path("out")));
}

// Records each output call: the bytes appended in order, the number of calls and the empty flag of
// the last call.
struct stream_output_t {
  std::string data;
  int calls = 0;
  bool empty_flag = false;
  mr::file::lzma_stream_decoder_t::output_t sink() {
    return [this](const char* p, std::size_t n, bool empty) {
      data.append(p, n);
      ++calls;
      empty_flag = empty;
    };
  }
};

TEST(LzmaStream, DecodesPieceByPiece) {
  std::string plain = random_text(20000, 9);
  for (bool end_mark : {false, true}) {
    // Pieces of 1 and 7 split the 13-byte header across feeds, 13 ends a feed exactly at the
    // header's end, and 4096 carries header and stream together.
    for (std::size_t piece : {1u, 7u, 13u, 4096u}) {
      SCOPED_TRACE(std::to_string(piece) + (end_mark ? " with end mark" : ""));
      std::string packed = lzma_pack(plain, {end_mark});
      stream_output_t out;
      mr::file::lzma_stream_decoder_t decoder(1000, out.sink());
      for (std::size_t at = 0; at < packed.size(); at += piece) {
        // Checked before each feed: the header counts as complete only once 13 bytes have gone in;
        // with 7-byte pieces it is false at 0 and 7 and true from 14.
        EXPECT_EQ(decoder.header_complete(), at >= 13);
        decoder.feed(packed.data() + at, std::min(piece, packed.size() - at), LZMA_FINISH_ANY);
      }
      EXPECT_TRUE(decoder.header_complete());
      EXPECT_EQ(out.data, plain);
      EXPECT_FALSE(out.empty_flag);
    }
  }
}

TEST(LzmaStream, EmptyFeedsChangeNothing) {
  std::string packed = lzma_pack("abc");
  stream_output_t out;
  mr::file::lzma_stream_decoder_t decoder(64, out.sink());
  // A null pointer with length 0 is accepted and changes nothing; the full stream fed next decodes
  // as if it came first.
  decoder.feed(nullptr, 0, LZMA_FINISH_ANY);
  EXPECT_FALSE(decoder.header_complete());
  decoder.feed(packed.data(), packed.size(), LZMA_FINISH_ANY);
  EXPECT_EQ(out.data, "abc");
}

TEST(LzmaStream, EmptyStreamFlag) {
  std::string packed = lzma_pack("", {true});
  stream_output_t out;
  mr::file::lzma_stream_decoder_t decoder(64, out.sink());
  decoder.feed(packed.data(), packed.size(), LZMA_FINISH_ANY);
  EXPECT_EQ(out.data, "");
  // An empty end-marked stream still calls the sink at least once, with the empty flag set.
  EXPECT_GT(out.calls, 0);
  EXPECT_TRUE(out.empty_flag);
}

TEST(LzmaStream, FaultsThrowTheCode) {
  std::string packed = lzma_pack(random_text(5000, 1));
  struct {
    const char* fault;
    std::string input;
  } rows[] = {
      {"properties byte 225", with_props(packed, 225)},
      {"first stream byte not zero", first_stream_byte(packed, 7)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    stream_output_t out;
    mr::file::lzma_stream_decoder_t decoder(256, out.sink());
    // The same decoder is fed twice; the second feed must throw again instead of resuming.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        decoder.feed(row.input.data(), row.input.size(), LZMA_FINISH_ANY);
        ADD_FAILURE() << "no exception";
      } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::system::error_code(mv::EC_BAD_LZMA_FILE));
      }
    }
  }
}

// The header's dictionary size is what the decoder allocates: a bound keeps a
// hostile header from claiming gigabytes. The stream itself needs far less, so
// any accepted size decodes it.
TEST(LzmaStream, DictionarySizeIsBounded) {
  const std::string plain = random_text(3000, 4);
  struct {
    const char* name;
    std::uint32_t dictionary;
    bool accepted;
  } rows[] = {
      {"64 KiB", 1u << 16, true},
      {"exactly 64 MiB", 64u << 20, true},
      {"one byte above 64 MiB", (64u << 20) + 1, false},
      {"4 GiB less one byte", 0xffffffffu, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string packed = lzma_pack(plain);
    // Bytes 1 to 4 of the header hold the dictionary size, least significant byte first; 64 MiB,
    // 0x04000000, becomes 00 00 00 04.
    for (int i = 0; i < 4; ++i) packed[1 + i] = static_cast<char>(row.dictionary >> (8 * i));
    stream_output_t out;
    mr::file::lzma_stream_decoder_t decoder(512, out.sink());
    if (row.accepted) {
      decoder.feed(packed.data(), packed.size(), LZMA_FINISH_ANY);
      EXPECT_EQ(out.data, plain);
      continue;
    }
    // Every later feed meets the same refusal: nothing is decoded without tables.
    for (int attempt = 0; attempt < 2; ++attempt)
      expect_refusal([&] { decoder.feed(packed.data(), packed.size(), LZMA_FINISH_ANY); },
                     "Invalid lzma dictionary size=" + std::to_string(row.dictionary));
    // A refused dictionary leaves the header incomplete and the sink never called.
    EXPECT_FALSE(decoder.header_complete());
    EXPECT_EQ(out.calls, 0);
  }
}

// END on the last feed means "the stream ends within this input", not "within
// the next output block": a last feed that yields many blocks must decode.
TEST(LzmaStream, FinishEndOnALastFeedOfManyBlocks) {
  const std::string plain = random_text(20000, 6);
  for (bool end_mark : {false, true}) {
    for (std::size_t block : {64u, 1000u, 20000u}) {
      // A first piece of 100 bytes crosses the header, so END also covers a last feed that starts
      // mid-stream; 0 sends everything in one END feed.
      for (std::size_t first_piece : {std::size_t{0}, std::size_t{100}}) {
        SCOPED_TRACE(std::to_string(block) + "-byte blocks, first piece " + std::to_string(first_piece) +
                     (end_mark ? ", with end mark" : ""));
        const std::string packed = lzma_pack(plain, {end_mark});
        stream_output_t out;
        mr::file::lzma_stream_decoder_t decoder(block, out.sink());
        if (first_piece != 0) decoder.feed(packed.data(), first_piece, LZMA_FINISH_ANY);
        decoder.feed(packed.data() + first_piece, packed.size() - first_piece, LZMA_FINISH_END);
        EXPECT_EQ(out.data, plain);
      }
    }
  }
}

// END still means what it says for the block that ends the stream: a stream
// that goes on past its declared size is refused.
TEST(LzmaStream, FinishEndRefusesAStreamLongerThanDeclared) {
  // The 5000-byte text is declared as 4000 bytes, so the stream still holds data when output
  // reaches the declared size.
  const std::string packed = declared(lzma_pack(random_text(5000, 8)), 4000);
  stream_output_t out;
  mr::file::lzma_stream_decoder_t decoder(1000, out.sink());
  try {
    decoder.feed(packed.data(), packed.size(), LZMA_FINISH_END);
    ADD_FAILURE() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::error_code(mv::EC_BAD_LZMA_FILE));
  }
}

TEST(LzmaStream, EmptyOutputBlockEnds) {
  std::string packed = lzma_pack(random_text(100, 2));
  stream_output_t out;
  // An output block size of 0 is accepted: the feed does not throw and the sink gets no bytes.
  mr::file::lzma_stream_decoder_t decoder(0, out.sink());
  decoder.feed(packed.data(), packed.size(), LZMA_FINISH_ANY);
  EXPECT_EQ(out.data, "");
}

}  // namespace
