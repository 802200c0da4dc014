// SHA-0 against published values and an independent whole-message reference;
// verify_signature against signatures made by the test signer.
#include "files/signature.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/signer.hpp"
#include "tools/signer.hpp"

namespace {

using mr::file::sha0_ctx;

// The five words as 40 lowercase hex digits, H0 first; buf holds eight digits and the terminating
// NUL.
std::string hex_words(const std::uint32_t* words) {
  std::string out;
  char buf[9];
  for (int i = 0; i < 5; ++i) {
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(words[i]));
    out += buf;
  }
  return out;
}

// Textbook SHA-0: pad the whole message, expand an 80-word schedule per block.
std::string reference_sha0(const std::string& message) {
  std::uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  std::string m = message;
  const std::uint64_t bits = std::uint64_t{message.size()} * 8;
  // Padding: 0x80, zeros until the length is 56 mod 64, then the 64-bit bit count, big-endian; 55
  // bytes pad to one 64-byte block, 56 bytes to two.
  m += '\x80';
  while (m.size() % 64 != 56) m += '\0';
  for (int i = 7; i >= 0; --i) m += static_cast<char>(bits >> (8 * i));
  auto rotl = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  for (std::size_t off = 0; off < m.size(); off += 64) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
      w[t] = 0;
      for (int j = 0; j < 4; ++j) w[t] = (w[t] << 8) | static_cast<unsigned char>(m[off + 4 * t + j]);
    }
    // No rotation in the schedule expansion; this is what sets SHA-0 apart from SHA-1.
    for (int t = 16; t < 80; ++t) w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
      std::uint32_t f = t < 20   ? (b & c) | (~b & d)
                        : t < 40 ? b ^ c ^ d
                        : t < 60 ? (b & c) | (b & d) | (c & d)
                                 : b ^ c ^ d;
      std::uint32_t k = t < 20 ? 0x5a827999 : t < 40 ? 0x6ed9eba1 : t < 60 ? 0x8f1bbcdc : 0xca62c1d6;
      std::uint32_t temp = rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  return hex_words(h);
}

// Digest by the product code, the input fed in pieces of chunk bytes.
std::string product_sha0(const std::string& message, std::size_t chunk) {
  sha0_ctx ctx;
  mr::file::sha0_init(ctx);
  // A chunk larger than the message, as the tests pass with size + 1, means one update call; an
  // empty message means none.
  for (std::size_t off = 0; off < message.size(); off += chunk) {
    const std::size_t n = std::min(chunk, message.size() - off);
    mr::file::sha0_update(message.data() + off, static_cast<std::uint32_t>(n), ctx);
  }
  mr::file::sha0_final(ctx);
  return hex_words(ctx.state);
}

// Unlike random_text, covers all 256 byte values.
std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

bool verify(const std::string& data, const std::string& signature) {
  return mr::file::verify_signature(data.data(), data.size(), signature.data(), signature.size());
}

const mr::tools::dsa_key_t& demo_key() {
  // Loaded once, on first use, and shared by every test.
  static const auto key = mr::tools::load_dsa_key(STILLWICK_SOURCE_DIR "/keys/demo.key");
  return key;
}

// Hex signature of a digest number given as 20 bytes.
std::string sign_digest_hex(const std::string& digest) {
  // The 20 bytes are signed as the digest number itself, unhashed, so a test can sign any number
  // it builds.
  return mr::tools::to_hex(
      mr::tools::dsa_sign_digest(demo_key(), reinterpret_cast<const std::uint8_t*>(digest.data())));
}

TEST(Sha0, PublishedValuesAndPaddingPaths) {
  struct row {
    std::string input;
    const char* digest;
  };
  const row rows[] = {
      {"", "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
      {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
      {std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
      // 0x80 in the last free word: one block.
      {std::string(55, 'a'), "0ff59f7cb9afc10d7abcdc9ab8c00e0e7b02034f"},
      // 0x80 in word 14: the length needs a second block.
      {std::string(56, 'a'), "f826f1db56ddb270e25f21a7a40c4163b51c47ff"},
      // A full block straight from the input, padding alone in the next.
      {std::string(64, 'a'), "6381391134b901db7a5a03699339bca31c409dde"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("length " + std::to_string(r.input.size()));
    // Both the product and the reference must reach the published digest, which also vouches for
    // the reference used in the later tests.
    EXPECT_EQ(product_sha0(r.input, r.input.size() + 1), r.digest);
    EXPECT_EQ(reference_sha0(r.input), r.digest);
  }
}

TEST(Sha0, AbcWordsAndDigestNumber) {
  sha0_ctx ctx;
  mr::file::sha0_init(ctx);
  mr::file::sha0_update("abc", 3, ctx);
  mr::file::sha0_final(ctx);
  const std::uint32_t words[5] = {0x0164b8a9, 0x14cd2a5e, 0x74c4f7ff, 0x082c4d97, 0xf1edf880};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ctx.state[i], words[i]) << "H" << i;

  // e = 0xf1edf880082c4d9774c4f7ff14cd2a5e0164b8a9, least significant byte first.
  const std::uint8_t expected[20] = {0xa9, 0xb8, 0x64, 0x01, 0x5e, 0x2a, 0xcd, 0x14, 0xff, 0xf7,
                                     0xc4, 0x74, 0x97, 0x4d, 0x2c, 0x08, 0x80, 0xf8, 0xed, 0xf1};
  std::uint8_t number[20];
  // Each word is written least significant byte first, H0 first; the first four bytes a9 b8 64 01
  // are 0x0164b8a9 reversed.
  mr::file::sha0_digest_number(ctx, number);
  EXPECT_EQ(std::string(number, number + 20), std::string(expected, expected + 20));
}

TEST(Sha0, EveryLengthUpToFourBlocksMatchesReference) {
  // Lengths 0 to 260 put the padding at every offset within a block, in messages of one to five
  // padded blocks.
  const std::string data = pattern(260, 1);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    SCOPED_TRACE("length " + std::to_string(n));
    const std::string m = data.substr(0, n);
    EXPECT_EQ(product_sha0(m, n + 1), reference_sha0(m));
  }
}

TEST(Sha0, StreamingInChunksOfEverySize) {
  const std::string data = pattern(300, 2);
  const std::string expected = reference_sha0(data);
  // Every chunk size from 1 to 300, so update calls meet block boundaries at every alignment.
  for (std::size_t chunk = 1; chunk <= data.size(); ++chunk) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    EXPECT_EQ(product_sha0(data, chunk), expected);
  }
}

TEST(Sha0, UnevenPiecesAroundWholeBlocks) {
  // A partial word, then enough for several whole blocks loaded straight from the input.
  const std::string data = pattern(1000, 3);
  const std::string expected = reference_sha0(data);
  // Two splits contain zero-length updates, which must change nothing.
  const std::vector<std::vector<std::size_t>> splits = {{1, 63, 936}, {3, 200, 797},   {64, 64, 872},
                                                        {65, 0, 935}, {127, 129, 744}, {0, 0, 1000}};
  for (const auto& pieces : splits) {
    sha0_ctx ctx;
    mr::file::sha0_init(ctx);
    std::size_t off = 0;
    for (std::size_t n : pieces) {
      mr::file::sha0_update(data.data() + off, static_cast<std::uint32_t>(n), ctx);
      off += n;
    }
    mr::file::sha0_final(ctx);
    SCOPED_TRACE(std::to_string(pieces[0]) + "+" + std::to_string(pieces[1]));
    EXPECT_EQ(hex_words(ctx.state), expected);
  }
}

TEST(VerifySignature, SignedBytesVerify) {
  // 55, 56, 64 and 65 sit on the padding boundaries checked above.
  for (std::size_t size : {1, 3, 55, 56, 64, 65, 1000}) {
    const std::string data = pattern(size, 10 + static_cast<unsigned>(size));
    SCOPED_TRACE("size " + std::to_string(size));
    EXPECT_TRUE(verify(data, sign_bytes(data)));
  }
}

TEST(VerifySignature, SignatureTextForms) {
  const std::string data = "url=http://update.example/\n";
  const std::string sig = sign_bytes(data);
  // 80 hex digits encode 40 bytes.
  ASSERT_EQ(sig.size(), 80u);
  std::string lower = sig;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct row {
    const char* name;
    std::string text;
    bool expected;
  };
  // The rows show the rule: at least 80 hex digits in either case, with further digits ignored
  // when they come in whole bytes; an odd count, any non-hex character or a prefix is refused.
  const row rows[] = {
      {"80 digits", sig, true},
      {"lower case", lower, true},
      {"82 digits, 41st byte ignored", sig + "7F", true},
      {"many extra bytes ignored", sig + std::string(200, '0'), true},
      {"empty", "", false},
      {"79 digits", sig.substr(0, 79), false},
      {"78 digits", sig.substr(0, 78), false},
      {"81 digits", sig + "0", false},
      {"blank inside", sig.substr(0, 40) + " " + sig.substr(40), false},
      {"line break inside", sig.substr(0, 40) + "\n" + sig.substr(40), false},
      {"0x prefix", "0x" + sig, false},
      {"non-hex digit", sig.substr(0, 10) + "G" + sig.substr(11), false},
      {"trailing blank", sig + " ", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(verify(data, r.text), r.expected);
  }
}

TEST(VerifySignature, EmptyDataNeverVerifies) {
  // A signature that is valid for the empty message is still refused.
  const std::string sig = sign_bytes("");
  EXPECT_FALSE(mr::file::verify_signature("", 0, sig.data(), sig.size()));
}

TEST(VerifySignature, TamperedByteAnywhereFails) {
  const std::string data = "url=http://a.example/\nurl=http://b.example/\r\n" + pattern(90, 4);
  const std::string sig = sign_bytes(data);
  ASSERT_TRUE(verify(data, sig));
  // Each byte is flipped in its low bit, its high bit and all bits, and every altered message must
  // fail.
  for (std::size_t i = 0; i < data.size(); ++i) {
    for (unsigned char mask : {0x01, 0x80, 0xff}) {
      std::string bad = data;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      SCOPED_TRACE("byte " + std::to_string(i) + " mask " + std::to_string(mask));
      EXPECT_FALSE(verify(bad, sig));
    }
  }
  // Dropping the last byte or adding a newline at either end must also fail.
  EXPECT_FALSE(verify(data.substr(0, data.size() - 1), sig));
  EXPECT_FALSE(verify(data + "\n", sig));
  EXPECT_FALSE(verify("\n" + data, sig));
}

TEST(VerifySignature, TamperedSignatureDigitFails) {
  const std::string data = "[zsl]\r\nurl=http://a.example/\r\n";
  const std::string sig = sign_bytes(data);
  for (std::size_t i = 0; i < sig.size(); ++i) {
    std::string bad = sig;
    // Each digit becomes 0 or 1, whichever differs from it, so every change is real.
    bad[i] = bad[i] == '0' ? '1' : '0';
    SCOPED_TRACE("digit " + std::to_string(i));
    EXPECT_FALSE(verify(data, bad));
  }
}

TEST(VerifySignature, OtherDigestFormsDoNotVerify) {
  const std::string data = "url=http://a.example/\n";

  // The standard DSA reading of the SHA-0 digest: big-endian, H0 most significant.
  std::string number = mr::tools::sha0_digest_number_of(data.data(), data.size());
  const std::string big_endian(number.rbegin(), number.rend());
  // SHA-1 in place of SHA-0, in this system's word order.
  unsigned char sha1[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sha1);
  std::string sha1_number;
  // Each SHA-1 word goes least significant byte first, H0 first, the same layout as
  // sha0_digest_number, so only the hash function differs from the accepted form.
  for (int w = 0; w < 5; ++w) {
    for (int j = 3; j >= 0; --j) sha1_number += static_cast<char>(sha1[4 * w + j]);
  }

  EXPECT_TRUE(verify(data, sign_digest_hex(number))) << "the system's own form must verify";
  EXPECT_FALSE(verify(data, sign_digest_hex(big_endian)));
  EXPECT_FALSE(verify(data, sign_digest_hex(sha1_number)));
}

TEST(VerifySignature, OtherPrivateKeyDoesNotVerify) {
  // Same p, q, g and y with x one higher; its signatures must not verify against y.
  mr::tools::dsa_key_t other = demo_key();
  other.x = other.x + 1;
  const std::string data = "url=http://a.example/\n";
  EXPECT_FALSE(verify(data, mr::tools::sign_bytes(other, data.data(), data.size())));
}

TEST(VerifySignature, SignedRangeBeyondFourGibibytesIsRefused) {
  // 2^32 + 64 zero bytes: a 32-bit count would hash only the first 64 and accept
  // their signature for the whole range.
  const std::size_t size = (std::size_t{1} << 32) + 64;
  // An anonymous private mapping reads as zeros, so its first 64 bytes equal head; MAP_NORESERVE
  // keeps the 4 GiB range from reserving swap.
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  const std::string head(64, '\0');
  const std::string sig = sign_bytes(head);
  ASSERT_TRUE(verify(head, sig));
  EXPECT_FALSE(mr::file::verify_signature(static_cast<const char*>(map), size, sig.data(), sig.size()));
  munmap(map, size);
}

}  // namespace
