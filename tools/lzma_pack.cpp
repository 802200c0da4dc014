// sw_lzma_pack [--end-mark] <input> <output>: writes the ".lzma" form of a file.
// Test-only: fixtures and end-to-end setups make their compressed files with it.
#include "tests/support/lzma_pack.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  lzma_pack_options_t options;
  // Index of the input path. The flag is recognized only as the first argument, and it shifts the
  // paths by one.
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--end-mark") == 0) {
    options.end_mark = true;
    first = 2;
  }
  // Exactly two paths must follow. For example, "--end-mark a b" gives argc 4 and first 2, so 4 -
  // 2 = 2.
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: sw_lzma_pack [--end-mark] <input> <output>\n");
    return 2;
  }
  try {
    std::ifstream in(argv[first], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + argv[first]);
    // Reads the whole file, binary bytes included, into memory. The extra parentheses keep this
    // from parsing as a function declaration.
    std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string packed = lzma_pack(plain, options);
    std::ofstream out(argv[first + 1], std::ios::binary | std::ios::trunc);
    out.write(packed.data(), static_cast<std::streamsize>(packed.size()));
    // Closing flushes the stream, so a failed write shows in the state checked next.
    out.close();
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[first + 1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sw_lzma_pack: %s\n", e.what());
    return 1;
  }
  return 0;
}
