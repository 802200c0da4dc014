// Reader of a ZSL server list: "url=" lines followed by a "sign=" line that signs
// everything above it. Only the URLs of the signed part are kept, in file order
// without repeats. Loaded once by its owner before the event loop runs.
#pragma once

#include <boost/filesystem/path.hpp>
#include <string>
#include <unordered_set>
#include <vector>

namespace mr::file {

// The line prefixes, built before main.
extern const std::string zsl_url_prefix;   // "url="
extern const std::string zsl_sign_prefix;  // "sign="

class zsl_t {
 public:
  // Reads the whole file and parses it; read errors pass through unchanged.
  void load(const boost::filesystem::path& path);
  // Parses the file's bytes; throws fw_proto_exception_t with EC_BAD_ZSL_FILE on a
  // bad line, when the signed part holds no URL, or when the signature fails.
  void parse(const std::string& text);
  // Classifies one line: empty, URL or signature line gives true, anything else false.
  bool parse_line(std::string& line, std::string& signature);
  // Takes a URL line's value (prefix removed, trimmed) as a candidate.
  void add_url(std::string& line);
  // Takes a signature line's value (prefix removed, trimmed) as the signature text.
  void set_signature(std::string& line, std::string& signature);

  // The signed part's distinct URLs, first occurrence first.
  std::vector<std::string> urls;
  std::unordered_set<std::string> url_set;
};

}  // namespace mr::file
