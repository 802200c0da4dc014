// Test-only packer for the ".lzma" container (13-byte header: properties byte,
// dictionary size, 8-byte little-endian unpacked size, then one LZMA stream), so
// tests and end-to-end fixtures can make compressed files at test time.
#pragma once

#include <string>

struct lzma_pack_options_t {
  bool end_mark = false;  // end the stream with an end marker
  unsigned dictionary_size = 1u << 16;
};

// The ".lzma" form of plain; throws std::runtime_error when the encoder fails.
std::string lzma_pack(const std::string& plain, const lzma_pack_options_t& options = {});

// Overwrites the header's unpacked-size field of a packed buffer.
void lzma_set_declared_size(std::string& packed, unsigned long long size);
