/*
 * Tests lst_t::parse on index texts built in memory. signed_part makes the header, the bracketed
 * number, the body and the end marker. signed_lst appends the text before the signature, the
 * signature of the signed bytes and any trailing text. parse_error checks the code of a
 * fw_proto_exception_t and returns its message, so fault rows compare messages only. The tests
 * cover accepted layouts field by field, which fault wins when several meet, library exceptions
 * that pass through unwrapped, tampering with each signed byte, reparsing, and a 20000-line index.
 */
#include "files/lst.hpp"

#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>
#include <boost/lexical_cast.hpp>

#include "framework/error.hpp"
#include "tests/support/signer.hpp"

namespace {

// Both digests are 64 digits long and mix upper- and lower-case hex, so raw turns each into 32
// bytes.
const std::string digest_a = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
const std::string digest_b = "FFEEDDCCBBAA99887766554433221100ffeeddccbbaa99887766554433221100";

// Converts hex to bytes with boost::algorithm::unhex, which accepts either case; an odd digit
// count throws not_enough_input.
std::string raw(const std::string& hex) { return boost::algorithm::unhex(hex); }

std::string signed_part(const std::string& body, const std::string& br = "\n", const std::string& number = "1") {
  return "[MurvaneUpdateList]" + br + "[" + number + "]" + br + body + "[MurvaneUpdateListEnd]" + br;
}

// An index whose signature signs signed; between holds what comes before the digits.
std::string signed_lst(const std::string& signed_bytes,
                       const std::string& between = "\n[Signature]\nSignature=", const std::string& after = "\n") {
  // Only signed_bytes is signed, so between and after can change the line ends around the
  // signature freely.
  return signed_bytes + between + sign_bytes(signed_bytes) + after;
}

std::string lst_of(const std::string& body) { return signed_lst(signed_part(body)); }

// Any other exception type escapes and fails the calling test, and a parse that throws nothing
// returns "no error".
std::string parse_error(const std::string& text) {
  mr::file::lst_t lst;
  try {
    lst.parse(text.data(), text.size());
  } catch (const fw_proto_exception_t& e) {
    EXPECT_EQ(e.code, mv::EC_BAD_LST_FILE);
    return e.what();
  }
  return "no error";
}

using entry_t = mr::file::lst_t::entry_t;

TEST(Lst, ValidIndexes) {
  const std::string entry_a = "+a.dat, " + digest_a + ", 123";
  // The three-field form leaves lzma_sha256 empty and lzma_size 0.
  const entry_t a{"a.dat", raw(digest_a), 123, "", 0};
  // The number is read with leading zeros, so 00002405151207 gives 2405151207. The five-field
  // compressed form reads 0077 as 77 and 4294967295 as the largest size. A <tag> before the name
  // is dropped, lines starting with - are skipped when they hold a comma, and FF, CR and CR LF
  // each end a line. With CR LF the signed bytes may end at the CR, with the LF starting the text
  // before [Signature].
  struct {
    const char* name;
    std::string text;
    std::vector<entry_t> entries;
    long number;
  } rows[] = {
      {"minimal LF", lst_of(entry_a + "\n"), {a}, 1},
      {"CR LF without an empty line",
       signed_lst("[MurvaneUpdateList]\r\n[42]\r\n" + entry_a + "\r\n[MurvaneUpdateListEnd]\r",
                  "\n[Signature]\r\nSignature=", "\r\n"),
       {a},
       42},
      {"CR LF with an empty line",
       signed_lst(signed_part(entry_a + "\r\n", "\r\n"), "\r\n[Signature]\r\nSignature=", "\r\n"),
       {a},
       1},
      {"compressed form",
       lst_of("+b-1_x, " + digest_b + ", 4294967295, " + digest_a + ", 0077\n"),
       {{"b-1_x", raw(digest_b), 4294967295u, raw(digest_a), 77}},
       1},
      {"tag before the name", lst_of("+<Tag01>a.dat, " + digest_a + ", 123\n"), {a}, 1},
      {"skipped lines", lst_of("-*.tmp?,anything at all\n" + entry_a + "\n-x,\n"), {a}, 1},
      {"entries in file order, FF and CR breaks",
       lst_of(entry_a + "\f+b, " + digest_b + ", 0\r" + entry_a + "\r\n"),
       {a, {"b", raw(digest_b), 0, "", 0}, a},
       1},
      {"end marker inside the last line", lst_of(entry_a), {a}, 1},
      {"short digest field", lst_of("+c, 0aF1, 5\n"), {{"c", raw("0aF1"), 5, "", 0}}, 1},
      {"white space after the digits",
       signed_lst(signed_part(entry_a + "\n"), "\n[Signature]\nSignature=", " \t\r\n\v\f\n\n"),
       {a},
       1},
      {"nothing after the digits", signed_lst(signed_part(entry_a + "\n"), "\n[Signature]\nSignature=", ""), {a}, 1},
      {"large number", signed_lst(signed_part(entry_a + "\n", "\n", "00002405151207")), {a}, 2405151207},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mr::file::lst_t lst;
    ASSERT_NO_THROW(lst.parse(row.text.data(), row.text.size()));
    EXPECT_EQ(lst.number, row.number);
    ASSERT_EQ(lst.entries.size(), row.entries.size());
    for (std::size_t i = 0; i < row.entries.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(lst.entries[i].name, row.entries[i].name);
      EXPECT_EQ(lst.entries[i].sha256, row.entries[i].sha256);
      EXPECT_EQ(lst.entries[i].size, row.entries[i].size);
      EXPECT_EQ(lst.entries[i].lzma_sha256, row.entries[i].lzma_sha256);
      EXPECT_EQ(lst.entries[i].lzma_size, row.entries[i].lzma_size);
    }
  }
}

// Structure faults come first, then the signature, then single lines in file order, with the
// quoted line shown without its break; an index of skipped lines only is reported last, as empty.
// A signed part that ends in a full CR LF directly before [Signature] fails the signature check.
TEST(Lst, FaultsInTheirOrder) {
  const std::string entry_a = "+a.dat, " + digest_a + ", 123";
  const std::string part = signed_part(entry_a + "\n");
  struct {
    const char* fault;
    std::string text;
    std::string message;
  } rows[] = {
      {"LF without an empty line before the signature", signed_lst(part, "[Signature]\nSignature="),
       "Invalid LST-file structure"},
      {"byte before the header", " " + lst_of(entry_a + "\n"), "Invalid LST-file structure"},
      {"number without digits", signed_lst(signed_part(entry_a + "\n", "\n", "")), "Invalid LST-file structure"},
      {"empty body", signed_lst(signed_part("")), "Invalid LST-file structure"},
      {"byte after the signature", lst_of(entry_a + "\n") + "x", "Invalid LST-file structure"},
      {"signature digits missing", part + "\n[Signature]\nSignature=\n", "Invalid LST-file structure"},
      {"lower-case section name", signed_lst(part, "\n[signature]\nSignature="), "Invalid LST-file structure"},
      {"wrong header", signed_lst("[MurvaneUpdateLst]\n[1]\n" + entry_a + "\n[MurvaneUpdateListEnd]\n"),
       "Invalid LST-file structure"},
      {"CR LF signed over the whole break",
       signed_lst("[MurvaneUpdateList]\r\n[1]\r\n" + entry_a + "\r\n[MurvaneUpdateListEnd]\r\n",
                  "[Signature]\r\nSignature=", "\r\n"),
       "Invalid LST-file signature"},
      {"signature of other bytes", part + "\n[Signature]\nSignature=" + sign_bytes(part + "x") + "\n",
       "Invalid LST-file signature"},
      {"signature one byte short", part + "\n[Signature]\nSignature=" + sign_bytes(part).substr(0, 78) + "\n",
       "Invalid LST-file signature"},
      {"bad signature wins over bad lines", signed_part("junk\n") + "\n[Signature]\nSignature=" + sign_bytes(part),
       "Invalid LST-file signature"},
      {"empty line inside the body", lst_of(entry_a + "\n\n" + entry_a + "\n"), "Invalid LST-file line: \"\""},
      {"body of one line break", lst_of("\n"), "Invalid LST-file line: \"\""},
      {"blank after the size", lst_of(entry_a + " \n"), "Invalid LST-file line: \"" + entry_a + " \""},
      {"third field alone", lst_of(entry_a + ", " + digest_b + "\n"),
       "Invalid LST-file line: \"" + entry_a + ", " + digest_b + "\""},
      {"blank before the name", lst_of("+ a, 00, 1\n"), "Invalid LST-file line: \"+ a, 00, 1\""},
      {"empty tag", lst_of("+<>a, 00, 1\n"), "Invalid LST-file line: \"+<>a, 00, 1\""},
      {"wildcard in an entry name", lst_of("+a*, 00, 1\n"), "Invalid LST-file line: \"+a*, 00, 1\""},
      {"skipped line without a comma", lst_of("-abc\n" + entry_a + "\n"), "Invalid LST-file line: \"-abc\""},
      {"earlier end marker stays in the body", lst_of(entry_a + "\n[MurvaneUpdateListEnd]\n" + entry_a + "\n"),
       "Invalid LST-file line: \"[MurvaneUpdateListEnd]\""},
      {"skipped lines only", lst_of("-a,\n-b*,x\n"), "Empty LST-file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    EXPECT_EQ(parse_error(row.text), row.message);
  }
}

// Conversion errors from the boost libraries reach the caller unwrapped. An odd-length digest
// throws not_enough_input, and a size of 4294967296, one above the largest 32-bit unsigned value,
// throws bad_lexical_cast.
TEST(Lst, LibraryErrorsPassThrough) {
  mr::file::lst_t lst;
  std::string odd_digest = lst_of("+a, 123, 1\n");
  EXPECT_THROW(lst.parse(odd_digest.data(), odd_digest.size()), boost::algorithm::not_enough_input);
  std::string odd_lzma_digest = lst_of("+a, 12, 1, 123, 1\n");
  EXPECT_THROW(lst.parse(odd_lzma_digest.data(), odd_lzma_digest.size()), boost::algorithm::not_enough_input);
  std::string big_size = lst_of("+a, 12, 4294967296\n");
  EXPECT_THROW(lst.parse(big_size.data(), big_size.size()), boost::bad_lexical_cast);
  std::string big_lzma_size = lst_of("+a, 12, 1, 12, 4294967296\n");
  EXPECT_THROW(lst.parse(big_lzma_size.data(), big_lzma_size.size()), boost::bad_lexical_cast);
  // The number is converted before the signature is checked.
  std::string big_number = signed_part("+a, 12, 1\n", "\n", "99999999999999999999") + "\n[Signature]\nSignature=00";
  EXPECT_THROW(lst.parse(big_number.data(), big_number.size()), boost::bad_lexical_cast);
}

// The part mixes LF and CR LF breaks, a compressed entry and a skipped line. Flipping the low bit
// of any signed byte must make parse throw fw_proto_exception_t.
TEST(Lst, EveryTamperedSignedByteFails) {
  const std::string part = signed_part("+a.dat, " + digest_a + ", 123, " + digest_b + ", 7\r\n-skip*,x\n+b, 00, 1\n");
  const std::string text = signed_lst(part);
  for (std::size_t i = 0; i < part.size(); ++i) {
    std::string tampered = text;
    tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
    SCOPED_TRACE(i);
    EXPECT_NE(parse_error(tampered), "no error");
  }
}

// Parsing a second index leaves only its own entries, so parse clears the entries before filling
// them instead of appending to them.
TEST(Lst, ParseReplacesEarlierEntries) {
  mr::file::lst_t lst;
  std::string one = lst_of("+a, 00, 1\n");
  std::string two = lst_of("+b, 00, 2\n+c, 00, 3\n");
  lst.parse(two.data(), two.size());
  lst.parse(one.data(), one.size());
  ASSERT_EQ(lst.entries.size(), 1u);
  EXPECT_EQ(lst.entries[0].name, "a");
}

// 20000 CR LF lines check that every entry is kept and that the last entry parsed is the last one
// in the file.
TEST(Lst, LargeIndex) {
  std::string body;
  const int count = 20000;
  for (int i = 0; i < count; ++i)
    body += "+file" + std::to_string(i) + ".bin, " + digest_a + ", " + std::to_string(i) + "\r\n";
  std::string text = signed_lst(signed_part(body, "\r\n"), "\r\n[Signature]\r\nSignature=", "\r\n");
  mr::file::lst_t lst;
  lst.parse(text.data(), text.size());
  ASSERT_EQ(lst.entries.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(lst.entries.back().name, "file" + std::to_string(count - 1) + ".bin");
}

}  // namespace
