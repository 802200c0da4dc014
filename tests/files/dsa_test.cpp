// Differential check of the limb arithmetic and dsa_verify against a plain
// big-integer DSA written here with cpp_int. Built twice: once against the
// generated tables, once against tables whose entries are stored unreduced.
#include "files/dsa.hpp"

#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tools/signer.hpp"

#ifdef STILLWICK_UNREDUCED_TABLES
#define DSA_SUITE DsaUnreducedTables
#else
#define DSA_SUITE Dsa
#endif

namespace {

using boost::multiprecision::cpp_int;
using boost::multiprecision::powm;
using mr::tools::from_le_bytes;

// The trusted public key the build used, and the demo private key for signing.
const mr::tools::dsa_key_t& public_key() {
  // The function-local static loads the key file once, on the first call, and every later call
  // returns that same object; private_key below works the same way.
  static const auto key = mr::tools::load_dsa_key(STILLWICK_PUBLIC_KEY_FILE);
  return key;
}
const mr::tools::dsa_key_t& private_key() {
  static const auto key = mr::tools::load_dsa_key(STILLWICK_SOURCE_DIR "/keys/demo.key");
  return key;
}

cpp_int le(const std::string& bytes) {
  return from_le_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
std::string le_bytes(const cpp_int& v, std::size_t count) {
  std::string out(count, '\0');
  mr::tools::to_le_bytes(v, reinterpret_cast<unsigned char*>(&out[0]), count);
  return out;
}
// The loop runs from the top limb down and shifts in one 16-bit limb per step, with limb 0 least
// significant: limbs {0x0201, 0x0403} give 0x04030201, and n = 0 gives 0.
cpp_int limbs_value(const std::uint16_t* limbs, std::size_t n) {
  cpp_int v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 16) | limbs[i];
  return v;
}
// Writes the low 16·n bits of v, least significant limb first, and drops any higher bits, so with
// n = 1 the value 0x12345 stores 0x2345.
void value_limbs(const cpp_int& v, std::uint16_t* limbs, std::size_t n) {
  cpp_int t = v;
  for (std::size_t i = 0; i < n; ++i) {
    limbs[i] = static_cast<std::uint16_t>(static_cast<unsigned>(t & 0xffff));
    t >>= 16;
  }
}
const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Plain DSA: w by Fermat, two modular powers, no Montgomery forms.
int reference_code(const cpp_int& r, const cpp_int& s, const cpp_int& e, const cpp_int& y) {
  // The checks run in a fixed order, r before s and the upper bound before zero, so the first one
  // that fails picks the code: r = 0 with s = q gives 1799, and r = q with s = 0 gives 30471.
  const auto& k = public_key();
  if (r >= k.q) return 30471;
  if (r == 0) return 1799;
  if (s >= k.q) return 30471;
  if (s == 0) return 1799;
  const cpp_int w = powm(s, k.q - 2, k.q);
  // e is not reduced before this product, so the later % q makes e = q act as e = 0 and e = q + 1
  // act as e = 1.
  const cpp_int u1 = e * w % k.q;
  const cpp_int u2 = r * w % k.q;
  // The cpp_int wrappers turn each powm result into a plain value before the product. The product
  // is reduced mod p, then mod q, and only that last value is compared with r.
  const cpp_int v = cpp_int(cpp_int(powm(k.g, u1, k.p)) * cpp_int(powm(y, u2, k.p)) % k.p) % k.q;
  return v == r ? 0 : 3855;
}

struct signed_case_t {
  std::string signature;  // 40 bytes
  std::string digest;     // 20 bytes
};

int product_code(const signed_case_t& c, const std::uint8_t* key_table = mr::file::dsa_public_key) {
  return mr::file::dsa_verify(key_table, u8(c.signature), u8(c.digest));
}
// Splits the signature at byte 20 into r and s and reads the digest as e. y defaults to the loaded
// public key, so a test that uses another key table must also pass that key's y here.
int reference_code(const signed_case_t& c, const cpp_int& y = public_key().y) {
  return reference_code(le(c.signature.substr(0, 20)), le(c.signature.substr(20, 20)), le(c.digest), y);
}

std::string random_bytes(std::mt19937_64& gen, std::size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Signs with the demo private key unless another key is given; the valid-signature tests need this
// default key to pair with the built-in key table.
signed_case_t sign(const std::string& digest, const mr::tools::dsa_key_t& key = private_key()) {
  return {mr::tools::dsa_sign_digest(key, u8(digest)), digest};
}

// Reduces a 192-bit draw modulo bound, so bound must be nonzero. For a bound above 2^192, such as
// the 2^512 limits below, the results stay below 2^192.
cpp_int random_below(std::mt19937_64& gen, const cpp_int& bound) { return le(random_bytes(gen, 24)) % bound; }

// Corruption number kind of a valid case: bit flips in r, s or the digest, random
// r or s, r and s swapped, r or s at or above q, r or s zero.
constexpr int corruption_kinds = 10;
// kind is taken mod corruption_kinds, so callers can pass a loop counter and cycle through all ten
// kinds. above_q lies in [q, 2^160 − 1] and so still fits 20 bytes; it is drawn on every call, so
// the generator advances the same way whatever the kind.
signed_case_t corrupt(signed_case_t c, int kind, std::mt19937_64& gen) {
  const auto& q = public_key().q;
  const cpp_int above_q = q + random_below(gen, (cpp_int(1) << 160) - q);
  switch (kind % corruption_kinds) {
    case 0:
      c.signature[gen() % 20] ^= static_cast<char>(1u << (gen() % 8));
      break;
    case 1:
      c.signature[20 + gen() % 20] ^= static_cast<char>(1u << (gen() % 8));
      break;
    case 2:
      c.digest[gen() % 20] ^= static_cast<char>(1u << (gen() % 8));
      break;
    case 3:
      c.signature.replace(0, 20, le_bytes(random_below(gen, q), 20));
      break;
    case 4:
      c.signature.replace(20, 20, le_bytes(random_below(gen, q), 20));
      break;
    case 5:
      c.signature = c.signature.substr(20) + c.signature.substr(0, 20);
      break;
    case 6:
      c.signature.replace(0, 20, le_bytes(above_q, 20));
      break;
    case 7:
      c.signature.replace(20, 20, le_bytes(above_q, 20));
      break;
    case 8:
      // In kinds 8 and 9 the other half still comes from the signer and is in range, so both
      // always give 1799.
      c.signature.replace(0, 20, std::string(20, '\0'));
      break;
    default:
      c.signature.replace(20, 20, std::string(20, '\0'));
      break;
  }
  return c;
}

// A key pair of the same group whose four key table entries all have room below
// 2^512 to be stored as entry + p, with that unreduced table.
struct unreduced_key_t {
  mr::tools::dsa_key_t key;
  std::vector<std::uint8_t> table;
};
// Keeps p, q and g of the demo key and draws x in [1, q − 1] with y = g^x mod p. Entry m is
// y^(2^(40m))·2^512 mod p, the form the built-in key table holds, and is stored as entry + p,
// which fits 64 bytes only when entry < 2^512 − p. Up to 5000 keys are tried; if none fits, a
// failure is recorded and the last key is returned.
unreduced_key_t key_with_unreduced_table(std::mt19937_64& gen) {
  unreduced_key_t out{private_key(), std::vector<std::uint8_t>(256)};
  const auto& p = out.key.p;
  const cpp_int room = (cpp_int(1) << 512) - p;
  for (int attempt = 0; attempt < 5000; ++attempt) {
    out.key.x = random_below(gen, out.key.q - 1) + 1;
    out.key.y = powm(out.key.g, out.key.x, p);
    bool all = true;
    for (int m = 0; m < 4 && all; ++m) {
      const cpp_int entry = cpp_int(powm(out.key.y, cpp_int(1) << (40 * m), p)) * (cpp_int(1) << 512) % p;
      all = entry < room;
      mr::tools::to_le_bytes(entry + p, &out.table[64 * m], 64);
    }
    if (all) return out;
  }
  ADD_FAILURE() << "no key with room in every entry";
  return out;
}

TEST(DSA_SUITE, BuiltInTablesMatchKeyFile) {
  const auto& k = public_key();
  // R = 2^512 is the Montgomery factor for the 32 limbs of p. Entries are compared with their
  // value times R only mod p, so an entry may be stored as that value plus a multiple of p.
  const cpp_int R = cpp_int(1) << 512;
  EXPECT_EQ(from_le_bytes(mr::file::dsa_p, 64), k.p);
  EXPECT_EQ(from_le_bytes(mr::file::dsa_q, 20), k.q);
  // For the 10 limbs of q, R is 2^160, so dsa_q_r2 must be congruent to R² = 2^320. Both constants
  // are compared mod q, so they need not be below q.
  EXPECT_EQ(from_le_bytes(mr::file::dsa_q_r2, 20) % k.q, (cpp_int(1) << 320) % k.q);
  EXPECT_EQ(from_le_bytes(mr::file::dsa_q_fix, 20) % k.q, (cpp_int(1) << 672) % k.q);
  EXPECT_EQ((k.p * mr::file::dsa_p_mont + 1) % 65536, 0);
  EXPECT_EQ((k.q * mr::file::dsa_q_mont + 1) % 65536, 0);

  int at_or_above_p = 0;
  // Row m of the g table holds the odd powers g^((2j+1)·2^(40m)) for j = 0..15; entry 16·1 + 2,
  // for example, must equal g^(5·2^40)·R mod p. The key table has one entry per row.
  for (unsigned m = 0; m < 4; ++m) {
    for (unsigned j = 0; j < 16; ++j) {
      const cpp_int entry = from_le_bytes(mr::file::dsa_g_table[16 * m + j], 64);
      const cpp_int expected = cpp_int(powm(k.g, cpp_int(2 * j + 1) << (40 * m), k.p)) * R % k.p;
      EXPECT_EQ(entry % k.p, expected) << "g entry " << 16 * m + j;
      if (entry >= k.p) ++at_or_above_p;
    }
    const cpp_int entry = from_le_bytes(mr::file::dsa_public_key + 64 * m, 64);
    EXPECT_EQ(entry % k.p, cpp_int(powm(k.y, cpp_int(1) << (40 * m), k.p)) * R % k.p) << "key entry " << m;
    if (entry >= k.p) ++at_or_above_p;
  }
#ifdef STILLWICK_UNREDUCED_TABLES
  // Of the 68 entries (64 in the g table and 4 in the key table), the unreduced build needs more
  // than 10 at or above p, and the standard build needs none.
  EXPECT_GT(at_or_above_p, 10) << "these tables were meant to be stored unreduced";
#else
  EXPECT_EQ(at_or_above_p, 0);
#endif
}

TEST(DSA_SUITE, RangeCodesCheckRBeforeS) {
  const cpp_int q = public_key().q;
  const cpp_int top = (cpp_int(1) << 160) - 1;
  struct row {
    const char* name;
    cpp_int r, s;
    int expected;
  };
  // The last two rows are in range but are not a signature of the fixed digest, so they reach the
  // final comparison and get 3855.
  const row rows[] = {
      {"r = q", q, 1, 30471},
      {"r = q + 1", q + 1, 1, 30471},
      {"r = 2^160 - 1", top, 1, 30471},
      {"r = 0, s = 0", 0, 0, 1799},
      {"r = 0, s valid", 0, 5, 1799},
      {"r = 0, s = q", 0, q, 1799},
      {"r >= q, s = 0", q, 0, 30471},
      {"r valid, s = 0", 7, 0, 1799},
      {"r valid, s = q", 7, q, 30471},
      {"r valid, s = 2^160 - 1", q - 1, top, 30471},
      {"both in range", q - 1, q - 1, 3855},
      {"smallest in range", 1, 1, 3855},
  };
  const std::string digest(20, '\x5a');
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const signed_case_t c{le_bytes(r.r, 20) + le_bytes(r.s, 20), digest};
    EXPECT_EQ(product_code(c), r.expected);
    EXPECT_EQ(reference_code(c), r.expected);
  }
}

TEST(DSA_SUITE, ValidSignaturesOfRandomDigestsAgree) {
  std::mt19937_64 gen(11);
  for (int i = 0; i < 1200; ++i) {
    const auto c = sign(random_bytes(gen, 20));
    SCOPED_TRACE("case " + std::to_string(i));
    ASSERT_EQ(reference_code(c), 0);
    ASSERT_EQ(product_code(c), 0);
  }
}

TEST(DSA_SUITE, CorruptedSignaturesAgree) {
  std::mt19937_64 gen(12);
  int counts[4] = {};  // 0, 1799, 30471, 3855
  for (int i = 0; i < 2000; ++i) {
    const auto c = corrupt(sign(random_bytes(gen, 20)), i, gen);
    const int expected = reference_code(c);
    SCOPED_TRACE("case " + std::to_string(i) + " kind " + std::to_string(i % corruption_kinds));
    ASSERT_EQ(product_code(c), expected);
    ++counts[expected == 0 ? 0 : expected == 1799 ? 1 : expected == 30471 ? 2 : 3];
  }
  // Each kind runs 200 times. Kinds 8 and 9 always give 1799 and kinds 6 and 7 always give 30471,
  // so 400 is the floor for each of those codes. Most of the 1200 cases from kinds 0 to 5 fail the
  // comparison.
  EXPECT_EQ(counts[0], 0);
  EXPECT_GE(counts[1], 400);
  EXPECT_GE(counts[2], 400);
  EXPECT_GE(counts[3], 1000);
}

TEST(DSA_SUITE, DigestsZeroModuloQAndAboveQ) {
  const auto& q = public_key().q;
  // 0 and q reduce to zero mod q, and q + 1 and 2^160 − 1 lie above q. Each digest must sign and
  // verify, and changing one bit of its last byte must then give 3855 in both verifiers.
  const cpp_int digests[] = {0, q, q + 1, (cpp_int(1) << 160) - 1, q - 1};
  for (const auto& e : digests) {
    SCOPED_TRACE("e = " + e.str(16, std::ios::hex));
    auto c = sign(le_bytes(e, 20));
    EXPECT_EQ(product_code(c), 0);
    EXPECT_EQ(reference_code(c), 0);
    c.digest[19] ^= 0x01;
    EXPECT_EQ(product_code(c), 3855);
    EXPECT_EQ(reference_code(c), 3855);
  }
}

TEST(DSA_SUITE, UnreducedKeyEntriesGiveTheSameResults) {
  std::mt19937_64 gen(13);
  const auto unreduced = key_with_unreduced_table(gen);
  for (int m = 0; m < 4; ++m) ASSERT_GE(from_le_bytes(&unreduced.table[64 * m], 64), unreduced.key.p);
  for (int i = 0; i < 300; ++i) {
    auto c = sign(random_bytes(gen, 20), unreduced.key);
    if (i % 2 == 1) c = corrupt(c, i, gen);
    SCOPED_TRACE("case " + std::to_string(i));
    const int expected = reference_code(c, unreduced.key.y);
    // Even cases stay valid and odd ones are corrupted. The reference must agree with that split
    // before the verifier under test is compared with it.
    ASSERT_EQ(expected == 0, i % 2 == 0);
    ASSERT_EQ(product_code(c, unreduced.table.data()), expected);
  }
}

TEST(DSA_SUITE, InverseModQ) {
  const auto& q = public_key().q;
  // The edge values include 16-bit limb borders such as 65535 and 65536, and the random ones lie
  // in [1, q − 1]. Each inverse comes back as 10 limbs and must lie in [1, q − 1].
  std::vector<cpp_int> values = {1, 2, 3, q - 1, q - 2, (q - 1) / 2, cpp_int(1) << 100, 255, 256, 65535, 65536};
  std::mt19937_64 gen(14);
  for (int i = 0; i < 500; ++i) values.push_back(random_below(gen, q - 1) + 1);
  for (const auto& s : values) {
    SCOPED_TRACE("s = " + s.str(16, std::ios::hex));
    std::uint16_t w[10];
    mr::file::mp_inverse_mod_q(u8(le_bytes(s, 20)), w);
    const cpp_int wv = limbs_value(w, 10);
    EXPECT_GT(wv, 0);
    EXPECT_LT(wv, q);
    EXPECT_EQ(wv * s % q, 1);
  }
  // s at or above q is reduced once first; s = q has no inverse.
  std::uint16_t w[10];
  mr::file::mp_inverse_mod_q(u8(le_bytes(q + 1, 20)), w);
  EXPECT_EQ(limbs_value(w, 10), 1);
  const cpp_int top = (cpp_int(1) << 160) - 1;
  mr::file::mp_inverse_mod_q(u8(le_bytes(top, 20)), w);
  EXPECT_EQ(limbs_value(w, 10) * (top - q) % q, 1);
  mr::file::mp_inverse_mod_q(u8(le_bytes(q, 20)), w);
  EXPECT_EQ(limbs_value(w, 10), 0);
}

TEST(DSA_SUITE, MontgomeryProductMatchesReference) {
  const auto& k = public_key();
  std::mt19937_64 gen(15);
  struct modulus {
    cpp_int m;
    std::uint16_t m_inv;
    std::size_t n;
  };
  // The product is tested for p with 32 limbs and for q with 10. With R = 2^(16n), r_inv is R^(−1)
  // mod m by Fermat, and the output is compared with a·b·R^(−1) only mod m, so it need not be
  // fully reduced.
  const modulus moduli[] = {{k.p, mr::file::dsa_p_mont, 32}, {k.q, mr::file::dsa_q_mont, 10}};
  for (const auto& mod : moduli) {
    const cpp_int limit = cpp_int(1) << (16 * mod.n);
    const cpp_int r_inv = powm(limit % mod.m, mod.m - 2, mod.m);
    std::uint16_t m[32];
    value_limbs(mod.m, m, mod.n);
    std::vector<std::pair<cpp_int, cpp_int>> operands = {
        {0, 0}, {1, 1}, {limit - 1, limit - 1}, {mod.m - 1, mod.m - 1}, {mod.m, limit - 1}};
    for (int i = 0; i < 300; ++i) operands.emplace_back(random_below(gen, limit), random_below(gen, limit));
    for (const auto& [av, bv] : operands) {
      SCOPED_TRACE(std::to_string(mod.n) + " limbs, a = " + av.str(16, std::ios::hex));
      std::uint16_t a[32], b[32], out[32];
      value_limbs(av, a, mod.n);
      value_limbs(bv, b, mod.n);
      mr::file::mp_mont_mul(a, b, out, m, mod.m_inv, mod.n);
      const cpp_int result = limbs_value(out, mod.n);
      EXPECT_EQ(result % mod.m, av * bv % mod.m * r_inv % mod.m);
      // In place, as the exponentiation squares.
      mr::file::mp_mont_mul(a, a, a, m, mod.m_inv, mod.n);
      EXPECT_EQ(limbs_value(a, mod.n) % mod.m, av * av % mod.m * r_inv % mod.m);
    }
  }
}

TEST(DSA_SUITE, MontgomeryReduction) {
  const auto& k = public_key();
  std::uint16_t p[32], q[10];
  value_limbs(k.p, p, 32);
  value_limbs(k.q, q, 10);
  const cpp_int limit = cpp_int(1) << 512;
  // Both reductions are checked against a factor of 2^(−512), so the reduction by q over 32 limbs
  // also removes 2^512, not the 2^160 of q's own 10 limbs.
  const cpp_int p_r_inv = powm(limit % k.p, k.p - 2, k.p);
  const cpp_int q_r_inv = powm(limit % k.q, k.q - 2, k.q);
  std::mt19937_64 gen(16);
  std::vector<cpp_int> values = {0, 1, k.p - 1, k.p, limit - 1};
  for (int i = 0; i < 300; ++i) values.push_back(random_below(gen, limit));
  for (const auto& v : values) {
    SCOPED_TRACE("x = " + v.str(16, std::ios::hex));
    std::uint16_t x[32];
    value_limbs(v, x, 32);
    mr::file::mp_mont_reduce(x, p, mr::file::dsa_p_mont, 32, 32, 32);
    // The bound is ≤ p, so the result may be p itself instead of 0.
    EXPECT_LE(limbs_value(x, 32), k.p);
    EXPECT_EQ(limbs_value(x, 32) % k.p, v * p_r_inv % k.p);

    value_limbs(v % k.p, x, 32);
    mr::file::mp_mont_reduce(x, q, mr::file::dsa_q_mont, 32, 10, 32);
    EXPECT_LE(limbs_value(x, 32), k.q);
    EXPECT_EQ(limbs_value(x, 32) % k.q, v % k.p * q_r_inv % k.q);
  }
}

TEST(DSA_SUITE, WindowsRebuildTheSlice) {
  std::mt19937_64 gen(17);
  // Each slice is a 40-bit value stored in 5 bytes, low byte first. mp_next_window starts at
  // position 40 with digit −1 and returns windows from the top down until the position goes
  // negative.
  std::vector<std::uint64_t> slices = {0, 1, 2, 3, 1ull << 39, (1ull << 40) - 1, 0x5555555555ull, 0xaaaaaaaaaaull};
  for (int i = 0; i < 400; ++i) slices.push_back(gen() & ((1ull << 40) - 1));
  for (std::uint64_t value : slices) {
    for (int width : {2, 5}) {
      SCOPED_TRACE("slice " + std::to_string(value) + " width " + std::to_string(width));
      std::uint8_t slice[5];
      for (int i = 0; i < 5; ++i) slice[i] = static_cast<std::uint8_t>(value >> (8 * i));
      std::int16_t position = 40, digit = -1;
      std::uint64_t rebuilt = 0;
      int last = 40, windows = 0;
      // Each window adds the odd value 2·digit + 1 at its position, so the windows must sum to the
      // slice. Since every window adds at least 1, a zero slice must end at once, and the count
      // check caps the loop at 40 windows.
      for (;;) {
        mr::file::mp_next_window(slice, position, digit, width);
        if (position < 0) break;
        ASSERT_LT(position, last);
        ASSERT_GE(digit, 0);
        ASSERT_LT(digit, 1 << (width - 1));
        const std::uint64_t odd = 2 * static_cast<std::uint64_t>(digit) + 1;
        // The window's bits must not reach into the previous window.
        ASSERT_LE(position + (64 - __builtin_clzll(odd)), last);
        rebuilt += odd << position;
        last = position;
        ASSERT_LE(++windows, 40);
      }
      EXPECT_EQ(rebuilt, value);
    }
  }
}

TEST(DSA_SUITE, DualExponentiationMatchesReference) {
  const auto& k = public_key();
  std::uint16_t p[32];
  value_limbs(k.p, p, 32);
  // y_table[m][0] is key entry m, the Montgomery form of Y = y^(2^(40m)). The first product
  // squares it to Y²·R, and the second multiplies that by the entry in place, so y_table[m][1]
  // holds Y³·R.
  std::uint16_t y_table[4][2][32];
  for (int m = 0; m < 4; ++m) {
    mr::file::mp_from_bytes(mr::file::dsa_public_key + 64 * m, y_table[m][0], 64);
    mr::file::mp_mont_mul(y_table[m][0], y_table[m][0], y_table[m][1], p, mr::file::dsa_p_mont, 32);
    mr::file::mp_mont_mul(y_table[m][0], y_table[m][1], y_table[m][1], p, mr::file::dsa_p_mont, 32);
  }
  const cpp_int R = cpp_int(1) << 512;
  const cpp_int top = (cpp_int(1) << 160) - 1;
  std::mt19937_64 gen(18);
  std::vector<std::pair<cpp_int, cpp_int>> exponents = {{0, 1}, {1, 1}, {top, top}, {0, top}, {k.q, 3}};
  for (int i = 0; i < 200; ++i) exponents.emplace_back(le(random_bytes(gen, 20)), le(random_bytes(gen, 20)) | 1);
  for (const auto& [u1, u2] : exponents) {
    SCOPED_TRACE("u1 = " + u1.str(16, std::ios::hex) + ", u2 = " + u2.str(16, std::ios::hex));
    std::uint16_t acc[32];
    mr::file::mp_dual_exp(acc, u8(le_bytes(u1, 20)), y_table, u8(le_bytes(u2, 20)));
    // The expected value is g^u1·y^u2 times R mod p, so the accumulator is compared in Montgomery
    // form and only mod p.
    const cpp_int expected = cpp_int(powm(k.g, u1, k.p)) * cpp_int(powm(k.y, u2, k.p)) % k.p * R % k.p;
    EXPECT_EQ(limbs_value(acc, 32) % k.p, expected);
  }
}

TEST(DSA_SUITE, BytesToLimbsAndBack) {
  const std::uint8_t bytes[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
  // The limbs start as 0xffff, so the test shows that the top limb's high byte is cleared when an
  // odd byte count fills only its low byte.
  std::uint16_t limbs[3] = {0xffff, 0xffff, 0xffff};
  mr::file::mp_from_bytes(bytes, limbs, 5);
  EXPECT_EQ(limbs[0], 0x0201);
  EXPECT_EQ(limbs[1], 0x0403);
  EXPECT_EQ(limbs[2], 0x0005);
  std::uint8_t back[6] = {0, 0, 0, 0, 0, 0xee};
  mr::file::mp_to_bytes(limbs, back, 5);
  EXPECT_EQ(std::memcmp(back, bytes, 5), 0);
  EXPECT_EQ(back[5], 0xee) << "an odd count writes no byte past the end";
}

}  // namespace
