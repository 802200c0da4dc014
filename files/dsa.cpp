#include "files/dsa.hpp"

#include <cstring>

namespace mr::file {

namespace {

constexpr std::size_t p_limbs = 32;
constexpr std::size_t q_limbs = 10;
constexpr std::size_t q_bytes = 20;
// Euclid works on q and s with one spare top byte each.
constexpr std::size_t e_bytes = q_bytes + 1;

// Sign of a - b over n limbs, compared from the most significant limb.
int mp_compare(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

bool mp_is_zero(const std::uint16_t* a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

// 0 when 0 < v < q, else the result code that refuses it.
int dsa_check_range(const std::uint16_t* v, const std::uint16_t* q) {
  if (mp_compare(v, q, q_limbs) >= 0) return dsa_out_of_range;
  if (mp_is_zero(v, q_limbs)) return dsa_zero;
  return dsa_valid;
}

// Byte-string helpers for the extended Euclid, little-endian over e_bytes.

bool bytes_is_zero(const std::uint8_t* a) {
  for (std::size_t i = 0; i < e_bytes; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

bool bytes_is_one(const std::uint8_t* a) {
  if (a[0] != 1) return false;
  for (std::size_t i = 1; i < e_bytes; ++i) {
    if (a[i] != 0) return false;
  }
  return true;
}

int bytes_compare(const std::uint8_t* a, const std::uint8_t* b) {
  for (std::size_t i = e_bytes; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// a -= b over e_bytes; returns the final borrow.
unsigned bytes_sub(std::uint8_t* a, const std::uint8_t* b) {
  unsigned borrow = 0;
  for (std::size_t i = 0; i < e_bytes; ++i) {
    const int d = int{a[i]} - int{b[i]} - int(borrow);
    a[i] = static_cast<std::uint8_t>(d);
    borrow = d < 0 ? 1 : 0;
  }
  return borrow;
}

// Index of the most significant non-zero byte; a must not be zero.
std::size_t bytes_top(const std::uint8_t* a) {
  std::size_t i = e_bytes - 1;
  while (i > 0 && a[i] == 0) --i;
  return i;
}

// quotient = dividend / divisor, remainder = dividend % divisor, one quotient byte
// at a time. divisor must not be zero. The remainder carries one extra byte so a
// quotient byte that came out too large shows as a negative partial remainder.
void bytes_divide(const std::uint8_t* dividend, const std::uint8_t* divisor, std::uint8_t* quotient,
                  std::uint8_t* remainder) {
  std::uint8_t r[e_bytes + 1];
  std::memcpy(r, dividend, e_bytes);
  r[e_bytes] = 0;
  std::memset(quotient, 0, e_bytes);

  const std::size_t nb = bytes_top(divisor);
  const std::size_t na = bytes_top(dividend);
  if (na >= nb) {
    // The divisor's leading one or two bytes; truncating the rest can only make an
    // estimate too large, never too small, so correction only ever adds back.
    const std::uint32_t lead = nb == 0 ? divisor[0] : (std::uint32_t{divisor[nb]} << 8) | divisor[nb - 1];
    const std::size_t low = nb == 0 ? 0 : 1;
    for (std::size_t i = na - nb + 1; i-- > 0;) {
      // Remainder bytes at the divisor's leading positions shifted by i, plus one above.
      const std::size_t top = nb + i;
      std::uint32_t head = (std::uint32_t{r[top + 1]} << 8) | r[top];
      if (low != 0) head = (head << 8) | r[top - 1];
      std::uint32_t digit = head / lead;
      if (digit > 255) digit = 255;
      if (digit == 0) continue;

      // r -= digit * divisor * 256^i
      std::uint32_t carry = 0;
      int borrow = 0;
      for (std::size_t j = 0; i + j <= e_bytes; ++j) {
        const std::uint32_t prod = (j < e_bytes ? digit * divisor[j] : 0) + carry;
        carry = prod >> 8;
        const int d = int{r[i + j]} - int(prod & 0xff) - borrow;
        r[i + j] = static_cast<std::uint8_t>(d);
        borrow = d < 0 ? 1 : 0;
      }
      bool negative = borrow != 0 || carry != 0;
      while (negative) {
        // Add the divisor back once per step the estimate was too large.
        --digit;
        unsigned c = 0;
        for (std::size_t j = 0; i + j <= e_bytes; ++j) {
          const unsigned s = unsigned{r[i + j]} + (j < e_bytes ? divisor[j] : 0u) + c;
          r[i + j] = static_cast<std::uint8_t>(s);
          c = s >> 8;
        }
        // A carry out of the top byte cancels the borrow that made it negative.
        negative = c == 0;
      }
      quotient[i] = static_cast<std::uint8_t>(digit);
    }
  }
  std::memcpy(remainder, r, e_bytes);
}

// out = low e_bytes of addend + a * b.
void bytes_mul_add(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* addend, std::uint8_t* out) {
  std::uint32_t acc[2 * e_bytes] = {};
  for (std::size_t i = 0; i < e_bytes; ++i) {
    if (a[i] == 0) continue;
    for (std::size_t j = 0; j < e_bytes; ++j) acc[i + j] += std::uint32_t{a[i]} * b[j];
  }
  std::uint32_t carry = 0;
  for (std::size_t i = 0; i < e_bytes; ++i) {
    const std::uint32_t v = acc[i] + addend[i] + carry;
    out[i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
}

// The exponent slice bit at position.
bool slice_bit(const std::uint8_t* slice, int position) { return (slice[position >> 3] >> (position & 7)) & 1; }

}  // namespace

void mp_from_bytes(const std::uint8_t* bytes, std::uint16_t* limbs, std::size_t count) {
  for (std::size_t j = 0; 2 * j < count; ++j) {
    limbs[j] = bytes[2 * j];
    if (2 * j + 1 < count) limbs[j] = static_cast<std::uint16_t>(limbs[j] | (bytes[2 * j + 1] << 8));
  }
}

void mp_to_bytes(const std::uint16_t* limbs, std::uint8_t* bytes, std::size_t count) {
  for (std::size_t j = 0; 2 * j < count; ++j) {
    bytes[2 * j] = static_cast<std::uint8_t>(limbs[j]);
    if (2 * j + 1 < count) bytes[2 * j + 1] = static_cast<std::uint8_t>(limbs[j] >> 8);
  }
}

void mp_mont_mul(const std::uint16_t* a, const std::uint16_t* b, std::uint16_t* out, const std::uint16_t* m,
                 std::uint16_t m_inv, std::size_t n) {
  // Limb n may hold up to 17 bits between the add and the shift; it lives in 32.
  std::uint16_t t[p_limbs] = {};
  std::uint32_t top = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t bi = b[i];
    std::uint32_t carry = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t v = t[j] + a[j] * bi + carry;
      t[j] = static_cast<std::uint16_t>(v);
      carry = v >> 16;
    }
    top += carry;

    const std::uint32_t u = static_cast<std::uint16_t>(t[0] * std::uint32_t{m_inv});
    carry = (t[0] + u * m[0]) >> 16;
    for (std::size_t j = 1; j < n; ++j) {
      const std::uint32_t v = t[j] + u * m[j] + carry;
      t[j - 1] = static_cast<std::uint16_t>(v);
      carry = v >> 16;
    }
    top += carry;
    t[n - 1] = static_cast<std::uint16_t>(top);
    top >>= 16;
  }
  while (top != 0) {
    std::uint32_t borrow = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t d = std::uint32_t{t[j]} - m[j] - borrow;
      t[j] = static_cast<std::uint16_t>(d);
      borrow = (d >> 16) & 1;
    }
    top -= borrow;
  }
  std::memcpy(out, t, n * sizeof(std::uint16_t));
}

void mp_mont_reduce(std::uint16_t* x, const std::uint16_t* m, std::uint16_t m_inv, std::size_t x_limbs,
                    std::size_t m_limbs, std::size_t k) {
  for (std::size_t step = 0; step < k; ++step) {
    const std::uint32_t f = static_cast<std::uint16_t>(x[0] * std::uint32_t{m_inv});
    std::uint32_t carry = 0;
    for (std::size_t j = 0; j < m_limbs; ++j) {
      const std::uint32_t v = x[j] + f * m[j] + carry;
      x[j] = static_cast<std::uint16_t>(v);
      carry = v >> 16;
    }
    for (std::size_t j = m_limbs; j < x_limbs; ++j) {
      const std::uint32_t v = x[j] + carry;
      x[j] = static_cast<std::uint16_t>(v);
      carry = v >> 16;
    }
    // x[0] is zero now: dividing by 2^16 is a shift by one limb.
    std::memmove(x, x + 1, (x_limbs - 1) * sizeof(std::uint16_t));
    x[x_limbs - 1] = static_cast<std::uint16_t>(carry);
  }
}

void mp_sub_modulus(std::uint16_t* x, const std::uint16_t* m, std::size_t n) {
  std::uint32_t borrow = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint32_t d = std::uint32_t{x[j]} - m[j] - borrow;
    x[j] = static_cast<std::uint16_t>(d);
    borrow = (d >> 16) & 1;
  }
}

void mp_next_window(const std::uint8_t* slice, std::int16_t& position, std::int16_t& digit, int width) {
  --position;
  if (position < 0) return;
  int top = position;
  while (top >= 0 && !slice_bit(slice, top)) --top;
  if (top < 0) {
    position = -1;
    return;
  }
  int low = top - width + 1;
  if (low < 0) low = 0;
  int v = 0;
  for (int b = top; b >= low; --b) v = (v << 1) | int(slice_bit(slice, b));
  while ((v & 1) == 0) {
    v >>= 1;
    ++low;
  }
  position = static_cast<std::int16_t>(low);
  digit = static_cast<std::int16_t>((v - 1) / 2);
}

void mp_dual_exp(std::uint16_t* acc, const std::uint8_t* u1, const std::uint16_t (*y_table)[2][32],
                 const std::uint8_t* u2) {
  std::uint16_t p[p_limbs];
  mp_from_bytes(dsa_p, p, sizeof dsa_p);

  // Streams in their fixed order: u1 slice 0, u2 slice 0, u1 slice 1, ...
  constexpr int streams = 8;
  std::int16_t position[streams];
  std::int16_t digit[streams] = {};
  for (int s = 0; s < streams; ++s) {
    position[s] = 40;
    mp_next_window((s % 2 == 0 ? u1 : u2) + 5 * (s / 2), position[s], digit[s], s % 2 == 0 ? 5 : 2);
  }

  std::uint16_t entry[p_limbs];
  auto table_entry = [&](int s) -> const std::uint16_t* {
    const int m = s / 2;
    if (s % 2 == 1) return y_table[m][digit[s]];
    mp_from_bytes(dsa_g_table[16 * m + digit[s]], entry, 64);
    return entry;
  };
  auto advance = [&](int s) {
    mp_next_window((s % 2 == 0 ? u1 : u2) + 5 * (s / 2), position[s], digit[s], s % 2 == 0 ? 5 : 2);
  };

  // Without any window (impossible for a valid call) the result is 0, which
  // matches no signature.
  std::memset(acc, 0, p_limbs * sizeof(std::uint16_t));
  int highest = -1;
  for (int s = 0; s < streams; ++s) {
    if (position[s] > highest) highest = position[s];
  }
  if (highest < 0) return;
  for (int s = 0; s < streams; ++s) {
    if (position[s] == highest) {
      std::memcpy(acc, table_entry(s), p_limbs * sizeof(std::uint16_t));
      advance(s);
      break;
    }
  }
  for (int j = highest; j >= 0; --j) {
    if (j < highest) mp_mont_mul(acc, acc, acc, p, dsa_p_mont, p_limbs);
    for (int s = 0; s < streams; ++s) {
      if (position[s] != j) continue;
      mp_mont_mul(acc, table_entry(s), acc, p, dsa_p_mont, p_limbs);
      advance(s);
    }
  }
}

void mp_inverse_mod_q(const std::uint8_t* s, std::uint16_t* w) {
  std::uint8_t q[e_bytes] = {};
  std::memcpy(q, dsa_q, q_bytes);
  std::uint8_t b[e_bytes] = {};
  std::memcpy(b, s, q_bytes);
  if (bytes_compare(b, q) >= 0) bytes_sub(b, q);

  std::memset(w, 0, q_limbs * sizeof(std::uint16_t));
  if (bytes_is_zero(b)) return;

  // a = c_a * s and b = c_b * s modulo q; the cofactors alternate in sign, so
  // only their magnitudes are kept, with the sign of c_b in a flag.
  std::uint8_t a[e_bytes];
  std::memcpy(a, q, e_bytes);
  std::uint8_t c_a[e_bytes] = {};
  std::uint8_t c_b[e_bytes] = {1};
  bool negative = false;
  while (!bytes_is_one(b)) {
    // A common factor: s has no inverse (q is not prime).
    if (bytes_is_zero(b)) return;
    std::uint8_t quotient[e_bytes];
    std::uint8_t remainder[e_bytes];
    bytes_divide(a, b, quotient, remainder);
    std::uint8_t c_next[e_bytes];
    bytes_mul_add(quotient, c_b, c_a, c_next);
    std::memcpy(a, b, e_bytes);
    std::memcpy(b, remainder, e_bytes);
    std::memcpy(c_a, c_b, e_bytes);
    std::memcpy(c_b, c_next, e_bytes);
    negative = !negative;
  }
  if (negative) {
    std::memcpy(a, q, e_bytes);
    bytes_sub(a, c_b);
    std::memcpy(c_b, a, e_bytes);
  }
  mp_from_bytes(c_b, w, q_bytes);
}

int dsa_verify(const std::uint8_t* public_key, const std::uint8_t* signature, const std::uint8_t* digest) {
  std::uint16_t p[p_limbs];
  std::uint16_t q[q_limbs];
  mp_from_bytes(dsa_p, p, sizeof dsa_p);
  mp_from_bytes(dsa_q, q, sizeof dsa_q);

  std::uint16_t r[q_limbs];
  std::uint16_t s[q_limbs];
  mp_from_bytes(signature, r, q_bytes);
  if (int code = dsa_check_range(r, q)) return code;
  mp_from_bytes(signature + q_bytes, s, q_bytes);
  if (int code = dsa_check_range(s, q)) return code;

  std::uint16_t y_table[4][2][32];
  for (int m = 0; m < 4; ++m) {
    mp_from_bytes(public_key + 64 * m, y_table[m][0], 64);
    mp_mont_mul(y_table[m][0], y_table[m][0], y_table[m][1], p, dsa_p_mont, p_limbs);
    mp_mont_mul(y_table[m][0], y_table[m][1], y_table[m][1], p, dsa_p_mont, p_limbs);
  }

  std::uint16_t w[q_limbs];
  mp_inverse_mod_q(signature + q_bytes, w);
  std::uint16_t e[q_limbs];
  mp_from_bytes(digest, e, q_bytes);

  std::uint16_t q_r2[q_limbs];
  mp_from_bytes(dsa_q_r2, q_r2, q_bytes);
  std::uint16_t t[q_limbs];
  std::uint8_t u1[q_bytes];
  std::uint8_t u2[q_bytes];
  mp_mont_mul(w, e, t, q, dsa_q_mont, q_limbs);
  mp_mont_mul(t, q_r2, t, q, dsa_q_mont, q_limbs);
  mp_to_bytes(t, u1, q_bytes);
  mp_mont_mul(w, r, t, q, dsa_q_mont, q_limbs);
  mp_mont_mul(t, q_r2, t, q, dsa_q_mont, q_limbs);
  mp_to_bytes(t, u2, q_bytes);

  std::uint16_t x[p_limbs];
  mp_dual_exp(x, u1, y_table, u2);
  mp_mont_reduce(x, p, dsa_p_mont, p_limbs, p_limbs, p_limbs);
  mp_mont_reduce(x, q, dsa_q_mont, p_limbs, q_limbs, p_limbs);

  std::uint16_t q_fix[q_limbs];
  mp_from_bytes(dsa_q_fix, q_fix, q_bytes);
  std::uint16_t v[q_limbs];
  mp_mont_mul(x, q_fix, v, q, dsa_q_mont, q_limbs);
  if (mp_compare(v, q, q_limbs) >= 0) mp_sub_modulus(v, q, q_limbs);

  return mp_compare(v, r, q_limbs) == 0 ? dsa_valid : dsa_mismatch;
}

}  // namespace mr::file
