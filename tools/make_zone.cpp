// sw_make_zone: test-only publisher of sample zones for the demo and the
// benchmark, signed with the demo key of the source tree.
//
//   sw_make_zone publish --dir D --count N --size BYTES [--packed-every K] [--seed S]
//       Writes N files "f<index>.dat" of BYTES bytes each into D, every K-th one
//       (from the first; K = 0: none) in its ".lzma" form, and the signed index in
//       both forms ("version2.lst" and "version2.lst.lzma"). The content is a
//       function of the seed alone, and every block is half text, half noise, so
//       that packing pays off without being trivial.
//   sw_make_zone zsl --out F --url U [--url U...]
//       Writes a signed ZSL server list naming the servers U in that order.
//   sw_make_zone aria2-list --dir D --base URL --out F
//       From the index in D, an aria2c input file: one URL per transfer (the
//       ".lzma" form where the index lists one) with its output name and its
//       "checksum=sha-256=" line.
//   sw_make_zone sha256-list --dir D --out F
//       From the index in D, a "sha256sum -c" list of the plain files.
//
// Exit status 0 on success, 2 for a usage error, 1 for any other failure.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/zone_builder.hpp"

namespace {

int usage(const std::string& why) {
  std::cerr << "sw_make_zone: " << why << "\n"
            << "usage: sw_make_zone publish --dir D --count N --size BYTES [--packed-every K] [--seed S]\n"
            << "       sw_make_zone zsl --out F --url U [--url U...]\n"
            << "       sw_make_zone aria2-list --dir D --base URL --out F\n"
            << "       sw_make_zone sha256-list --dir D --out F\n";
  return 2;
}

struct usage_error_t : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Options of the form "--name value"; "--url" may repeat.
using options_t = std::multimap<std::string, std::string>;

options_t parse_options(int argc, char** argv, int first) {
  options_t options;
  for (int i = first; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name.compare(0, 2, "--") != 0) throw usage_error_t("unexpected argument " + name);
    if (i + 1 >= argc) throw usage_error_t("missing value after " + name);
    options.emplace(name.substr(2), argv[i + 1]);
  }
  return options;
}

std::string required(const options_t& options, const std::string& name) {
  const auto it = options.find(name);
  if (it == options.end()) throw usage_error_t("missing --" + name);
  return it->second;
}

std::uint64_t number(const options_t& options, const std::string& name, std::uint64_t fallback, bool needed) {
  const auto it = options.find(name);
  if (it == options.end()) {
    if (needed) throw usage_error_t("missing --" + name);
    return fallback;
  }
  const std::string& text = it->second;
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    throw usage_error_t("bad --" + name + " " + text);
  return std::stoull(text);
}

// splitmix64: small, fast and the same on every platform.
struct random_t {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// Blocks of 4 KiB: a line of text repeated (packs well), then noise (does not).
std::string sample_content(std::uint64_t seed, std::size_t index, std::size_t size) {
  random_t random{seed * 1000003ULL + index};
  std::string content;
  content.reserve(size);
  const std::string line = "sample record " + std::to_string(index) + " of the stillwick demo zone\n";
  while (content.size() < size) {
    const std::size_t block = std::min<std::size_t>(4096, size - content.size());
    const std::size_t text = block / 2;
    for (std::size_t i = 0; i < text; ++i) content += line[i % line.size()];
    for (std::size_t i = text; i < block; i += 8) {
      std::uint64_t r = random.next();
      for (std::size_t k = 0; k < 8 && i + k < block; ++k, r >>= 8) content += static_cast<char>(r & 0xff);
    }
  }
  return content;
}

std::string file_name(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05zu.dat", index);
  return name;
}

int publish(const options_t& options) {
  const std::string dir = required(options, "dir");
  const std::uint64_t count = number(options, "count", 0, true);
  const std::uint64_t size = number(options, "size", 0, true);
  const std::uint64_t packed_every = number(options, "packed-every", 0, false);
  const std::uint64_t seed = number(options, "seed", 1, false);
  if (count == 0) throw usage_error_t("--count must be at least 1");

  std::vector<zone_file_t> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    files.push_back({file_name(i), sample_content(seed, i, size), packed_every != 0 && i % packed_every == 0});
  publish_zone(dir, files);
  return 0;
}

int zsl(const options_t& options) {
  const std::string out = required(options, "out");
  std::vector<std::string> servers;
  const auto range = options.equal_range("url");
  for (auto it = range.first; it != range.second; ++it) servers.push_back(it->second);
  if (servers.empty()) throw usage_error_t("missing --url");
  write_text_file(out, signed_zsl(servers));
  return 0;
}

struct listed_t {
  std::string name, sha256, lzma_sha256;
};

// The entries of the published index: "+name, sha256, size[, lzma sha256, lzma size]".
std::vector<listed_t> listed_files(const std::string& dir) {
  std::istringstream in(read_text_file(dir + "/version2.lst"));
  std::vector<listed_t> files;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '+') continue;
    std::vector<std::string> fields;
    std::istringstream parts(line.substr(1));
    std::string field;
    while (std::getline(parts, field, ',')) {
      const auto first = field.find_first_not_of(' ');
      fields.push_back(first == std::string::npos ? "" : field.substr(first));
    }
    if (fields.size() != 3 && fields.size() != 5) throw std::runtime_error("unexpected index line: " + line);
    files.push_back({fields[0], fields[1], fields.size() == 5 ? fields[3] : ""});
  }
  if (files.empty()) throw std::runtime_error("no entries in " + dir + "/version2.lst");
  return files;
}

int aria2_list(const options_t& options) {
  const std::string dir = required(options, "dir");
  std::string base = required(options, "base");
  const std::string out = required(options, "out");
  if (base.empty() || base.back() != '/') base += '/';
  std::string text;
  for (const auto& file : listed_files(dir)) {
    const bool packed = !file.lzma_sha256.empty();
    const std::string transfer = packed ? file.name + ".lzma" : file.name;
    text += base + transfer + "\n  out=" + transfer +
            "\n  checksum=sha-256=" + (packed ? file.lzma_sha256 : file.sha256) + "\n";
  }
  write_text_file(out, text);
  return 0;
}

int sha256_list(const options_t& options) {
  const std::string dir = required(options, "dir");
  const std::string out = required(options, "out");
  std::string text;
  for (const auto& file : listed_files(dir)) text += file.sha256 + "  " + file.name + "\n";
  write_text_file(out, text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("missing subcommand");
  const std::string command = argv[1];
  try {
    const options_t options = parse_options(argc, argv, 2);
    if (command == "publish") return publish(options);
    if (command == "zsl") return zsl(options);
    if (command == "aria2-list") return aria2_list(options);
    if (command == "sha256-list") return sha256_list(options);
    return usage("unknown subcommand " + command);
  } catch (const usage_error_t& e) {
    return usage(e.what());
  } catch (const std::exception& e) {
    std::cerr << "sw_make_zone: " << e.what() << "\n";
    return 1;
  }
}
