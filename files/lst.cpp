#include "files/lst.hpp"

#include <boost/algorithm/hex.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/proto/deep_copy.hpp>
#include <boost/xpressive/xpressive_static.hpp>

#include "files/signature.hpp"
#include "framework/error.hpp"

namespace mr::file {
namespace {

namespace xp = boost::xpressive;

struct lst_patterns_t {
  xp::cregex structure;
  xp::cregex entry;
  xp::cregex skipped;
};

// Built once, on first use; only read afterwards.
const lst_patterns_t& lst_patterns() {
  using namespace boost::xpressive;
  static const lst_patterns_t patterns = [] {
    lst_patterns_t p;
    // Character classes of the C locale, spelled out so no global locale widens them.
    // deep_copy: the pieces are kept by value, not as references to temporaries.
    using boost::proto::deep_copy;
    auto digit = deep_copy(range('0', '9'));
    auto alnum = deep_copy(range('0', '9') | range('A', 'Z') | range('a', 'z'));
    auto xdigit = deep_copy(range('0', '9') | range('A', 'F') | range('a', 'f'));
    auto name_char = deep_copy(alnum | '_' | '.' | '-');
    // A CR LF may also count as two breaks: backtracking splits it where needed.
    auto line_break = deep_copy(as_xpr("\r\n") | '\r' | '\n' | '\f');
    auto blank = deep_copy(set[as_xpr(' ') | '\t' | '\n' | '\v' | '\f' | '\r']);

    // s1 signed part, s2 number, s3 body, s4 signature digits.
    p.structure = bos >> (s1 = as_xpr("[MurvaneUpdateList]") >> line_break >> '[' >> (s2 = +set[digit]) >> ']' >>
                               line_break >> (s3 = +_) >> "[MurvaneUpdateListEnd]" >> line_break) >>
                  line_break >> "[Signature]" >> line_break >> "Signature=" >> (s4 = +set[xdigit]) >> *blank >> eos;
    // s1 name, s2 digest, s3 size, s4 lzma digest, s5 lzma size.
    p.entry = bos >> '+' >> !('<' >> +set[alnum] >> '>') >> (s1 = +set[name_char]) >> ", " >> (s2 = +set[xdigit]) >>
              ", " >> (s3 = +set[digit]) >> !(as_xpr(", ") >> (s4 = +set[xdigit]) >> ", " >> (s5 = +set[digit])) >> eos;
    p.skipped = bos >> '-' >> +set[name_char | '*' | '?'] >> ',' >> *_ >> eos;
    return p;
  }();
  return patterns;
}

[[noreturn]] void bad_lst(const std::string& message) { throw fw_proto_exception_t(mv::EC_BAD_LST_FILE, message); }

std::string unhex(const xp::csub_match& digits) {
  std::string out;
  out.reserve(digits.length() / 2);
  boost::algorithm::unhex(digits.first, digits.second, std::back_inserter(out));
  return out;
}

// The body's lines: CR LF, CR, LF and FF each end one; a break at the very end
// starts no further line.
template <typename F>
void for_each_line(const char* begin, const char* end, F&& handle) {
  const char* line = begin;
  for (const char* p = begin; p != end;) {
    char c = *p;
    if (c != '\r' && c != '\n' && c != '\f') {
      ++p;
      continue;
    }
    handle(line, p);
    p += (c == '\r' && p + 1 != end && p[1] == '\n') ? 2 : 1;
    line = p;
  }
  if (line != end) handle(line, end);
}

}  // namespace

void lst_t::parse(const char* data, std::size_t size) {
  entries.clear();
  const lst_patterns_t& patterns = lst_patterns();

  xp::cmatch structure;
  if (!xp::regex_match(data, data + size, structure, patterns.structure)) bad_lst("Invalid LST-file structure");
  number = boost::lexical_cast<long>(structure[2].first, structure[2].length());

  const xp::csub_match& sig = structure[4];
  if (!verify_signature(data, structure[1].length(), sig.first, sig.length())) bad_lst("Invalid LST-file signature");

  for_each_line(structure[3].first, structure[3].second, [&](const char* begin, const char* end) {
    xp::cmatch line;
    if (xp::regex_match(begin, end, line, patterns.entry)) {
      entry_t entry;
      entry.name = line[1].str();
      entry.sha256 = unhex(line[2]);
      entry.size = boost::lexical_cast<std::uint32_t>(line[3].first, line[3].length());
      if (line[4].matched) entry.lzma_sha256 = unhex(line[4]);
      if (line[5].matched && line[5].length() > 0)
        entry.lzma_size = boost::lexical_cast<std::uint32_t>(line[5].first, line[5].length());
      entries.push_back(std::move(entry));
    } else if (!xp::regex_match(begin, end, patterns.skipped)) {
      bad_lst("Invalid LST-file line: \"" + std::string(begin, end) + "\"");
    }
  });

  if (entries.empty()) bad_lst("Empty LST-file");
}

}  // namespace mr::file
