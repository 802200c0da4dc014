// Shared pieces of the end-to-end tests: a temporary world of a web root served by
// a real nginx, a mirror directory and a directory of zone files, and the
// stillwick executable run as a process against it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/nginx.hpp"
#include "tests/support/process.hpp"
#include "tests/support/zone_builder.hpp"

class e2e_test_t : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a signed ZSL or INI zone file into the zone-file directory; returns its path.
  std::string zsl_file(const std::string& name, const std::vector<std::string>& servers);
  std::string ini_file(const std::string& name, const std::string& primary, const std::vector<std::string>& fallbacks);
  // The nginx URL of a directory below the web root.
  std::string served(const std::string& sub) const;
  // Runs stillwick with "--path <mirror>" in front of args.
  process_result_t run(const std::vector<std::string>& args, const std::string& cwd = "");
  std::vector<std::string> command(const std::vector<std::string>& args) const;

  std::string root, www, mirror, zones;
  std::unique_ptr<nginx_t> web;
};

// Every regular file below dir (relative path -> content).
std::map<std::string, std::string> tree_of(const std::string& dir);
// The files as a mirror must hold them, plus the stored index.
std::map<std::string, std::string> expected_tree(const std::vector<zone_file_t>& files, const std::string& index,
                                                 const std::string& prefix = "");
// How often a whole line occurs in text.
std::size_t count_lines(const std::string& text, const std::string& line);
// Whether text holds the whole line.
bool has_line(const std::string& text, const std::string& line);
// The lines of text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// A TCP port on 127.0.0.1 where nothing listens.
int dead_port();
