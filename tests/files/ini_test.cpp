/*
 * Tests ini_t::load on files written to a fresh temporary directory, with signatures that
 * sign_bytes makes over the signed part only. signed_ini joins the signed part, the signature
 * marker and key, the signature and any trailing text, so each row can vary one piece on its own.
 * SignedUrls checks which URLs a file yields. FaultsInTheirOrder checks which message wins when
 * several faults meet. EveryTamperedSignedByteFails checks that no changed signed byte loads, and
 * MissingFile checks the exception for an absent path.
 */
#include "files/ini.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <fstream>

#include "framework/error.hpp"
#include "tests/support/process.hpp"
#include "tests/support/signer.hpp"

namespace {

namespace fs = boost::filesystem;
using urls_t = std::vector<std::string>;

// An INI file whose signature section signs signed_part (CR LF line ends).
std::string signed_ini(const std::string& signed_part, const std::string& section = "\r\n[signature]\r\nsignature=",
                       const std::string& after = "\r\n") {
  // Only signed_part is signed, so section and after can change the marker's case, blanks and line
  // ends without touching the signature.
  return signed_part + section + sign_bytes(signed_part) + after;
}

class Ini : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("ini_test"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps CR LF as written. The temporary stream is destroyed, and so flushed and
  // closed, at the end of its statement, before load reads the file.
  mr::file::ini_t load(const std::string& text) {
    std::string path = dir_ + "/zone.ini";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return mr::file::ini_t::load(path);
  }
  // The message of the reader's own exception, which maps to no code of ours.
  std::string error_of(const std::string& text) {
    try {
      load(text);
    } catch (const std::exception& e) {
      EXPECT_EQ(fw_exception_error_code(e), mv::EC_UNEXPECTED_ERROR);
      return e.what();
    }
    // A load that throws nothing is reported as "no error", which the tamper test rejects.
    return "no error";
  }
  std::string dir_;
};

TEST_F(Ini, SignedUrls) {
  const std::string base = "[zsl]\r\nurl=http://p.example/z\r\n[fallback]\r\nurl=http://f1/\r\nurl=http://f2/";
  // The rows expect names to match in any case and blanks around names and values to be trimmed. A
  // ; or # cuts a value, a later zsl url replaces an earlier one, and fallback urls keep their
  // order and repeats. Only the text before the marker is read, and the two-marker row shows that
  // the last CR LF marker is the one that splits the file.
  struct {
    const char* name;
    std::string text;
    std::string primary;
    urls_t fallbacks;
  } rows[] = {
      {"primary and fallbacks", signed_ini(base), "http://p.example/z", {"http://f1/", "http://f2/"}},
      {"names in any case",
       signed_ini("[ZSL]\r\nURL=P\r\n[FallBack]\r\nUrl=F\r\n", "\r\n[SigNature]\r\nSIGNATURE="),
       "P",
       {"F"}},
      {"blanks inside the brackets", signed_ini("[ \tzsl  ]\r\n  url  =  P  \r\n"), "P", {}},
      {"text after a first closing bracket", signed_ini("[zsl]x]\r\nurl=P\r\n"), "P", {}},
      {"comments cut values",
       signed_ini("; head\r\n[zsl] ; c\r\nurl=P;x\r\n[fallback]\r\nurl=F#y\r\n# tail"),
       "P",
       {"F"}},
      {"key before any section ignored", signed_ini("url=X\r\n[zsl]\r\nurl=P\r\n"), "P", {}},
      {"second zsl url wins",
       signed_ini("[zsl]\r\nurl=P1\r\nurl=P2\r\n[fallback]\r\nurl=F\r\nurl=F\r\n"),
       "P2",
       {"F", "F"}},
      {"empty primary url", signed_ini("[zsl]\r\nurl=\r\n"), "", {}},
      {"value with further equal signs", signed_ini("[zsl]\r\nurl=a=b=c\r\n"), "a=b=c", {}},
      {"other sections and keys ignored", signed_ini("[other]\r\nurl=O\r\n[zsl]\r\nname=n\r\nurl=P\r\n"), "P", {}},
      {"LF lines inside the signed part", signed_ini("[zsl]\nurl=P\n[fallback]\nurl=F\n"), "P", {"F"}},
      {"sections after the signature not taken",
       signed_ini("[zsl]\r\nurl=P\r\n",
                  "\r\n[signature]\r\nsignature=", "\r\n[zsl]\r\nurl=late\r\n[fallback]\r\nurl=L"),
       "P",
       {}},
      {"two markers: the first signature section is signed text",
       signed_ini("[zsl]\r\nurl=P\r\n\r\n[signature]\r\nsignature=00\r\n[fallback]\r\nurl=F\r\n"),
       "P",
       {"F"}},
      {"signature key case and blanks",
       signed_ini("[zsl]\r\nurl=P", "\r\n[signature]\r\n  Signature =  ", "  \r\n"),
       "P",
       {}},
      {"no line break at the end", signed_ini("[zsl]\r\nurl=P", "\r\n[signature]\r\nsignature=", ""), "P", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    mr::file::ini_t ini;
    ASSERT_NO_THROW(ini = load(row.text));
    EXPECT_EQ(ini.primary_url, row.primary);
    EXPECT_EQ(ini.fallback_urls, row.fallbacks);
  }
}

// The rows show the order of checks. The marker and a valid signature come first, so a syntax
// error in the signed part under a bad signature still reads as a signature fault. Lines inside
// the signature section are parsed before the signature is checked, as the last row shows.
TEST_F(Ini, FaultsInTheirOrder) {
  const std::string part = "[zsl]\r\nurl=P\r\n";
  const std::string sig = sign_bytes(part);
  struct {
    const char* fault;
    std::string text;
    const char* message;
  } rows[] = {
      {"LF line ends only", part + "\n[signature]\nsignature=" + sig + "\n", "Invalid INI-file signature"},
      {"no signature section", part, "Invalid INI-file signature"},
      {"empty file", "", "Invalid INI-file signature"},
      {"blank inside the marker", part + "\r\n[ signature]\r\nsignature=" + sig, "Invalid INI-file signature"},
      {"empty signature value", part + "\r\n[signature]\r\nsignature=\r\n", "Invalid INI-file signature"},
      {"signature key in another section", part + "\r\n[signature]\r\n[x]\r\nsignature=" + sig,
       "Invalid INI-file signature"},
      {"signature of other bytes", signed_ini(part).replace(0, 1, "("), "Invalid INI-file signature"},
      {"signature one byte short", part + "\r\n[signature]\r\nsignature=" + sig.substr(0, 78),
       "Invalid INI-file signature"},
      {"comment character inside the signature",
       part + "\r\n[signature]\r\nsignature=" + sig.substr(0, 40) + "#" + sig.substr(40), "Invalid INI-file signature"},
      {"syntax error in the signed part under a bad signature",
       "[zsl]\r\nbroken\r\n\r\n[signature]\r\nsignature=" + sig, "Invalid INI-file signature"},
      {"text after the closing bracket", signed_ini("[zsl] x\r\nurl=P\r\n"), "Invalid section name"},
      {"blank brackets", signed_ini("[ ]\r\nurl=P\r\n"), "Invalid section name"},
      {"empty brackets", signed_ini("[]\r\nurl=P\r\n"), "Invalid section name"},
      {"missing closing bracket", signed_ini("[zsl\r\nurl=P\r\n"), "Invalid section name"},
      {"key without a value", signed_ini("[zsl]\r\nurl\r\n"), "Syntax error"},
      {"line starting with an equal sign", signed_ini("[zsl]\r\n = P\r\n"), "Empty key"},
      {"syntax error in the signature section", part + "\r\n[signature]\r\nbroken\r\nsignature=" + sig, "Syntax error"},
      {"bad section in the signature section, even with a bad signature",
       part + "\r\n[signature]\r\nsignature=00\r\n[x", "Invalid section name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    EXPECT_EQ(error_of(row.text), row.message);
  }
}

// Flipping the low bit of each signed byte in turn must make load throw; the message may be a
// signature fault or a syntax fault.
TEST_F(Ini, EveryTamperedSignedByteFails) {
  const std::string part = "[zsl]\r\nurl=http://p/\r\n[fallback] ; c\r\nurl=http://f/\r\n";
  const std::string text = signed_ini(part);
  for (std::size_t i = 0; i < part.size(); ++i) {
    std::string tampered = text;
    tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
    SCOPED_TRACE(i);
    EXPECT_NE(error_of(tampered), "no error");
  }
}

// An absent path surfaces as boost::filesystem's filesystem_error and not as one of the reader's
// messages.
TEST_F(Ini, MissingFile) { EXPECT_THROW(mr::file::ini_t::load(dir_ + "/missing.ini"), fs::filesystem_error); }

}  // namespace
