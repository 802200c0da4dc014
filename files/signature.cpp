/*
 * Checks a hex-encoded DSA signature over a byte range. The data is first hashed with a SHA-0
 * digest, which uses the 1993 schedule, and the 20-byte result is passed to dsa_verify with the
 * built-in key table. The hash context must be driven in order: init, update, final, then
 * digest_number. Update packs bytes big-endian into block words and transforms at every 16th word;
 * final pads with 0x80 and the bit count.
 */
#include "files/signature.hpp"

#include <boost/algorithm/hex.hpp>
#include <iterator>
#include <limits>
#include <string>

#include "files/dsa.hpp"

namespace mr::file {

namespace {

// Only called with n of 5 or 30; n = 0 would shift by 32.
std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

std::uint32_t load_word(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

bool verify_signature(const char* data, std::size_t size, const char* signature, std::size_t signature_length) {
  // An empty range never verifies, whatever the signature.
  if (size == 0) return false;
  // The digest counts bytes in 32 bits: past that, the tail of the data would go
  // unhashed and a signature of the head alone would be accepted.
  if (size > std::numeric_limits<std::uint32_t>::max()) return false;

  std::string decoded;
  decoded.reserve(signature_length / 2);
  try {
    boost::algorithm::unhex(signature, signature + signature_length, std::back_inserter(decoded));
  } catch (const boost::algorithm::hex_decode_error&) {
    return false;
  }
  // dsa_verify reads r from bytes 0-19 and s from bytes 20-39, so any hex beyond 80 digits is
  // ignored.
  if (decoded.size() < 40) return false;

  sha0_ctx ctx;
  sha0_init(ctx);
  sha0_update(data, static_cast<std::uint32_t>(size), ctx);
  sha0_final(ctx);
  std::uint8_t digest[20];
  sha0_digest_number(ctx, digest);

  return dsa_verify(dsa_public_key, reinterpret_cast<const std::uint8_t*>(decoded.data()), digest) == dsa_valid;
}

void sha0_init(sha0_ctx& state) {
  state.state[0] = 0x67452301;
  state.state[1] = 0xefcdab89;
  state.state[2] = 0x98badcfe;
  state.state[3] = 0x10325476;
  state.state[4] = 0xc3d2e1f0;
  state.count = 0;
  state.word_index = 0;
  for (auto& w : state.block) w = 0;
  // Counts the bytes still missing from the current word; 4 means the word is fresh.
  state.bytes_left = 4;
}

void sha0_update(const char* bytes, std::uint32_t count, sha0_ctx& state) {
  state.count += count;
  auto p = reinterpret_cast<const unsigned char*>(bytes);
  const auto end = p + count;
  while (p != end) {
    // Four shifts fill a word completely, so whatever the schedule left in it is gone.
    state.block[state.word_index] = (state.block[state.word_index] << 8) | *p++;
    if (--state.bytes_left != 0) continue;
    state.bytes_left = 4;
    if (++state.word_index != 16) continue;
    sha0_transform(state);
    state.word_index = 0;
    // Reached only with word_index back at 0, so whole 64-byte blocks can be loaded straight from
    // the input.
    while (end - p >= 64) {
      for (int i = 0; i < 16; ++i) state.block[i] = load_word(p + 4 * i);
      sha0_transform(state);
      p += 64;
    }
  }
}

void sha0_final(sha0_ctx& state) {
  std::uint32_t& word = state.block[state.word_index];
  word = (word << 8) | 0x80;
  // Left-aligns the partial word. One byte 0x61 leaves bytes_left 3, giving 0x6180, then two
  // shifts give 0x61800000. A fresh word takes four shifts in total, which clears stale schedule
  // bits.
  for (std::uint32_t i = 1; i < state.bytes_left; ++i) word <<= 8;
  ++state.word_index;
  for (std::uint32_t i = state.word_index; i < 16; ++i) state.block[i] = 0;
  // Index 15 or 16 means word 14 is taken, so the length cannot fit in this block.
  if (state.word_index > 14) {
    // No room left for the length: it goes into a block of its own.
    sha0_transform(state);
    for (auto& w : state.block) w = 0;
  }
  state.block[14] = 0;
  state.block[15] = state.count * 8;
  sha0_transform(state);
}

void sha0_transform(sha0_ctx& state) {
  std::uint32_t* w = state.block;
  std::uint32_t a = state.state[0], b = state.state[1], c = state.state[2], d = state.state[3], e = state.state[4];
  for (int t = 0; t < 80; ++t) {
    if (t >= 16) {
      // The 1993 schedule: no rotation here, unlike SHA-1.
      w[t & 15] = w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15];
    }
    std::uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const std::uint32_t temp = rotl(a, 5) + f + e + k + w[t & 15];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  state.state[0] += a;
  state.state[1] += b;
  state.state[2] += c;
  state.state[3] += d;
  state.state[4] += e;
}

void sha0_digest_number(const sha0_ctx& state, std::uint8_t (&out)[20]) {
  // state[i] is stored low byte first, so out is a little-endian number whose lowest bytes come
  // from state[0].
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state.state[i] >> (8 * j));
  }
}

}  // namespace mr::file
