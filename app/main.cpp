// The stillwick executable: command line, settings, zones, the event loop and the
// exit status. Everything it runs lives in the libraries that the tests link.
#include <iostream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "error.pb.h"
#include "framework/error.hpp"
#include "framework/log.hpp"

namespace po = boost::program_options;

int main(int argc, char** argv) {
  int status = 0;
  fw_set_logger(fw_make_console_log());
  fw_log_threshold = fw_level_info;

  po::options_description desc("Command line options", 80, 40);
  // Tells the handler whether an escaping exception is a usage error.
  bool usage = true;

  auto option_error = [&desc](const char* message) {
    if (fw_log_threshold <= fw_level_error) fw_log(fw_level_error, message);
    std::cout << desc << std::endl;
    throw mv::EC_INVALID_ARGUMENT;
  };

  try {
    std::string zsl, ini, antispam_zsl, antispam_ini, bases_zsl, bases_ini, wrb_zsl, wrb_ini;
    std::string path, arch, cert_path, use_https, proxy;
    unsigned int network_timeout = 60;
    bool debug = false;

    desc.add_options()
      ("help,h", "print help message and exit")
      ("version,v", "print version and exit")
      ("zsl", po::value<std::string>(&zsl), "path to zone zsl file")
      ("ini", po::value<std::string>(&ini), "path to zone ini file")
      ("antispam-zsl", po::value<std::string>(&antispam_zsl), "path to antispam zone zsl file")
      ("antispam-ini", po::value<std::string>(&antispam_ini), "path to antispam zone ini file")
      ("bases-zsl", po::value<std::string>(&bases_zsl), "path to bases zone zsl file")
      ("bases-ini", po::value<std::string>(&bases_ini), "path to bases zone ini file")
      ("wrb-zsl", po::value<std::string>(&wrb_zsl), "path to wrb zone zsl file")
      ("wrb-ini", po::value<std::string>(&wrb_ini), "path to wrb zone ini file")
      ("path", po::value<std::string>(&path)->required(), "path to create mirror")
      ("arch", po::value<std::string>(&arch), "target architecture (x86|x86_64|mips|e2k|aarch64|ppc64)")
      ("cert-path", po::value<std::string>(&cert_path), "certificate path (file or directory)")
      ("use-https", po::value<std::string>(&use_https)->default_value("ResListOnly"),
       "use HTTPS for downloading files (Always|ResListOnly|Never)")
      ("proxy", po::value<std::string>(&proxy),
       "parameters for connecting to the proxy server (<host>:<port>)")
      ("network-timeout", po::value<unsigned int>(&network_timeout),
       "network timeout (in sec), possible values from 10 seconds to 5 hours. Default 60 seconds")
      ("debug,d", po::bool_switch(&debug)->default_value(false), "set log level to debug");

    po::variables_map vm;
    const std::vector<std::string> args(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
    po::store(po::command_line_parser(args).options(desc).run(), vm);

    if (vm.count("help")) {
      std::cout << desc << std::endl;
      return 0;
    }
    if (vm.count("version")) {
      std::cout << "Murvane Stillwick " << "1.0.1.2405151207" << std::endl;
      return 0;
    }
    po::notify(vm);

    auto check_exclusive_options = [&vm, &desc](const char* a, const char* b) {
      if (vm.count(a) && vm.count(b)) {
        const std::string message = std::string("Mutually exclusive options are used: ") + a + ", " + b;
        if (fw_log_threshold <= fw_level_error) fw_log(fw_level_error, message);
        std::cout << desc << std::endl;
        throw mv::EC_INVALID_ARGUMENT;
      }
    };
    check_exclusive_options("zsl", "ini");
    check_exclusive_options("antispam-zsl", "antispam-ini");
    check_exclusive_options("bases-zsl", "bases-ini");
    check_exclusive_options("wrb-zsl", "wrb-ini");

    bool any_zone = false;
    for (const std::string* value :
         {&zsl, &ini, &antispam_zsl, &antispam_ini, &bases_zsl, &bases_ini, &wrb_zsl, &wrb_ini})
      any_zone = any_zone || !value->empty();
    if (!any_zone) option_error("Please specify at least one zone");

    if (debug) fw_log_threshold = fw_level_debug;

    usage = false;
    (void)option_error;
  } catch (mv::ErrorCode code) {
    status = code;
  } catch (const std::exception& e) {
    if (fw_log_threshold <= fw_level_error) fw_log(fw_level_error, fw_exception_text(e));
    if (usage) std::cout << desc << std::endl;
    status = fw_exception_error_code(e);
  }
  return status;
}
