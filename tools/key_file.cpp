/*
 * Loads DSA key files line by line into dsa_key_t, checks the sizes and group relations of the
 * numbers, and converts between numbers and little-endian byte strings. load_dsa_key only parses
 * and rejects malformed lines; check_dsa_key is the separate step that tests primality and that g,
 * y and x fit together, so a caller needing a sound key runs both.
 */
#include "tools/key_file.hpp"

#include <boost/multiprecision/miller_rabin.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <fstream>
#include <stdexcept>

namespace mr::tools {

namespace {

// Strips spaces, tabs and CR at both ends, the CR covering files with CR LF line ends; an
// all-blank line gives an empty string.
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// Runs 40 Miller-Rabin rounds.
bool is_prime(const cpp_int& n) {
  // Fixed seed: the build must give the same answer every time.
  boost::random::mt19937 gen(5489u);
  return boost::multiprecision::miller_rabin_test(n, 40, gen);
}

}  // namespace

dsa_key_t load_dsa_key(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot open key file");
  auto fail = [&](int line, const std::string& what) {
    throw std::runtime_error(path + ":" + std::to_string(line) + ": " + what);
  };

  dsa_key_t key;
  bool seen[5] = {};
  const std::string names = "pqgyx";
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    text = trim(text);
    if (text.empty()) continue;
    const auto eq = text.find('=');
    // A valid line has its letter in column 0 and '=' in column 1, so "p = ab" is rejected because
    // '=' is at 2.
    if (eq != 1 || names.find(text[0]) == std::string::npos) fail(line, "expected p=, q=, g=, y= or x=");
    const std::size_t index = names.find(text[0]);
    if (seen[index]) fail(line, std::string("repeated ") + text[0] + "=");
    seen[index] = true;
    // Spaces after '=' are allowed; the value is parsed as hexadecimal by prefixing "0x".
    const std::string hex = trim(text.substr(2));
    if (hex.empty() || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      fail(line, "value is not hexadecimal");
    }
    cpp_int value("0x" + hex);
    // fields follows the order of names, so index picks the member for the line's letter.
    cpp_int* fields[] = {&key.p, &key.q, &key.g, &key.y, &key.x};
    *fields[index] = value;
  }
  // A read that failed part-way (a directory, an I/O error) is not a missing line.
  if (in.bad()) throw std::runtime_error(path + ": cannot read key file");
  // Only p, q, g and y are required; x is optional and sets has_private.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) throw std::runtime_error(path + ": missing " + names[i] + "=");
  }
  key.has_private = seen[4];
  return key;
}

void check_dsa_key(const dsa_key_t& key) {
  using boost::multiprecision::msb;
  using boost::multiprecision::powm;
  // msb is the zero-based index of the top set bit, so 511 means exactly 512 bits and 159 exactly
  // 160.
  if (key.p <= 0 || msb(key.p) != 511 || !is_prime(key.p)) throw std::runtime_error("p is not a 512-bit prime");
  if (key.q <= 0 || msb(key.q) != 159 || !is_prime(key.q)) throw std::runtime_error("q is not a 160-bit prime");
  if ((key.p - 1) % key.q != 0) throw std::runtime_error("q does not divide p - 1");
  // With 1 < g < p and q prime, g^q mod p = 1 means g has order q.
  if (key.g <= 1 || key.g >= key.p || powm(key.g, key.q, key.p) != 1) {
    throw std::runtime_error("g does not generate the subgroup of order q");
  }
  if (key.y <= 1 || key.y >= key.p || powm(key.y, key.q, key.p) != 1) {
    throw std::runtime_error("y is not in the subgroup of order q");
  }
  // Checked only for private keys: x must lie in (0, q) and g^x mod p must equal y.
  if (key.has_private && (key.x <= 0 || key.x >= key.q || powm(key.g, key.x, key.p) != key.y)) {
    throw std::runtime_error("x does not match y");
  }
}

// Byte 0 is least significant: bytes {0x01, 0x02} give 0x0201, as the loop starts at the last byte
// and shifts each one in.
cpp_int from_le_bytes(const unsigned char* bytes, std::size_t count) {
  cpp_int value = 0;
  for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// Writes exactly count bytes, lowest first; higher bytes of value are dropped and a short value is
// padded with zeros.
void to_le_bytes(const cpp_int& value, unsigned char* bytes, std::size_t count) {
  cpp_int v = value;
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<unsigned char>(static_cast<unsigned>(v & 0xff));
    v >>= 8;
  }
}

}  // namespace mr::tools
