// ZSL server lists come from files named on the command line: any bytes must end
// in a parsed list or in the reader's own exception.
#include <cstdint>
#include <string>

#include "files/zsl.hpp"
#include "framework/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mr::file::zsl_t zsl;
  try {
    zsl.parse(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const fw_proto_exception_t& e) {
    if (e.code != mv::EC_BAD_ZSL_FILE) __builtin_trap();
  }
  return 0;
}
