/*
 * Parses URL text into scheme, host, port and path by splitting at the first "://", then the first
 * "/", then the first ":" of the host part, and prints those fields back in the same order. parse
 * clears all four fields first, so a reused url_t never keeps pieces of earlier text. The path is
 * stored without its leading slash, and to_string puts it back.
 */
#include "network/url.hpp"

#include <boost/filesystem/path.hpp>
#include <cstdlib>

namespace mr::network {

url_t::url_t(const std::string& text) { parse(text); }

url_t::url_t(std::string base, const std::string& relative) {
  if (base.empty()) return;
  if (base.back() != '/') base += '/';
  base += relative;
  parse(base);
}

std::string url_t::file_name() const { return boost::filesystem::path(path_).filename().string(); }

void url_t::clear() {
  scheme_.clear();
  host_.clear();
  port_ = 0;
  path_.clear();
}

void url_t::parse(const std::string& text) {
  clear();
  if (text.empty()) return;
  std::string rest = text;
  const auto separator = rest.find("://");
  if (separator != std::string::npos) {
    scheme_ = rest.substr(0, separator);
    rest.erase(0, separator + 3);
  }
  const auto slash = rest.find('/');
  if (slash != std::string::npos) {
    host_ = rest.substr(0, slash);
    path_ = rest.substr(slash + 1);
  } else {
    host_ = rest;
  }
  // Only the host part is searched, so a colon in the path never becomes a port; "h:8080" gives
  // host "h" and port 8080.
  const auto colon = host_.find(':');
  if (colon != std::string::npos) {
    const std::string port_text = host_.substr(colon + 1);
    host_.erase(colon);
    // strtol's leniency (blanks, sign, trailing junk, wrap to 16 bits) is the
    // documented behaviour of the option parser and of redirect targets alike.
    if (!port_text.empty()) port_ = static_cast<std::uint16_t>(std::strtol(port_text.c_str(), nullptr, 10));
  }
}

std::string url_t::to_string() const {
  std::string text;
  if (!scheme_.empty()) text += scheme_ + "://";
  text += host_;
  if (port_ != 0) text += ":" + std::to_string(port_);
  if (!path_.empty()) text += "/" + path_;
  return text;
}

bool url_t::operator==(const url_t& other) const {
  return scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_ && path_ == other.path_;
}

}  // namespace mr::network
