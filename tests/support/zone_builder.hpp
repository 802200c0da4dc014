// Test-only builder of published zones: writes a zone's files (plain or ".lzma")
// and its index signed with the demo key into a directory that a test server
// serves, and makes signed ZSL and INI zone files naming the servers. Not
// thread-safe; files are written with fw-independent plain stdio.
#pragma once

#include <string>
#include <vector>

// The raw SHA-256 digest of data.
std::string sha256_bytes(const std::string& data);
// Lower-case hexadecimal text of bytes.
std::string hex_of(const std::string& bytes);

// One file of a zone as the index lists it.
struct zone_file_t {
  std::string name;
  std::string content;
  bool packed = false;  // published (and listed) in its ".lzma" form
};

// "+name, <sha256>, <size>[, <lzma sha256>, <lzma size>]" for the file's content
// and, when packed, for `packed_form`.
std::string lst_entry_line(const zone_file_t& file, const std::string& packed_form);

// A complete signed index text (LF line ends) around the given entry lines.
std::string signed_lst(const std::vector<std::string>& entry_lines);
// A signed ZSL server list: one "url=" line per server, then "sign=".
std::string signed_zsl(const std::vector<std::string>& servers);
// A signed INI zone description (CR LF line ends): zsl url, fallback urls, signature.
std::string signed_ini(const std::string& primary, const std::vector<std::string>& fallbacks);

// Which index forms a published zone offers.
struct index_forms_t {
  bool plain = true;   // "version2.lst"
  bool packed = true;  // "version2.lst.lzma"
};

// Writes every file (its ".lzma" form when packed) and the index into dir
// (created if needed); returns the index text.
std::string publish_zone(const std::string& dir, const std::vector<zone_file_t>& files, index_forms_t forms = {});
// Writes the index of the given entry lines (for indexes that do not match the
// files, such as duplicates) into dir in the given forms; returns its text.
std::string publish_index(const std::string& dir, const std::vector<std::string>& entry_lines,
                          index_forms_t forms = {});

// Whole-file helpers for tests.
void write_text_file(const std::string& path, const std::string& data);
std::string read_text_file(const std::string& path);
