// The signature check sees signed bytes and signature text straight from files
// and servers. The first input byte splits the rest: that many bytes of
// signature text (scaled to the input), then the signed bytes. Any split must
// give an answer, never a crash.
#include <cstdint>

#include "files/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  std::size_t rest_size = size - 1;
  // 0..255 maps onto the whole rest, so 80- and 82-digit texts are reachable.
  std::size_t text_size = rest_size * data[0] / 255;
  mr::file::verify_signature(rest + text_size, rest_size - text_size, rest, text_size);
  return 0;
}
