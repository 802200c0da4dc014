// fuzz_seeds <dir>: writes seed inputs for every fuzz target into <dir>/<name>/:
// well-formed files signed with the demo key and packed streams, so the fuzzers
// start from inputs that reach past the first checks.
#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "tests/support/lzma_pack.hpp"
#include "tools/signer.hpp"

namespace {

// Loads the demo key on the first call only and hands back that one static copy, so every seed is
// signed with the same key.
const mr::tools::dsa_key_t& key() {
  static const mr::tools::dsa_key_t k = mr::tools::load_dsa_key(STILLWICK_DEMO_KEY);
  return k;
}

std::string sign(const std::string& data) { return mr::tools::sign_bytes(key(), data.data(), data.size()); }

// Creates the directory before each write, so `<dir>/<name>/` need not exist beforehand; `trunc`
// replaces a seed left by an earlier run.
void write(const boost::filesystem::path& dir, const std::string& name, const std::string& data) {
  boost::filesystem::create_directories(dir);
  std::ofstream((dir / name).string(), std::ios::binary | std::ios::trunc) << data;
}

// Its 64 hex digits are lower case in the first half and upper case in the second, so the seeds
// carry both cases.
const std::string digest = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// Only the header, the version line, the body and the end marker are signed; the blank line and
// the `[Signature]` section follow outside the signed part.
std::string lst(const std::string& body, const std::string& br) {
  std::string part = "[MurvaneUpdateList]" + br + "[2405151207]" + br + body + "[MurvaneUpdateListEnd]" + br;
  return part + br + "[Signature]" + br + "Signature=" + sign(part) + br;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <dir>\n");
    return 2;
  }
  try {
    boost::filesystem::path out(argv[1]);

    std::string zsl = "url=http://a.example/zone/\nurl=https://b.example:8443/z\r\n\r\nurl=c\n";
    write(out / "zsl", "signed_lf.zsl", zsl + "sign=" + sign(zsl) + "\n");
    // The signature covers everything up to the second `sign=`, including the empty first one;
    // `url=late` comes after it.
    write(out / "zsl", "empty_signature_then_more.zsl",
          "url=a\nsign=\nurl=b\nsign=" + sign("url=a\nsign=\nurl=b\n") + "\nurl=late\n");

    std::string entries = "+a.dat, " + digest + ", 123\n+<x1>b-c_d, " + digest + ", 4, " + digest + ", 2\n-*.tmp,x\n";
    write(out / "lst", "signed_lf.lst", lst(entries, "\n"));
    write(out / "lst", "signed_crlf.lst", lst(entries, "\r\n"));

    std::string ini = "; zone\r\n[zsl]\r\nurl=http://p.example/\r\n[fallback]\r\nurl=http://f1/\r\nurl=http://f2/ # c";
    // The INI text has no final line break, so it is signed as it stands and the signature section
    // begins with `\r\n`.
    write(out / "ini", "signed.ini", ini + "\r\n[signature]\r\nsignature=" + sign(ini) + "\r\n");

    // First byte 80 over 255 bytes: 80 digits of text, then 175 signed bytes.
    std::string data(175, 'x');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    // The split lands on the signature's end when its text is 80 bytes: the rest is then 80 + 175
    // = 255, and 255 * 80 / 255 = 80.
    write(out / "signature", "valid_80_digits", std::string(1, '\x50') + sign(data) + data);

    write(out / "lzma", "plain_text.lzma", lzma_pack(entries + entries + entries));
    write(out / "lzma", "end_mark.lzma", lzma_pack(zsl, {true}));
    write(out / "lzma", "empty.lzma", lzma_pack("", {true}));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
