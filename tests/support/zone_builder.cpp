/*
 * Produces published zone fixtures: each file is written plain or LZMA-packed and gets an index
 * line with SHA-256 hex digests and sizes, and the lines are wrapped in a signed version2.lst that
 * publish_index writes plain, packed or both. signed_lst, signed_zsl and signed_ini each pass
 * exactly the bytes before their signature marker to sign_bytes, so the text a verifier checks
 * must match those bytes exactly.
 */
#include "tests/support/zone_builder.hpp"

#include <openssl/evp.h>

#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "tests/support/lzma_pack.hpp"
#include "tests/support/signer.hpp"

// Returns the raw digest bytes (32 for SHA-256), not hex; the length comes from EVP_Digest.
std::string sha256_bytes(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("EVP_Digest failed");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Each byte gives two digits, high nibble first: 0x3a becomes "3a".
std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

// The digest and size of the unpacked content come first; a packed file adds those of packed_form.
// Example: a 5-byte file named a.txt, unpacked, gives "+a.txt, <64 hex digits>, 5".
std::string lst_entry_line(const zone_file_t& file, const std::string& packed_form) {
  std::string line =
      "+" + file.name + ", " + hex_of(sha256_bytes(file.content)) + ", " + std::to_string(file.content.size());
  if (file.packed) line += ", " + hex_of(sha256_bytes(packed_form)) + ", " + std::to_string(packed_form.size());
  return line;
}

// Only the text from the list header through the end marker is signed; the blank line and the
// Signature section follow it unsigned.
std::string signed_lst(const std::vector<std::string>& entry_lines) {
  std::string signed_part = "[MurvaneUpdateList]\n[1]\n";
  for (const auto& line : entry_lines) signed_part += line + "\n";
  signed_part += "[MurvaneUpdateListEnd]\n";
  return signed_part + "\n[Signature]\nSignature=" + sign_bytes(signed_part) + "\n";
}

std::string signed_zsl(const std::vector<std::string>& servers) {
  std::string signed_part;
  for (const auto& server : servers) signed_part += "url=" + server + "\n";
  return signed_part + "sign=" + sign_bytes(signed_part) + "\n";
}

// Lines end in CR LF. Example: primary "u" with no fallbacks signs "[zsl]\r\nurl=u", and the cut
// CR LF is put back in front of the signature section.
std::string signed_ini(const std::string& primary, const std::vector<std::string>& fallbacks) {
  std::string signed_part = "[zsl]\r\nurl=" + primary + "\r\n";
  if (!fallbacks.empty()) {
    signed_part += "[fallback]\r\n";
    for (const auto& url : fallbacks) signed_part += "url=" + url + "\r\n";
  }
  // The marker's CR LF is not part of the signed bytes.
  if (signed_part.size() >= 2) signed_part.resize(signed_part.size() - 2);
  return signed_part + "\r\n[signature]\r\nsignature=" + sign_bytes(signed_part) + "\r\n";
}

// Binary mode and trunc write the bytes unchanged and replace any older file.
void write_text_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string publish_index(const std::string& dir, const std::vector<std::string>& entry_lines, index_forms_t forms) {
  boost::filesystem::create_directories(dir);
  const std::string text = signed_lst(entry_lines);
  const std::string plain_path = dir + "/version2.lst";
  const std::string packed_path = plain_path + ".lzma";
  // Both forms are removed first so a form not asked for does not linger from an earlier publish
  // in the same dir.
  boost::filesystem::remove(plain_path);
  boost::filesystem::remove(packed_path);
  if (forms.plain) write_text_file(plain_path, text);
  if (forms.packed) write_text_file(packed_path, lzma_pack(text));
  return text;
}

// A packed file is written only as name.lzma, an unpacked one only under its own name; the index
// lists the files in the given order.
std::string publish_zone(const std::string& dir, const std::vector<zone_file_t>& files, index_forms_t forms) {
  boost::filesystem::create_directories(dir);
  std::vector<std::string> lines;
  for (const auto& file : files) {
    std::string packed_form;
    if (file.packed) {
      packed_form = lzma_pack(file.content);
      write_text_file(dir + "/" + file.name + ".lzma", packed_form);
    } else {
      write_text_file(dir + "/" + file.name, file.content);
    }
    lines.push_back(lst_entry_line(file, packed_form));
  }
  return publish_index(dir, lines, forms);
}
