/*
 * Detects the Linux distribution once and caches it. fw_linux_distrib calls detect on first use.
 * detect maps the ID in /etc/os-release through the exact table, then the ID in
 * /usr/lib/os-release, then the answer of lsb_release. Only when all three fail is the first word
 * of ID_LIKE tried, and a warning is logged. fw_read_os_release splits a file into lines, and
 * parse_line keeps the last ID and the last ID_LIKE. Every path is prefixed with
 * fw_os_release_root.
 */
#include "framework/distrib.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "framework/error.hpp"
#include "framework/io.hpp"
#include "framework/log.hpp"

std::string fw_os_release_root;
bool fw_linux_distrib_known = false;
mv::DistribId fw_linux_distrib_value = mv::DI_UNKNOWN;

namespace {

// Files above this size are skipped without being read.
constexpr off_t os_release_max_size = 1000000;

// Exact, case-sensitive matches against os-release ID values.
const std::pair<const char*, mv::DistribId> id_table[] = {
    {"ubuntu", mv::DI_UBUNTU}, {"debian", mv::DI_DEBIAN}, {"linuxmint", mv::DI_LINUX_MINT},
    {"fedora", mv::DI_FEDORA}, {"sles", mv::DI_SLES},     {"astra", mv::DI_ASTRA},
    {"centos", mv::DI_CENTOS}, {"neon", mv::DI_NEON},     {"altlinux", mv::DI_ALTLINUX},
    {"rhel", mv::DI_RHEL},     {"redos", mv::DI_REDOS},
};

// Several spellings of lsb_release answers lead to the same value.
const std::pair<const char*, mv::DistribId> probe_table[] = {
    {"Ubuntu", mv::DI_UBUNTU},
    {"Debian", mv::DI_DEBIAN},
    {"LinuxMint", mv::DI_LINUX_MINT},
    {"Fedora", mv::DI_FEDORA},
    {"SUSE LINUX", mv::DI_SLES},
    {"Astra Linux SE", mv::DI_ASTRA},
    {"AstraLinuxSE", mv::DI_ASTRA},
    {"AstraLinuxCE", mv::DI_ASTRA},
    {"CentOS", mv::DI_CENTOS},
    {"neon", mv::DI_NEON},
    {"RedHatEnterpriseServer", mv::DI_RHEL},
    {"RED SOFT", mv::DI_REDOS},
};

// Linear search; the first matching row wins, and no match gives DI_UNKNOWN.
template <std::size_t N>
mv::DistribId look_up(const std::pair<const char*, mv::DistribId> (&table)[N], const std::string& text) {
  for (const auto& row : table)
    if (text == row.first) return row.second;
  return mv::DI_UNKNOWN;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Example: `  ID="ubuntu" ` is trimmed to `ID="ubuntu"`, which gives the name ID and the value
// ubuntu. A later ID line overwrites an earlier one.
void parse_line(std::string piece, fw_os_release_t& out) {
  std::size_t first = 0;
  std::size_t last = piece.size();
  while (first < last && is_blank(piece[first])) ++first;
  while (last > first && is_blank(piece[last - 1])) --last;
  piece = piece.substr(first, last - first);
  // Blank lines, one-character lines and comments are skipped.
  if (piece.size() < 2 || piece[0] == '#') return;
  const std::size_t eq = piece.find('=');
  if (eq == std::string::npos) return;
  const std::string name = piece.substr(0, eq);
  std::string value = piece.substr(eq + 1);
  // Quotes are stripped only when both ends hold the same quote character, so 'abc" stays as it
  // is.
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
    value = value.substr(1, value.size() - 2);
  if (name == "ID")
    out.id = std::move(value);
  else if (name == "ID_LIKE")
    out.id_like = std::move(value);
}

std::string os_release_path(const char* fixed) { return fw_os_release_root + fixed; }

// "lsb_release -s -i" through its table; DI_UNKNOWN when it fails or answers
// something else.
mv::DistribId probe_lsb_release() {
  try {
    // These are mutable strings because argv takes char*.
    std::string program = "lsb_release", short_form = "-s", id_only = "-i";
    std::vector<char*> argv{&program[0], &short_form[0], &id_only[0]};
    std::string output;
    // A non-zero exit status is thrown so that it takes the same debug-log path as the other
    // failures and ends in DI_UNKNOWN.
    if (!fw_run_command(argv, output)) throw std::runtime_error("lsb_release failed to run");
    // The trailing newline is removed so that the exact table match can succeed.
    boost::algorithm::trim_right(output);
    if (fw_log_threshold <= fw_level_debug) fw_log(fw_level_debug, "lsb_release result: " + output);
    return fw_distrib_from_probe(output);
  } catch (const std::exception& e) {
    if (fw_log_threshold <= fw_level_debug) fw_log(fw_level_debug, fw_exception_text(e));
  }
  return mv::DI_UNKNOWN;
}

mv::DistribId detect() {
  const fw_os_release_t etc = fw_read_os_release(os_release_path("/etc/os-release").c_str());
  mv::DistribId id = etc.id ? fw_distrib_from_id(*etc.id) : mv::DI_UNKNOWN;
  fw_os_release_t usr;
  // /usr/lib/os-release is read only when the ID in /etc does not map; otherwise usr stays empty
  // for the ID_LIKE step.
  if (id == mv::DI_UNKNOWN) {
    usr = fw_read_os_release(os_release_path("/usr/lib/os-release").c_str());
    if (usr.id) id = fw_distrib_from_id(*usr.id);
  }
  if (id == mv::DI_UNKNOWN) id = probe_lsb_release();
  if (id != mv::DI_UNKNOWN) {
    if (fw_log_threshold <= fw_level_debug) fw_log(fw_level_debug, "Linux release: " + fw_distrib_text(id));
    return id;
  }

  // Example: "rhel fedora" is looked up as "rhel", which gives DI_RHEL. The result may still be
  // DI_UNKNOWN, and it is returned and cached as it is.
  if (etc.id_like) id = fw_distrib_from_id_like(*etc.id_like);
  if (id == mv::DI_UNKNOWN && usr.id_like) id = fw_distrib_from_id_like(*usr.id_like);
  if (fw_log_threshold <= fw_level_warning)
    fw_log(fw_level_warning, "Couldn't recognize Linux distribution. Assuming it is " + fw_distrib_text(id));
  return id;
}

}  // namespace

mv::DistribId fw_linux_distrib() {
  if (fw_linux_distrib_known) return fw_linux_distrib_value;
  fw_linux_distrib_value = detect();
  // The flag is set only after the value is stored.
  fw_linux_distrib_known = true;
  return fw_linux_distrib_value;
}

std::string fw_distrib_text(mv::DistribId id) {
  // FindValueByNumber gives null for a number that is not a value, so the decimal text is used.
  const auto* value = mv::DistribId_descriptor()->FindValueByNumber(static_cast<int>(id));
  if (value) return fw_enum_value_text(value);
  return std::to_string(static_cast<int>(id));
}

fw_os_release_t fw_read_os_release(const char* path) {
  fw_os_release_t result;
  fw_fd_guard_t file{::open(path, O_RDONLY | O_CLOEXEC)};
  // A missing or unreadable file gives an empty result with no log.
  if (file.fd < 0) return result;
  struct stat st;
  if (::stat(path, &st) != 0 || st.st_size > os_release_max_size) return result;
  try {
    // A short read throws; the exception is caught below, logged at debug level, and the result
    // stays empty.
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    fw_read_exact(file.fd, &text[0], text.size());
    std::size_t start = 0;
    for (;;) {
      // A last piece without a newline is still parsed, and the empty piece after a final newline
      // is skipped by parse_line.
      const std::size_t end = text.find('\n', start);
      parse_line(text.substr(start, end == std::string::npos ? std::string::npos : end - start), result);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  } catch (const std::exception& e) {
    if (fw_log_threshold <= fw_level_debug) fw_log(fw_level_debug, fw_exception_text(e));
  }
  return result;
}

mv::DistribId fw_distrib_from_id(const std::string& id) { return look_up(id_table, id); }

mv::DistribId fw_distrib_from_id_like(const std::string& id_like) {
  // Only a space ends the first word; with no space, find gives npos and the whole text is used.
  return fw_distrib_from_id(id_like.substr(0, id_like.find(' ')));
}

mv::DistribId fw_distrib_from_probe(const std::string& output) { return look_up(probe_table, output); }
