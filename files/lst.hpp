// Reader of a zone's signed index "version2.lst": the header, a number line, the
// entry lines up to "[MurvaneUpdateListEnd]" and a "[Signature]" section. The
// signature is verified before any entry is read. Parsing is synchronous.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mr::file {

class lst_t {
 public:
  // One listed file; the lzma fields are empty and 0 when there is no ".lzma" form.
  struct entry_t {
    std::string name;
    std::string sha256;  // raw bytes
    std::uint32_t size = 0;
    std::string lzma_sha256;  // raw bytes
    std::uint32_t lzma_size = 0;
  };

  // Replaces the entries with those of data[0..size). Throws fw_proto_exception_t
  // with EC_BAD_LST_FILE for a bad structure, signature, line or an empty body;
  // numbers out of range and odd digest digits throw the libraries' own errors.
  void parse(const char* data, std::size_t size);

  std::vector<entry_t> entries;
  long number = 0;
};

}  // namespace mr::file
