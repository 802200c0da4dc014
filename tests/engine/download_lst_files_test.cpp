// The file workers' checking functions: streamed SHA-256 with its exact messages,
// hexadecimal text and the content-addressed path.
#include "engine/download_lst_files.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <string>

#include "framework/error.hpp"
#include "tests/support/process.hpp"
#include "tests/support/zone_builder.hpp"

namespace {

using mr::task::check_sha256;

// Each byte becomes two lower-case digits, high nibble first: bytes 0x0f and 0xf0 give "0ff0". The
// zero byte is built with an explicit length 1, since a one-argument constructor would stop at the
// NUL and give an empty string.
TEST(ToHex, LowerCaseHighNibbleFirst) {
  const struct {
    std::string bytes;
    std::string hex;
  } rows[] = {
      {"", ""},
      {std::string("\x00", 1), "00"},
      {"\xab\xcd\xef", "abcdef"},
      {"\x0f\xf0", "0ff0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hex);
    EXPECT_EQ(mr::task::to_hex(row.bytes), row.hex);
  }
}

// The path is "stock/", the hex of the first byte, "/", then the hex of the whole digest: bytes ab
// 01 ff give stock/ab/ab01ff.
TEST(StockPath, FirstByteDirectoryThenWholeDigest) {
  EXPECT_EQ(mr::task::stock_path("\xab\x01\xff"), "stock/ab/ab01ff");
}

class CheckSha256 : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir("sha256");
    // More than one 8192-byte block, so the digest is fed in pieces.
    for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + i % 26);
    path = dir + "/data.bin";
    write_text_file(path, content);
  }
  void TearDown() override { boost::filesystem::remove_all(dir); }
  std::string dir, path, content;
};

TEST_F(CheckSha256, MatchingDigestPasses) {
  // The expected digest is passed as raw bytes, not as hex text.
  EXPECT_NO_THROW(check_sha256("data.bin", path, sha256_bytes(content), "z"));
}

// Any expected value other than the exact digest throws fw_exception_t with EC_BAD_CHECKSUM, wrong
// length or empty included. The message has two spaces before "expected" and both digests in hex.
TEST_F(CheckSha256, MismatchNamesBothDigests) {
  struct row_t {
    std::string label;
    std::string expected;
  };
  const std::string good = sha256_bytes(content);
  std::string flipped = good;
  // Flips the lowest bit of the last of the 32 digest bytes.
  flipped[31] = static_cast<char>(flipped[31] ^ 1);
  const row_t rows[] = {
      {"one byte off", flipped},
      {"too short", good.substr(0, 31)},
      {"too long", good + "x"},
      {"empty", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    try {
      check_sha256("data.bin", path, row.expected, "z");
      FAIL() << "no exception";
    } catch (const fw_exception_t& e) {
      EXPECT_EQ(e.code, mv::make_error_code(mv::EC_BAD_CHECKSUM));
      EXPECT_EQ(std::string(e.what()),
                "data.bin: SHA256 sum mismatch:  expected " + hex_of(row.expected) + ", got " + hex_of(good));
    }
  }
}

// A missing file throws boost's system_error from the open step with errno 2, not fw_exception_t.
TEST_F(CheckSha256, MissingFileIsAnOpenError) {
  try {
    check_sha256("gone", dir + "/gone", sha256_bytes(""), "z");
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "open: No such file or directory [system:2]");
  }
}

// A link is never hashed in place of a file, even one to the right content.
TEST_F(CheckSha256, LinkIsAnOpenError) {
  // The link points at the file whose digest matched above, so only the link itself can cause the
  // refusal.
  boost::filesystem::create_symlink(path, dir + "/link");
  try {
    check_sha256("link", dir + "/link", sha256_bytes(content), "z");
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "open: Too many levels of symbolic links [system:40]");
  }
}

// A directory opens, so the error comes from the read step with errno 21.
TEST_F(CheckSha256, DirectoryIsAReadError) {
  try {
    check_sha256("d", dir, sha256_bytes(""), "z");
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "read: Is a directory [system:21]");
  }
}

}  // namespace
