/*
 * Signs byte strings with DSA for tests. sign_bytes hashes the data into the SHA-0 digest number,
 * signs it with a random k, and returns r then s as 20 little-endian bytes each, in upper-case
 * hex. The random k comes from one generator shared by all calls.
 */
#include "tools/signer.hpp"

#include <boost/algorithm/hex.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <iterator>
#include <random>
#include <stdexcept>

#include "files/signature.hpp"

namespace mr::tools {

namespace {

// a^(m-2) mod m is the inverse only when m is prime and a is not a multiple of m. Here a is k in
// [1, q).
cpp_int inverse_mod(const cpp_int& a, const cpp_int& m) {
  // Fermat: m is prime.
  return cpp_int(boost::multiprecision::powm(a, m - 2, m));
}

cpp_int random_below(const cpp_int& q) {
  // Seeded from random_device once, on the first call. Later calls continue the same Mersenne
  // Twister sequence without any locking.
  static std::random_device device;
  static boost::random::mt19937 gen(device());
  // The bounds are inclusive, so k is never 0.
  boost::random::uniform_int_distribution<cpp_int> dist(1, q - 1);
  return dist(gen);
}

}  // namespace

std::string dsa_sign_digest(const dsa_key_t& key, const std::uint8_t* digest) {
  for (;;) {
    // A k that gives r = 0 or s = 0 is thrown away, as the signing standard says.
    std::string sig = dsa_sign_digest(key, digest, random_below(key.q));
    if (!sig.empty()) return sig;
  }
}

std::string dsa_sign_digest(const dsa_key_t& key, const std::uint8_t* digest, const cpp_int& k) {
  if (!key.has_private) throw std::runtime_error("signing needs a private key (x=)");
  // The digest bytes are read little-endian, so digest[0] is the lowest byte of e.
  const cpp_int e = from_le_bytes(digest, 20);
  const cpp_int r = cpp_int(boost::multiprecision::powm(key.g, k, key.p)) % key.q;
  const cpp_int s = inverse_mod(k, key.q) * (e + key.x * r) % key.q;
  // An empty string tells the looping overload to retry with a fresh k.
  if (r == 0 || s == 0) return {};
  std::string sig(40, '\0');
  to_le_bytes(r, reinterpret_cast<unsigned char*>(&sig[0]), 20);
  to_le_bytes(s, reinterpret_cast<unsigned char*>(&sig[20]), 20);
  return sig;
}

std::string sha0_digest_number_of(const char* data, std::size_t size) {
  // sha0_update takes a 32-bit length, so larger inputs are refused rather than truncated.
  if (size > 0xffffffffu) throw std::runtime_error("cannot sign more than 4 GiB");
  mr::file::sha0_ctx ctx;
  mr::file::sha0_init(ctx);
  mr::file::sha0_update(data, static_cast<std::uint32_t>(size), ctx);
  mr::file::sha0_final(ctx);
  std::uint8_t digest[20];
  mr::file::sha0_digest_number(ctx, digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sign_bytes(const dsa_key_t& key, const char* data, std::size_t size) {
  const std::string digest = sha0_digest_number_of(data, size);
  return to_hex(dsa_sign_digest(key, reinterpret_cast<const std::uint8_t*>(digest.data())));
}

std::string to_hex(const std::string& bytes) {
  std::string text;
  boost::algorithm::hex(bytes.begin(), bytes.end(), std::back_inserter(text));
  return text;
}

}  // namespace mr::tools
