// The system's URL: a plain value of scheme, host, port and path. Parsing never
// fails and never validates; a port of 0 means the text named none.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace mr::network {

class url_t {
 public:
  url_t() = default;
  // Parses text; malformed text yields whatever the separators give.
  explicit url_t(const std::string& text);
  // base + "/" (unless base ends in "/") + relative, parsed; an empty base gives the empty URL.
  url_t(std::string base, const std::string& relative);

  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& path() const { return path_; }

  void set_scheme(std::string scheme) { scheme_ = std::move(scheme); }
  void set_host(std::string host) { host_ = std::move(host); }
  void set_port(std::uint16_t port) { port_ = port; }
  void set_path(std::string path) { path_ = std::move(path); }

  // The last element of the path: "." when it ends in "/", empty for an empty path.
  std::string file_name() const;
  void clear();
  // Replaces all four fields with those of text.
  void parse(const std::string& text);
  // [scheme "://"] host [":" port] ["/" path]
  std::string to_string() const;

  bool operator==(const url_t& other) const;
  bool operator!=(const url_t& other) const { return !(*this == other); }

 private:
  std::string scheme_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string path_;
};

}  // namespace mr::network
