// INI zone descriptions come from files named on the command line. The reader
// takes a path, so each input goes through one memory file reopened by name.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "files/ini.hpp"

namespace {

int memory_file() {
  static const int fd = memfd_create("ini_fuzz", 0);
  if (fd < 0) __builtin_trap();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = memory_file();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    mr::file::ini_t::load(path);
  } catch (const std::runtime_error& e) {
    // Only the reader's own faults; a file error would mean the harness broke.
    std::string what = e.what();
    if (what != "Invalid section name" && what != "Syntax error" && what != "Empty key" &&
        what != "Invalid INI-file signature")
      __builtin_trap();
  }
  return 0;
}
