// The one signature check that ZSL, INI and LST files share, and the SHA-0
// digest it runs on. Stateless; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mr::file {

// True when the hexadecimal text signature[0..signature_length) (r then s, 20
// little-endian bytes each; bytes past the 40th ignored) is a valid signature of
// data[0..size) under the built-in public key. Every refusal is false; only
// allocation failure throws.
bool verify_signature(const char* data, std::size_t size, const char* signature, std::size_t signature_length);

// SHA-0 (FIPS PUB 180, 1993): SHA-1 without the rotation in the message schedule.
struct sha0_ctx {
  std::uint32_t state[5];    // H0..H4
  std::uint32_t count;       // bytes hashed so far, modulo 2^32
  std::uint32_t word_index;  // block word being filled, 0..15
  std::uint32_t block[16];   // W0..W15, first byte of a word most significant
  std::uint32_t bytes_left;  // bytes still missing from the current word, 1..4
};

// Starts a digest: the standard initial words, an empty block, 4 bytes left.
void sha0_init(sha0_ctx& state);
// Adds count bytes; whole 64-byte blocks are compressed straight from the input.
void sha0_update(const char* bytes, std::uint32_t count, sha0_ctx& state);
// Pads with the 32-bit bit count; afterwards state.state holds the digest.
void sha0_final(sha0_ctx& state);
// Compresses state.block into state.state; the block words are used up.
void sha0_transform(sha0_ctx& state);

// The digest number of a finished state as the 20 bytes the DSA check takes:
// H0..H4 each little-endian, one after the other (H0 least significant).
void sha0_digest_number(const sha0_ctx& state, std::uint8_t (&out)[20]);

}  // namespace mr::file
