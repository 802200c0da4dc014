/*
 * Parses a ZSL server list into the members of zsl_t. parse splits the text at CR and LF and hands
 * each line to parse_line, which sends "url=" lines to add_url and "sign=" lines to set_signature.
 * The URLs are collected in file order, each with the offset where its line ends. Once all lines
 * are read, only the URLs that end inside the signed part are kept, with repeats removed through
 * url_set. The signature is then checked against exactly that signed part. Any failure throws with
 * EC_BAD_ZSL_FILE.
 */
#include "files/zsl.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <utility>

#include "files/signature.hpp"
#include "framework/error.hpp"
#include "framework/io.hpp"

namespace mr::file {

const std::string zsl_url_prefix = "url=";
const std::string zsl_sign_prefix = "sign=";

namespace {

// The C locale's blanks; CR and LF end lines and never reach here.
bool zsl_is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// A line shorter than the prefix compares unequal instead of going out of range.
bool starts_with(const std::string& line, const std::string& prefix) {
  return line.compare(0, prefix.size(), prefix) == 0;
}

void value_of(std::string& line, const std::string& prefix) {
  line.erase(0, prefix.size());
  boost::algorithm::trim_if(line, zsl_is_blank);
}

[[noreturn]] void bad_zsl(const char* message) { throw fw_proto_exception_t(mv::EC_BAD_ZSL_FILE, message); }

}  // namespace

void zsl_t::load(const boost::filesystem::path& path) { parse(fw_read_file(path.string())); }

void zsl_t::parse(const std::string& text) {
  urls.clear();
  url_set.clear();
  std::string signature;
  std::size_t signed_end = 0;
  // add_url appends every candidate to urls; its line end is recorded here, and the
  // list is cut down to the signed part once the signed end is known.
  std::vector<std::size_t> url_line_ends;

  std::size_t pos = 0;
  std::string line;
  while (pos < text.size()) {
    std::size_t stop = text.find_first_of("\r\n", pos);
    if (stop == std::string::npos) stop = text.size();
    line.assign(text, pos, stop - pos);
    // Steps past the single CR or LF, so "\r\n" gives an empty line in between, which parse_line
    // accepts; an unterminated last line ends the loop with pos equal to text.size().
    pos = stop < text.size() ? stop + 1 : stop;
    std::size_t before = urls.size();
    if (!parse_line(line, signature)) bad_zsl("Invalid ZSL-file format");
    // add_url pushes exactly one entry, so url_line_ends[i] belongs to urls[i].
    if (urls.size() != before) url_line_ends.push_back(pos);
    // Example: with "url=a\nsign=XYZ\nurl=b\n", signed_end stops at 6, and url b, which ends at
    // 21, is dropped.
    if (signature.empty()) signed_end = pos;
  }

  std::vector<std::string> candidates;
  // The candidates are moved out so that urls can be rebuilt in place.
  candidates.swap(urls);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (url_line_ends[i] > signed_end) continue;
    // insert reports false for a repeat, so the first occurrence wins.
    if (url_set.insert(candidates[i]).second) urls.push_back(std::move(candidates[i]));
  }

  if (urls.empty()) bad_zsl("ZSL-file does not contain any URLs");
  if (!verify_signature(text.data(), signed_end, signature.data(), signature.size()))
    bad_zsl("Invalid ZSL-file signature");
}

bool zsl_t::parse_line(std::string& line, std::string& signature) {
  if (line.empty()) return true;
  if (starts_with(line, zsl_url_prefix)) {
    add_url(line);
    return true;
  }
  if (starts_with(line, zsl_sign_prefix)) {
    set_signature(line, signature);
    return true;
  }
  return false;
}

void zsl_t::add_url(std::string& line) {
  value_of(line, zsl_url_prefix);
  urls.push_back(std::move(line));
}

void zsl_t::set_signature(std::string& line, std::string& signature) {
  value_of(line, zsl_sign_prefix);
  signature = std::move(line);
}

}  // namespace mr::file
