#include "files/ini.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "files/signature.hpp"
#include "framework/io.hpp"

namespace mr::file {
namespace {

// A format fault with the place of the faulty line within the scanned region.
class parse_error_t : public std::runtime_error {
 public:
  parse_error_t(const char* message, std::size_t offset, std::size_t line, std::size_t column)
      : std::runtime_error(message), offset(offset), line(line), column(column) {}

  std::size_t offset;  // bytes from the region's start to the line's first non-blank byte
  std::size_t line;    // 1-based
  std::size_t column;  // 1-based, of that first non-blank byte
};

using range_t = std::pair<const char*, const char*>;

// Blanks are TAB, LF, CR and space only; bytes above 0x7F never are.
bool ini_is_space(const char* p) {
  auto c = static_cast<unsigned char>(*p);
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
// The byte before a reverse position.
bool ini_is_space_before(const char* p) { return ini_is_space(p - 1); }

range_t ini_trim(const char* begin, const char* end) {
  while (begin != end && ini_is_space(begin)) ++begin;
  while (end != begin && ini_is_space_before(end)) --end;
  return {begin, end};
}

const char* ini_find_comment(const char* begin, const char* end) {
  for (const char* p = begin; p != end; ++p)
    if (*p == ';' || *p == '#') return p;
  return end;
}

// Between the first "[" and the next "]"; empty when no "]" follows.
range_t ini_section_name(const char* begin, const char* end) {
  const char* open = static_cast<const char*>(std::memchr(begin, '[', end - begin));
  if (open == nullptr) return {end, end};
  const char* close = static_cast<const char*>(std::memchr(open + 1, ']', end - (open + 1)));
  if (close == nullptr) return {end, end};
  return {open + 1, close};
}

// ASCII letters only, as in the C locale.
bool ini_iequals(range_t text, const char* word) {
  std::size_t n = std::strlen(word);
  if (static_cast<std::size_t>(text.second - text.first) != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(text.first[i]), b = static_cast<unsigned char>(word[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Calls entry(section, key, value) for every key line of [begin, end), lines
// split at LF; throws parse_error_t at the first malformed line.
template <typename F>
void ini_scan(const char* begin, const char* end, F&& entry) {
  range_t section{begin, begin};  // keys before any section line belong to none
  std::size_t line_number = 0;
  for (const char* line = begin;;) {
    ++line_number;
    const char* stop = static_cast<const char*>(std::memchr(line, '\n', end - line));
    if (stop == nullptr) stop = end;
    range_t text = ini_trim(line, ini_find_comment(line, stop));
    if (text.first != text.second) {
      auto fail = [&](const char* message) {
        throw parse_error_t(message, text.first - begin, line_number, text.first - line + 1);
      };
      if (*text.first == '[') {
        range_t name = ini_section_name(text.first, text.second);
        name = ini_trim(name.first, name.second);
        if (name.first == name.second || text.second[-1] != ']') fail("Invalid section name");
        section = name;
      } else {
        const char* equals = static_cast<const char*>(std::memchr(text.first, '=', text.second - text.first));
        if (equals == nullptr) fail("Syntax error");
        range_t key = ini_trim(text.first, equals);
        if (key.first == key.second) fail("Empty key");
        entry(section, key, ini_trim(equals + 1, text.second));
      }
    }
    if (stop == end) break;
    line = stop + 1;
  }
}

// The last case-insensitive CR LF "[signature]", or end when there is none.
const char* ini_signature_marker(const char* begin, const char* end) {
  static const char marker[] = "\r\n[signature]";
  const std::ptrdiff_t n = sizeof marker - 1;
  if (end - begin < n) return end;
  for (const char* p = end - n;; --p) {
    if (ini_iequals({p, p + n}, marker)) return p;
    if (p == begin) return end;
  }
}

}  // namespace

ini_t ini_t::load(const boost::filesystem::path& path) {
  const std::string text = fw_read_file(path.string());
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* signed_end = ini_signature_marker(begin, end);

  // The signature section is read first: nothing of the signed part is trusted
  // before the signature over it has been checked.
  std::string signature;
  ini_scan(signed_end, end, [&](range_t section, range_t key, range_t value) {
    if (ini_iequals(section, "signature") && ini_iequals(key, "signature")) signature.assign(value.first, value.second);
  });
  if (signature.empty() || !verify_signature(begin, signed_end - begin, signature.data(), signature.size()))
    throw parse_error_t("Invalid INI-file signature", 0, 1, 1);

  ini_t result;
  ini_scan(begin, signed_end, [&](range_t section, range_t key, range_t value) {
    if (!ini_iequals(key, "url")) return;
    if (ini_iequals(section, "zsl"))
      result.primary_url.assign(value.first, value.second);
    else if (ini_iequals(section, "fallback"))
      result.fallback_urls.emplace_back(value.first, value.second);
  });
  return result;
}

}  // namespace mr::file
