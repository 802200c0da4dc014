// Which Linux distribution the program runs on, from the os-release files and
// the "lsb_release" command; detected on first use and cached for the process.
// The cache has no lock: call from one thread.
#pragma once

#include <optional>
#include <string>

#include "distrib.pb.h"

// The two variables of one os-release file that detection uses.
struct fw_os_release_t {
  std::optional<std::string> id;       // the last ID line's value
  std::optional<std::string> id_like;  // the last ID_LIKE line's value
};

// Prefix of the two os-release paths; empty in production, a test's directory
// tree otherwise.
extern std::string fw_os_release_root;

// The cache: the flag is set after the value is stored.
extern bool fw_linux_distrib_known;
extern mv::DistribId fw_linux_distrib_value;

// The running distribution; the first call detects it (DI_UNKNOWN with a
// Warning when nothing is recognised), later calls return the cached value.
mv::DistribId fw_linux_distrib();

// The display text of a value; a number that is no value gives its decimal text.
std::string fw_distrib_text(mv::DistribId id);

// Reads ID and ID_LIKE of one os-release file. Never throws: a missing,
// unreadable or oversized (> 1,000,000 bytes) file has neither variable.
fw_os_release_t fw_read_os_release(const char* path);

// The exact, case-sensitive ID table; anything else is DI_UNKNOWN.
mv::DistribId fw_distrib_from_id(const std::string& id);
// The ID table for the text before the first blank.
mv::DistribId fw_distrib_from_id_like(const std::string& id_like);
// The table of "lsb_release -s -i" answers (output already trimmed at its end).
mv::DistribId fw_distrib_from_probe(const std::string& output);
