// Zone pieces that need no network: the zone summary of the final report, the
// entry names a zone refuses, and the manager's index URLs and directories.
#include "engine/download_zone.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/update_manager.hpp"
#include "tests/support/process.hpp"

namespace {

using result_t = mr::task::download_zone_t::result_t;

// Successes are joined with ", " under "Successful files:", failures print as "name (reason)"
// under "Failed files:". A newline separates the two parts only when both are present, and an
// empty result prints nothing.
TEST(ZoneSummary, ListsSuccessesThenFailures) {
  const struct {
    std::string label;
    result_t result;
    std::string text;
  } rows[] = {
      {"nothing", {}, ""},
      {"only successes", {{"a", "b"}, {}}, "Successful files:\na, b"},
      {"only failures", {{}, {{"c", "Not Found"}}}, "Failed files:\nc (Not Found)"},
      {"both",
       {{"file1.dat", "file2.dat"}, {{"file3.dat", "Not Found"}, {"x", "y"}}},
       "Successful files:\nfile1.dat, file2.dat\nFailed files:\nfile3.dat (Not Found), x (y)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::ostringstream out;
    out << row.result;
    EXPECT_EQ(out.str(), row.text);
  }
}

// Only ".", ".." and the exact "version2.lst" are refused. The comparison is case-sensitive, so
// "Version2.lst" passes, as do the packed index and names beginning with dots.
TEST(EntryNames, RefusesNamesOutsideTheZoneAndTheIndex) {
  const struct {
    std::string name;
    bool safe;
  } rows[] = {
      {".", false},      {"..", false}, {"version2.lst", false}, {"version2.lst.lzma", true},
      {".hidden", true}, {"...", true}, {"a.dat", true},         {"Version2.lst", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mr::task::is_safe_entry_name(row.name), row.safe);
  }
}

// The index name is joined with a single slash whether or not the server ends with one. An empty
// server gives an empty URL rather than "/version2.lst".
TEST(IndexUrls, JoinServerAndIndexName) {
  const struct {
    std::string server;
    std::string plain;
    std::string packed;
  } rows[] = {
      {"http://srv/dir", "http://srv/dir/version2.lst", "http://srv/dir/version2.lst.lzma"},
      {"http://srv/dir/", "http://srv/dir/version2.lst", "http://srv/dir/version2.lst.lzma"},
      {"https://srv:8443", "https://srv:8443/version2.lst", "https://srv:8443/version2.lst.lzma"},
      {"", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.server);
    EXPECT_EQ(mr::make_lst_url(row.server).to_string(), row.plain);
    EXPECT_EQ(mr::make_lst_lzma_url(row.server).to_string(), row.packed);
  }
}

// Repeated calls are no-ops, and an empty relative part only ensures the base.
TEST(EnsureDirectory, CreatesMissingParentsAndLeavesWhatExists) {
  const std::string root = make_temp_dir("ensure");
  const boost::filesystem::path deep = boost::filesystem::path(root) / "a" / "b" / "c";
  // The root with its parents, and the components below it.
  mr::ensure_directory(boost::filesystem::path(root) / "a", "b/c");
  EXPECT_TRUE(boost::filesystem::is_directory(deep));
  mr::ensure_directory(boost::filesystem::path(root) / "a", "b/c");
  EXPECT_TRUE(boost::filesystem::is_directory(deep));
  mr::ensure_directory(deep, "");
  EXPECT_TRUE(boost::filesystem::is_directory(deep));

  // A file in the way stays a file: the zone fails later when it stores its index.
  const boost::filesystem::path file = boost::filesystem::path(root) / "f";
  { std::ofstream(file.string()) << "x"; }
  mr::ensure_directory(root, "f");
  EXPECT_TRUE(boost::filesystem::is_regular_file(file));
  // Neither call throws when the path is a file.
  mr::ensure_directory(file, "");
  EXPECT_TRUE(boost::filesystem::is_regular_file(file));
  boost::filesystem::remove_all(root);
}

}  // namespace
