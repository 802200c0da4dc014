/*
 * Signs data with the demo key, which is loaded from STILLWICK_DEMO_KEY once, on the first call.
 */
#include "tests/support/signer.hpp"

#include "tools/signer.hpp"

std::string sign_bytes(const std::string& data) {
  static const mr::tools::dsa_key_t key = mr::tools::load_dsa_key(STILLWICK_DEMO_KEY);
  return mr::tools::sign_bytes(key, data.data(), data.size());
}
