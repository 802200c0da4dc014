// DSA verification (512-bit p, 160-bit q) on the program's own multi-precision
// arithmetic: 16-bit limbs, least significant first, Montgomery products. Pure
// functions over the built-in constant tables and stack data; nothing allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mr::file {

// Built-in group and key, generated at build time from the trusted public key
// file. Byte tables are little-endian; entries in Montgomery form (times 2^512)
// may be any representative below 2^512.
extern const std::uint8_t dsa_p[64];
extern const std::uint8_t dsa_q[20];
extern const std::uint8_t dsa_q_r2[20];         // 2^320 mod q
extern const std::uint8_t dsa_q_fix[20];        // 2^672 mod q
extern const std::uint16_t dsa_p_mont;          // -p^-1 mod 2^16
extern const std::uint16_t dsa_q_mont;          // -q^-1 mod 2^16
extern const std::uint8_t dsa_g_table[64][64];  // [16m + k]: g^((2k+1)*2^(40m)) * 2^512 mod p
extern const std::uint8_t dsa_public_key[256];  // [64m..]: y^(2^(40m)) * 2^512 mod p, m = 0..3

// Results of dsa_verify.
constexpr int dsa_valid = 0;
constexpr int dsa_zero = 1799;           // r or s is zero
constexpr int dsa_out_of_range = 30471;  // r or s is not below q
constexpr int dsa_mismatch = 3855;       // well-formed but does not match

// Checks signature (r = bytes 0-19, s = bytes 20-39) against the 20-byte digest
// number under the 256-byte key table; returns one of the results above.
int dsa_verify(const std::uint8_t* public_key, const std::uint8_t* signature, const std::uint8_t* digest);

// Little-endian bytes to limbs and back; an odd count leaves the last limb one byte.
void mp_from_bytes(const std::uint8_t* bytes, std::uint16_t* limbs, std::size_t count);
void mp_to_bytes(const std::uint16_t* limbs, std::uint8_t* bytes, std::size_t count);

// out = a*b*2^(-16n) mod m, below 2^(16n); out may alias a or b. n <= 32.
void mp_mont_mul(const std::uint16_t* a, const std::uint16_t* b, std::uint16_t* out, const std::uint16_t* m,
                 std::uint16_t m_inv, std::size_t n);
// x = x*2^(-16k) mod m in place; below m + 1 when x < 2^(16*x_limbs) and k = x_limbs.
void mp_mont_reduce(std::uint16_t* x, const std::uint16_t* m, std::uint16_t m_inv, std::size_t x_limbs,
                    std::size_t m_limbs, std::size_t k);
// x = x - m over n limbs, the final borrow dropped.
void mp_sub_modulus(std::uint16_t* x, const std::uint16_t* m, std::size_t n);
// Next window of a 40-bit slice below position (40 before the first call); a
// negative position means the slice is exhausted. digit = (window value - 1) / 2.
void mp_next_window(const std::uint8_t* slice, std::int16_t& position, std::int16_t& digit, int width);
// acc = g^u1 * y^u2 * 2^512 mod p, below 2^512; y_table[m][0..1] are the Montgomery
// forms of y^(2^(40m)) and its cube.
void mp_dual_exp(std::uint16_t* acc, const std::uint8_t* u1, const std::uint16_t (*y_table)[2][32],
                 const std::uint8_t* u2);
// w = s^-1 mod q (0 < w < q) for 0 < s; a non-invertible s gives w = 0.
void mp_inverse_mod_q(const std::uint8_t* s, std::uint16_t* w);

}  // namespace mr::file
