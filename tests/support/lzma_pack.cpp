/*
 * Packs with the LZMA SDK's one-shot LzmaEncode. The encoder writes its 5 property bytes at the
 * front of the output and the stream after the 13-byte header. lzma_set_declared_size then fills
 * the remaining 8 header bytes.
 */
#include "tests/support/lzma_pack.hpp"

#include <cstdlib>
#include <stdexcept>

extern "C" {
#include <lzma/LzmaEnc.h>
}

namespace {

void* pack_alloc(void*, size_t size) { return std::malloc(size); }
void pack_free(void*, void* address) { std::free(address); }

}  // namespace

std::string lzma_pack(const std::string& plain, const lzma_pack_options_t& options) {
  ISzAlloc alloc{pack_alloc, pack_free};
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.dictSize = options.dictionary_size;
  props.writeEndMark = options.end_mark ? 1 : 0;
  props.numThreads = 1;

  constexpr std::size_t header_size = 13;
  // Leaves room for incompressible input: for 300 bytes of plain, 13 + 300 + 100 + 256 = 669
  // bytes, of which 656 are offered to the encoder.
  std::string out(header_size + plain.size() + plain.size() / 3 + 256, '\0');
  SizeT dest_len = out.size() - header_size;
  SizeT props_size = LZMA_PROPS_SIZE;
  SRes res = LzmaEncode(reinterpret_cast<Byte*>(&out[header_size]), &dest_len,
                        reinterpret_cast<const Byte*>(plain.data()), plain.size(), &props,
                        reinterpret_cast<Byte*>(&out[0]), &props_size, props.writeEndMark, nullptr, &alloc, &alloc);
  if (res != SZ_OK || props_size != LZMA_PROPS_SIZE)
    throw std::runtime_error("LzmaEncode failed: " + std::to_string(res));
  out.resize(header_size + dest_len);
  lzma_set_declared_size(out, plain.size());
  return out;
}

void lzma_set_declared_size(std::string& packed, unsigned long long size) {
  if (packed.size() < 13) throw std::invalid_argument("lzma_set_declared_size: buffer shorter than a header");
  // Little-endian: a size of 258 (0x102) gives byte 5 = 0x02, byte 6 = 0x01 and zeros in bytes 7
  // to 12.
  for (int i = 0; i < 8; ++i) packed[5 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
}
