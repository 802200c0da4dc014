/*
 * Builds the operating-system part of the User-Agent and picks the CA certificate store, both
 * keyed by the distribution number. os_string caches its result in a function-local static, so
 * fw_linux_distrib and uname run only on the first successful call. find_ca_path_for returns a
 * fixed path for known distributions. Otherwise it probes the certs directory under the directory
 * that openssl reports, falling back to /etc/ssl/certs.
 */
#include "network/os_info.hpp"

#include <sys/utsname.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>
#include <boost/xpressive/xpressive_static.hpp>
#include <cerrno>
#include <vector>

#include "distrib.pb.h"
#include "framework/distrib.hpp"
#include "framework/io.hpp"

namespace mr::network {

namespace {

const char default_ca_path[] = "/etc/ssl/certs";

const char* system_letter(int distrib) {
  if (distrib == mv::DI_MAC_OS_X || distrib == mv::DI_MAC_OS_X_SERVER) return "m";
  // Every distribution number from DI_UBUNTU through DI_REDOS maps to "l", so this test relies on
  // how mv::DistribId orders its values.
  if (distrib >= mv::DI_UBUNTU && distrib <= mv::DI_REDOS) return "l";
  if (distrib == mv::DI_BSD) return "b";
  if (distrib == mv::DI_SOLARIS) return "s";
  return "x";
}

const utsname& system_name() {
  // If uname fails, the throw leaves the static uninitialised, and the next call tries uname
  // again.
  static const utsname name = [] {
    utsname u;
    if (::uname(&u) != 0) throw boost::system::system_error(errno, boost::system::system_category(), "uname");
    return u;
  }();
  return name;
}

bool is_regular_file(const char* path) {
  boost::system::error_code ec;
  return boost::filesystem::is_regular_file(path, ec);
}

// The "certs" directory under the configuration directory that "openssl
// version -d" names; the default when the command or its answer gives none.
std::string probe_openssl() {
  std::string program = "openssl", version = "version", dir_flag = "-d";
  std::vector<char*> argv{&program[0], &version[0], &dir_flag[0]};
  std::string output;
  if (!fw_run_command(argv, output)) return default_ca_path;

  using namespace boost::xpressive;
  // The whole output must be one line of the form OPENSSLDIR: "<dir>" and its line end. For
  // example, OPENSSLDIR: "/usr/lib/ssl" yields /usr/lib/ssl/certs, if that is a directory.
  static const sregex answer = bos >> "OPENSSLDIR: \"" >> (s1 = +~as_xpr('"')) >> '"' >> _ln >> eos;
  smatch match;
  if (!regex_match(output, match, answer)) return default_ca_path;

  const boost::filesystem::path certs = boost::filesystem::path(match[1].str()) / "certs";
  boost::system::error_code ec;
  if (boost::filesystem::is_directory(certs, ec)) return certs.string();
  return default_ca_path;
}

}  // namespace

std::string make_os_string(int distrib, const std::string& machine, const std::string& release) {
  return std::string(system_letter(distrib)) + "." + fw_distrib_text(static_cast<mv::DistribId>(distrib)) + "." +
         machine + "." + release;
}

std::string os_string() {
  static const std::string text = [] {
    const int distrib = fw_linux_distrib();
    const utsname& name = system_name();
    return make_os_string(distrib, name.machine, name.release);
  }();
  return text;
}

std::string find_ca_path_for(int distrib) {
  switch (distrib) {
    case mv::DI_FEDORA:
    case mv::DI_CENTOS:
    case mv::DI_RHEL:
    case mv::DI_REDOS:
      return "/etc/pki/tls/certs/ca-bundle.crt";
    case mv::DI_ALTLINUX:
      return "/var/lib/ssl/cert.pem";
    case mv::DI_UBUNTU:
    case mv::DI_DEBIAN:
    case mv::DI_LINUX_MINT:
    case mv::DI_SLES:
    case mv::DI_ASTRA:
      return default_ca_path;
    case mv::DI_BSD:
      // The two bundle files are tried in this order before the openssl probe.
      for (const char* path : {"/usr/local/share/certs/ca-root-nss.crt", "/etc/ssl/cert.pem"})
        if (is_regular_file(path)) return path;
      return probe_openssl();
    default:
      return probe_openssl();
  }
}

std::string find_ca_path() { return find_ca_path_for(fw_linux_distrib()); }

}  // namespace mr::network
