/*
 * Checks the table that maps an architecture to its bases directory, and how a mirror root is
 * joined with a zone subdirectory.
 */
#include "app/zones.hpp"

#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace {

TEST(ArchTable, KnownAndUnknown) {
  struct {
    const char* arch;
    const char* dir;
  } rows[] = {{"x86", "vdb"},
              {"x86_64", "vdb64"},
              {"mips", "engine-mips-linux/vdb"},
              {"e2k", "engine-e2k-linux/vdb"},
              {"aarch64", "engine-aarch64-linux/vdb"},
              {"ppc64", "engine-ppc64le-linux/vdb"}};
  for (const auto& row : rows) EXPECT_EQ(bases_dir_for_arch(row.arch), row.dir);
  // Lookups are exact: a different case, a trailing blank or an empty name throws runtime_error
  // with the input in its message.
  for (const char* bad : {"ppc", "X86", "", "x86 "}) {
    try {
      bases_dir_for_arch(bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown architecture: ") + bad);
    }
  }
}

TEST(ZoneDirectory, JoinsAndMakesAbsolute) {
  const std::string cwd = boost::filesystem::current_path().string();
  struct {
    const char* root;
    const char* sub;
    std::string expected;
  } rows[] = {
      {"mirror", "antispam", cwd + "/mirror/antispam"},
      {"/m/", "", "/m/"},
      {"/m/", "wrb", "/m/wrb"},
      {"/m", "engine-ppc64le-linux/vdb", "/m/engine-ppc64le-linux/vdb"},
      {"", "", cwd},
      {"", "wrb", cwd + "/wrb"},
      {"a/../b", "", cwd + "/a/../b"},
  };
  // A relative root is made absolute against the working directory. An empty sub keeps the root as
  // given, trailing slash included, and ".." is not collapsed.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.root) + "|" + row.sub);
    EXPECT_EQ(zone_directory(row.root, row.sub).string(), row.expected);
  }
}

}  // namespace
