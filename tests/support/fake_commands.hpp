// Test-only: a temporary directory of shell-script commands that replaces PATH
// for the object's lifetime, so code that runs a fixed command name meets the
// test's stand-in. Each run of a command appends a line to "<name>.calls".
#pragma once

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/process.hpp"

class fake_commands_t {
 public:
  fake_commands_t() : dir_(make_temp_dir("sw-fake-bin-")) {
    const char* old = std::getenv("PATH");
    had_path_ = old != nullptr;
    if (old) old_path_ = old;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~fake_commands_t() {
    if (had_path_)
      ::setenv("PATH", old_path_.c_str(), 1);
    else
      ::unsetenv("PATH");
    boost::filesystem::remove_all(dir_);
  }
  fake_commands_t(const fake_commands_t&) = delete;
  fake_commands_t& operator=(const fake_commands_t&) = delete;

  // Writes command `name` running the shell text `body` (with /bin/sh).
  void add(const std::string& name, const std::string& body) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << dir_ << "/" << name << ".calls'\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // A command that prints `output` exactly and exits with `status`.
  void add_printing(const std::string& name, const std::string& output, int status = 0) const {
    const std::string data = dir_ + "/" + name + ".out";
    std::ofstream(data, std::ios::binary) << output;
    add(name, "/bin/cat '" + data + "'\nexit " + std::to_string(status));
  }
  void remove(const std::string& name) const { boost::filesystem::remove(dir_ + "/" + name); }
  // How many times `name` ran.
  int calls(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name + ".calls");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string old_path_;
  bool had_path_ = false;
};
