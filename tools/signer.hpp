// Test-only DSA signing in the byte forms the signature check expects: the SHA-0
// digest number (H0 least significant), r then s, 20 little-endian bytes each.
// Nothing in the product signs; tests and fixture scripts do. The random k comes
// from one shared generator: call from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/key_file.hpp"

namespace mr::tools {

// The 40 signature bytes of a 20-byte digest number, with a fresh random k.
// Throws std::runtime_error when the key holds no private part.
std::string dsa_sign_digest(const dsa_key_t& key, const std::uint8_t* digest);

// The same with a given k (1 <= k < q); for tests that need a fixed signature.
std::string dsa_sign_digest(const dsa_key_t& key, const std::uint8_t* digest, const cpp_int& k);

// The SHA-0 digest number of data[0..size) as 20 bytes.
std::string sha0_digest_number_of(const char* data, std::size_t size);

// Upper-case hexadecimal text of the signature of data[0..size).
std::string sign_bytes(const dsa_key_t& key, const char* data, std::size_t size);

// Upper-case hexadecimal text of a byte string.
std::string to_hex(const std::string& bytes);

}  // namespace mr::tools
