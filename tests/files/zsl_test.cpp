/*
 * Checks how zsl_t turns ZSL text into an ordered, de-duplicated URL list guarded by a signature
 * line. signed_zsl builds valid input by signing exactly the bytes before its "sign=" line.
 * parse_error turns a parse into the thrown message, or "no error", so table rows can compare
 * failures as plain strings. The tables cover accepted layouts, which fault is reported when
 * several apply, detection of single-bit changes to signed bytes, reading from disk, and the two
 * prefix constants.
 */
#include "files/zsl.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <fstream>

#include "framework/error.hpp"
#include "tests/support/process.hpp"
#include "tests/support/signer.hpp"

namespace {

using urls_t = std::vector<std::string>;

// A ZSL file whose signature line signs signed_part; after follows the signature line.
std::string signed_zsl(const std::string& signed_part, const std::string& after = "",
                       const std::string& line_end = "\n") {
  // The signature covers signed_part byte for byte, including its own line ends. line_end only
  // ends the signature line, which lets a row build a file with CR LF throughout. after is
  // appended unsigned.
  return signed_part + "sign=" + sign_bytes(signed_part) + line_end + after;
}

// Only fw_proto_exception_t is caught, and its code must be EC_BAD_ZSL_FILE. Any other exception
// type escapes and fails the calling test.
std::string parse_error(const std::string& text) {
  mr::file::zsl_t zsl;
  try {
    zsl.parse(text);
  } catch (const fw_proto_exception_t& e) {
    EXPECT_EQ(e.code, mv::EC_BAD_ZSL_FILE);
    return e.what();
  }
  return "no error";
}

// Each row's expected list gives the URLs in first-seen order. Blanks after "url=" and trailing
// blanks, including vertical tab and form feed, are dropped. After that, a repeated URL is kept
// only once, so "url=" and "url=  " together yield a single empty string.
TEST(Zsl, SignedUrlsInFileOrder) {
  struct {
    const char* name;
    std::string text;
    urls_t urls;
  } rows[] = {
      {"two lines", signed_zsl("url=A\nurl=B\n"), {"A", "B"}},
      {"CR LF line ends", signed_zsl("url=A\r\nurl=B\r\n", "", "\r\n"), {"A", "B"}},
      {"URL after the signature dropped", signed_zsl("url=A\n", "url=C\n"), {"A"}},
      {"repeat with blanks counts once", signed_zsl("url=A\nurl=B\nurl= \tA\v\f\nurl=C\n"), {"A", "B", "C"}},
      {"empty lines anywhere", signed_zsl("\n\nurl=A\n\n\r\rurl=B\n\n", "\n\n"), {"A", "B"}},
      {"empty URL value", signed_zsl("url=\nurl=  \n"), {""}},
      {"empty signature line extends the signed part", signed_zsl("url=A\nsign=\nurl=B\n"), {"A", "B"}},
      {"last line without a break", signed_zsl("url=A\n", "url=C"), {"A"}},
      {"signature line without a break", signed_zsl("url=A\n").substr(0, signed_zsl("url=A\n").size() - 1), {"A"}},
      {"signature with blanks around it", "url=A\nsign= \t" + sign_bytes("url=A\n") + " \n", {"A"}},
      {"lower-case signature digits",
       "url=A\nsign=" +
           [] {
             // Folds the signature text to lower case. The row expects it to verify the same as
             // the upper-case form.
             std::string s = sign_bytes("url=A\n");
             for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return s;
           }(),
       {"A"}},
      {"later signature replaces an earlier one",
       "url=A\nsign=00\n" + std::string("sign=") + sign_bytes("url=A\n"),
       {"A"}},
  };
  // A fresh zsl_t per row, so URLs from an earlier row cannot leak into a later one.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mr::file::zsl_t zsl;
    EXPECT_NO_THROW(zsl.parse(row.text));
    EXPECT_EQ(zsl.urls, row.urls);
  }
}

// Rows are ordered by which check wins when several could fail: line format first, then the
// presence of URLs, then the signature. sig_of_nothing is a valid signature over empty text, so
// the rows using it pass the signature check and isolate the missing-URL error.
TEST(Zsl, FaultsInTheirOrder) {
  const std::string sig_of_nothing = sign_bytes("");
  struct {
    const char* fault;
    std::string text;
    const char* message;
  } rows[] = {
      {"upper-case prefix", signed_zsl("URL=A\nurl=B\n"), "Invalid ZSL-file format"},
      {"blank before the prefix", signed_zsl(" url=A\n"), "Invalid ZSL-file format"},
      {"bad line after the signature", signed_zsl("url=A\n", "URL=B\n"), "Invalid ZSL-file format"},
      {"text after a CR", signed_zsl("url=A\rB\n"), "Invalid ZSL-file format"},
      {"format wins over missing URLs", "junk\n", "Invalid ZSL-file format"},
      {"signature line first", "sign=" + sig_of_nothing + "\n", "ZSL-file does not contain any URLs"},
      {"only URLs after the signature", "sign=" + sig_of_nothing + "\nurl=A\n", "ZSL-file does not contain any URLs"},
      {"empty file", "", "ZSL-file does not contain any URLs"},
      {"missing URLs win over a bad signature", "sign=00\n", "ZSL-file does not contain any URLs"},
      {"no signature line", "url=A\nurl=B\n", "Invalid ZSL-file signature"},
      {"empty signature value", "url=A\nsign=\n", "Invalid ZSL-file signature"},
      {"signature of other bytes", "url=A\nsign=" + sign_bytes("url=B\n") + "\n", "Invalid ZSL-file signature"},
      {"signature one byte short", "url=A\nsign=" + sign_bytes("url=A\n").substr(0, 78) + "\n",
       "Invalid ZSL-file signature"},
      {"odd digit count", "url=A\nsign=" + sign_bytes("url=A\n").substr(0, 79) + "\n", "Invalid ZSL-file signature"},
      {"blank inside the signature", "url=A\nsign=" + sign_bytes("url=A\n").insert(40, " ") + "\n",
       "Invalid ZSL-file signature"},
      {"signature over the part without its line break", "url=A\nsign=" + sign_bytes("url=A") + "\n",
       "Invalid ZSL-file signature"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    EXPECT_EQ(parse_error(row.text), row.message);
  }
}

// Flips one of three bits in each signed byte and expects some error each time, whether from
// format, missing URLs or signature. For example, 'u' is 0x75, and 0x75 ^ 0x20 is 0x55 'U', which
// turns "url=" into "Url=", a format fault.
TEST(Zsl, EveryTamperedSignedByteFails) {
  const std::string part = "url=http://a.example/x\r\nurl=https://b.example:8443/y\n\nurl=c\n";
  const std::string text = signed_zsl(part);
  for (std::size_t i = 0; i < part.size(); ++i) {
    for (unsigned char bit : {0x01, 0x20, 0x80}) {
      std::string tampered = text;
      tampered[i] = static_cast<char>(tampered[i] ^ bit);
      SCOPED_TRACE("byte " + std::to_string(i) + " bit " + std::to_string(bit));
      EXPECT_NE(parse_error(tampered), "no error");
    }
  }
}

TEST(Zsl, LoadReadsTheFile) {
  std::string dir = make_temp_dir("zsl_test");
  std::string path = dir + "/zone.zsl";
  // Binary mode keeps the written bytes, including line ends, exactly as signed.
  std::ofstream(path, std::ios::binary) << signed_zsl("url=A\nurl=B\n");
  mr::file::zsl_t zsl;
  zsl.load(path);
  EXPECT_EQ(zsl.urls, (urls_t{"A", "B"}));
  // url_set holds the same two distinct URLs as urls.
  EXPECT_EQ(zsl.url_set.size(), 2u);

  mr::file::zsl_t missing;
  try {
    // A missing file surfaces as boost's filesystem_error carrying ENOENT, not as a ZSL parse
    // error.
    missing.load(dir + "/missing.zsl");
    ADD_FAILURE() << "no exception";
  } catch (const boost::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  boost::filesystem::remove_all(dir);
}

// The prefix constants are read here from inside a running test and must already hold their text.
TEST(Zsl, PrefixesAreBuiltBeforeMain) {
  EXPECT_EQ(mr::file::zsl_url_prefix, "url=");
  EXPECT_EQ(mr::file::zsl_sign_prefix, "sign=");
}

}  // namespace
