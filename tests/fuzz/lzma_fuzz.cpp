// Packed indexes and files come from update servers: any bytes must unpack
// within the size limit or end in EC_BAD_LZMA_FILE.
#include <boost/system/system_error.hpp>
#include <cstdint>

#include "files/lzma.hpp"
#include "framework/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    std::string plain = mr::file::lzma_decompress(reinterpret_cast<const char*>(data), size);
    if (plain.size() > mr::file::lzma_max_size) __builtin_trap();
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::system::error_code(mv::EC_BAD_LZMA_FILE)) __builtin_trap();
  }
  return 0;
}
