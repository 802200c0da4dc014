// Reader of an INI zone description: the primary URL of section "zsl" and the
// fallback URLs of section "fallback", taken only from the part signed by the key
// "signature" of the trailing section "signature". Every failure throws.
#pragma once

#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

namespace mr::file {

class ini_t {
 public:
  // Reads and verifies the file; a format or signature fault throws a
  // std::runtime_error (position fields private to the reader), read errors pass
  // through unchanged.
  static ini_t load(const boost::filesystem::path& path);

  std::string primary_url;                 // the last url of section zsl
  std::vector<std::string> fallback_urls;  // the urls of section fallback, in file order
};

}  // namespace mr::file
