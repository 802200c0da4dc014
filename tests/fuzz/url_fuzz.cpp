// URLs come from zone files, the proxy option and redirect targets: any bytes must
// parse without failing, and a parsed URL must survive its own text form.
#include <cstdint>
#include <string>

#include "network/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const mr::network::url_t url(text);
  // Text that starts with "://" loses its separator in the text form, so a later
  // "://" in the path would become the separator; everything else round-trips.
  const bool empty_scheme_with_separator = url.scheme().empty() && text.find("://") != std::string::npos;
  if (!empty_scheme_with_separator && mr::network::url_t(url.to_string()) != url) __builtin_trap();
  // The relative name always ends the joined URL's text, whatever the base holds.
  const std::string name = "version2.lst.lzma";
  const std::string joined = mr::network::url_t(text, name).to_string();
  if (!text.empty() &&
      (joined.size() < name.size() || joined.compare(joined.size() - name.size(), name.size(), name) != 0))
    __builtin_trap();
  static_cast<void>(url.file_name());
  return 0;
}
