#include "network/os_info.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <boost/filesystem.hpp>
#include <cstring>
#include <fstream>

#include "distrib.pb.h"
#include "framework/distrib.hpp"
#include "framework/log.hpp"
#include "tests/support/fake_commands.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stderr_capture.hpp"

namespace fs = boost::filesystem;
using mr::network::find_ca_path;
using mr::network::find_ca_path_for;
using mr::network::make_os_string;
using mr::network::os_string;

namespace {

TEST(OsString, LetterDisplayNameMachineAndRelease) {
  struct {
    int distrib;
    const char* expected;
  } rows[] = {
      {mv::DI_UBUNTU, "l.Ubuntu.ppc64le.5.15.0-1"},
      {mv::DI_RHEL, "l.Red Hat Enterprise Linux.ppc64le.5.15.0-1"},
      {mv::DI_REDOS, "l.RED OS.ppc64le.5.15.0-1"},
      {mv::DI_UNKNOWN, "x.Unknown.ppc64le.5.15.0-1"},
      {mv::DI_MAC_OS_X, "m.OS X.ppc64le.5.15.0-1"},
      {mv::DI_MAC_OS_X_SERVER, "m.OS X Server.ppc64le.5.15.0-1"},
      {mv::DI_BSD, "b.BSD.ppc64le.5.15.0-1"},
      {mv::DI_SOLARIS, "s.Solaris.ppc64le.5.15.0-1"},
      {0, "x.0.ppc64le.5.15.0-1"},
      {7, "x.7.ppc64le.5.15.0-1"},
      {-3, "x.-3.ppc64le.5.15.0-1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.distrib);
    EXPECT_EQ(make_os_string(row.distrib, "ppc64le", "5.15.0-1"), row.expected);
  }
}

class DetectionSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("sw-osinfo-");
    fs::create_directories(root_ + "/etc");
    fw_os_release_root = root_;
    fw_linux_distrib_known = false;
  }
  void TearDown() override {
    fw_os_release_root.clear();
    fw_linux_distrib_known = false;
    fw_early_messages.clear();  // detection's lines; no sink is installed here
    fs::remove_all(root_);
  }
  void os_release(const std::string& text) const { std::ofstream(root_ + "/etc/os-release") << text; }
  std::string root_;
};

TEST_F(DetectionSeam, OsStringIsBuiltOnceFromTheDetectedDistribution) {
  fake_commands_t commands;
  os_release("ID=ubuntu\n");
  utsname name;
  ASSERT_EQ(::uname(&name), 0);
  const std::string expected = std::string("l.Ubuntu.") + name.machine + "." + name.release;
  EXPECT_EQ(os_string(), expected);
  // A later detection result no longer reaches the string.
  os_release("ID=rhel\n");
  fw_linux_distrib_known = false;
  EXPECT_EQ(os_string(), expected);
  EXPECT_FALSE(fw_linux_distrib_known);
  EXPECT_EQ(commands.calls("lsb_release"), 0);
}

TEST_F(DetectionSeam, FindCaPathUsesTheCachedDistribution) {
  fake_commands_t commands;
  commands.add_printing("openssl", "OPENSSLDIR: \"/nowhere\"\n");
  os_release("ID=rhel\n");
  EXPECT_EQ(find_ca_path(), "/etc/pki/tls/certs/ca-bundle.crt");
  EXPECT_EQ(fw_linux_distrib_value, mv::DI_RHEL);
  EXPECT_EQ(commands.calls("openssl"), 0);
}

TEST(FindCaPath, FixedPathsRunNoCommand) {
  fake_commands_t commands;
  commands.add_printing("openssl", "OPENSSLDIR: \"/nowhere\"\n");
  struct {
    int distrib;
    const char* expected;
  } rows[] = {
      {mv::DI_FEDORA, "/etc/pki/tls/certs/ca-bundle.crt"},
      {mv::DI_CENTOS, "/etc/pki/tls/certs/ca-bundle.crt"},
      {mv::DI_RHEL, "/etc/pki/tls/certs/ca-bundle.crt"},
      {mv::DI_REDOS, "/etc/pki/tls/certs/ca-bundle.crt"},
      {mv::DI_ALTLINUX, "/var/lib/ssl/cert.pem"},
      {mv::DI_UBUNTU, "/etc/ssl/certs"},
      {mv::DI_DEBIAN, "/etc/ssl/certs"},
      {mv::DI_LINUX_MINT, "/etc/ssl/certs"},
      {mv::DI_SLES, "/etc/ssl/certs"},
      {mv::DI_ASTRA, "/etc/ssl/certs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.distrib);
    EXPECT_EQ(find_ca_path_for(row.distrib), row.expected);
  }
  EXPECT_EQ(commands.calls("openssl"), 0);
}

class OpensslProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = make_temp_dir("sw-ssldir-");
    fs::create_directories(conf_ + "/with/certs");
    fs::create_directories(conf_ + "/without");
    std::ofstream(conf_ + "/certs") << "x";  // a plain file where a directory belongs
  }
  void TearDown() override { fs::remove_all(conf_); }
  std::string conf_;
};

TEST_F(OpensslProbe, AnswerPatternAndCertsDirectory) {
  struct {
    const char* name;
    std::string output;
    int status;
    std::string expected;
  } rows[] = {
      {"line feed", "OPENSSLDIR: \"" + conf_ + "/with\"\n", 0, conf_ + "/with/certs"},
      {"carriage return line feed", "OPENSSLDIR: \"" + conf_ + "/with\"\r\n", 0, conf_ + "/with/certs"},
      {"carriage return", "OPENSSLDIR: \"" + conf_ + "/with\"\r", 0, conf_ + "/with/certs"},
      {"trailing slash", "OPENSSLDIR: \"" + conf_ + "/with/\"\n", 0, conf_ + "/with/certs"},
      {"no line break", "OPENSSLDIR: \"" + conf_ + "/with\"", 0, "/etc/ssl/certs"},
      {"two line breaks", "OPENSSLDIR: \"" + conf_ + "/with\"\n\n", 0, "/etc/ssl/certs"},
      {"second line", "OPENSSLDIR: \"" + conf_ + "/with\"\nmore\n", 0, "/etc/ssl/certs"},
      {"leading blank", " OPENSSLDIR: \"" + conf_ + "/with\"\n", 0, "/etc/ssl/certs"},
      {"empty quotes", "OPENSSLDIR: \"\"\n", 0, "/etc/ssl/certs"},
      {"no certs directory", "OPENSSLDIR: \"" + conf_ + "/without\"\n", 0, "/etc/ssl/certs"},
      {"certs is a file", "OPENSSLDIR: \"" + conf_ + "\"\n", 0, "/etc/ssl/certs"},
      {"command fails", "OPENSSLDIR: \"" + conf_ + "/with\"\n", 1, "/etc/ssl/certs"},
  };
  for (int distrib : {int(mv::DI_NEON), int(mv::DI_UNKNOWN), 0}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::to_string(distrib) + ": " + row.name);
      fake_commands_t commands;
      commands.add_printing("openssl", row.output, row.status);
      EXPECT_EQ(find_ca_path_for(distrib), row.expected);
      EXPECT_EQ(commands.calls("openssl"), 1);
    }
  }
}

TEST(FindCaPath, MissingOpensslGivesTheDefault) {
  fake_commands_t commands;  // an empty PATH directory
  stderr_capture_t err;
  EXPECT_EQ(find_ca_path_for(mv::DI_UNKNOWN), "/etc/ssl/certs");
  EXPECT_EQ(err.text(), std::string("Error: execvp: ") + std::strerror(ENOENT) + ": openssl\n");
}

}  // namespace
