// DSA key files of the build and the test tools: "p=", "q=", "g=", "y=" lines
// (and "x=" for a private key), each number in big-endian hexadecimal.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <string>

namespace mr::tools {

using boost::multiprecision::cpp_int;

struct dsa_key_t {
  cpp_int p, q, g, y;
  cpp_int x;                 // 0 in a public key file
  bool has_private = false;  // an "x=" line was read
};

// Reads a key file; blank lines are skipped. Throws std::runtime_error naming the
// file and the fault for an unreadable file, an unknown or repeated name, a value
// that is not hexadecimal, or a missing p, q, g or y.
dsa_key_t load_dsa_key(const std::string& path);

// Throws std::runtime_error unless p is a 512-bit prime, q a 160-bit prime
// dividing p - 1, g and y of order q below p, and y = g^x when x is given.
void check_dsa_key(const dsa_key_t& key);

// Little-endian byte strings to numbers and back (count bytes, high ones dropped).
cpp_int from_le_bytes(const unsigned char* bytes, std::size_t count);
void to_le_bytes(const cpp_int& value, unsigned char* bytes, std::size_t count);

}  // namespace mr::tools
