// sw_sign: test-only signer for zone files, indexes and other signed fixtures.
//
//   sw_sign [--key KEY_FILE] [--in FILE] [--offset N] [--length N]
//
// Prints, followed by a newline, the 80 upper-case hexadecimal digits of the
// signature (r then s, 20 little-endian bytes each, over the SHA-0 digest number)
// of the bytes of FILE from offset N (default 0) for N bytes (default: to the
// end). FILE "-" or no --in reads standard input. KEY_FILE holds p=, q=, g=, y=
// and x= lines; the default is the demo key of the source tree. Exit status 0 on
// success, 2 for a usage error, 1 for any other failure (message on stderr).
//
// Example, a ZSL file:  printf 'url=http://a/\n' > z.zsl
//                       echo "sign=$(sw_sign --in z.zsl)" >> z.zsl
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "tools/signer.hpp"

namespace {

int usage(const std::string& why) {
  std::cerr << "sw_sign: " << why << "\n"
            << "usage: sw_sign [--key KEY_FILE] [--in FILE] [--offset N] [--length N]\n";
  return 2;
}

bool parse_size(const std::string& text, std::size_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) return false;
  out = std::stoull(text);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_path = STILLWICK_DEMO_KEY;
  std::string in_path = "-";
  std::size_t offset = 0;
  std::size_t length = std::string::npos;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--key") {
      key_path = value;
    } else if (arg == "--in") {
      in_path = value;
    } else if (arg == "--offset") {
      if (!parse_size(value, offset)) return usage("bad --offset " + value);
    } else if (arg == "--length") {
      if (!parse_size(value, length)) return usage("bad --length " + value);
    } else {
      return usage("unknown option " + arg);
    }
  }

  try {
    std::string data;
    if (in_path == "-") {
      data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream in(in_path, std::ios::binary);
      if (!in) throw std::runtime_error(in_path + ": cannot open");
      data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (offset > data.size()) throw std::runtime_error("offset beyond the end of the input");
    data = data.substr(offset, length);

    const auto key = mr::tools::load_dsa_key(key_path);
    std::cout << mr::tools::sign_bytes(key, data.data(), data.size()) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "sw_sign: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
