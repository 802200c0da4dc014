/*
 * Maps a lower-cased architecture name to its bases sub-directory by exact match against a fixed
 * table. It also joins a root with an optional sub-directory and makes the result absolute.
 */
#include "app/zones.hpp"

#include <stdexcept>

#include <boost/filesystem/operations.hpp>

std::string bases_dir_for_arch(const std::string& arch) {
  static const struct {
    const char* arch;
    const char* dir;
  } table[] = {
      {"x86", "vdb"},
      {"x86_64", "vdb64"},
      {"mips", "engine-mips-linux/vdb"},
      {"e2k", "engine-e2k-linux/vdb"},
      {"aarch64", "engine-aarch64-linux/vdb"},
      {"ppc64", "engine-ppc64le-linux/vdb"},
  };
  for (const auto& row : table)
    if (arch == row.arch) return row.dir;
  throw std::runtime_error("Unknown architecture: " + arch);
}

boost::filesystem::path zone_directory(const std::string& root, const std::string& sub) {
  boost::filesystem::path dir(root);
  if (!sub.empty()) dir /= sub;
  // A relative root such as "mirror" with sub "wrb" becomes <current dir>/mirror/wrb, while an
  // absolute root is kept as is.
  return boost::filesystem::absolute(dir, boost::filesystem::current_path());
}
