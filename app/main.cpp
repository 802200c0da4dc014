// The stillwick executable: command line, settings, zones, the event loop and the
// exit status. Everything it runs lives in the libraries that the tests link.
#include <csignal>
#include <cstdint>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>
#include <boost/system/system_error.hpp>

#include "app/zones.hpp"
#include "engine/settings.hpp"
#include "engine/update_manager.hpp"
#include "error.pb.h"
#include "files/ini.hpp"
#include "files/zsl.hpp"
#include "framework/error.hpp"
#include "framework/log.hpp"
#include "network/url.hpp"

namespace po = boost::program_options;

int main(int argc, char** argv) {
  int status = 0;
  fw_set_logger(fw_make_console_log());
  fw_log_threshold = fw_level_info;

  po::options_description desc("Command line options", 80, 40);
  // Tells the handler whether an escaping exception is a usage error.
  bool usage = true;

  // Logs the message, prints the help itself, then throws the bare code. The mv::ErrorCode handler
  // below only stores it, so help never prints twice, even after usage turns false.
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
    // argv[0] is dropped. When argc is 0 or 1, both ends are argv, giving an empty vector instead
    // of a read past the array.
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
    // Comes after --help and --version so those work without the required --path. It throws on a
    // missing --path, and it is also the call that copies parsed values into the bound strings,
    // which are empty until then.
    po::notify(vm);

    // Tests presence, not content, so an option given an empty value still conflicts; the zone
    // check below looks at non-empty values instead.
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
    // With only --path given, all eight strings are empty, and this prints help and throws
    // EC_INVALID_ARGUMENT.
    if (!any_zone) option_error("Please specify at least one zone");

    if (debug) fw_log_threshold = fw_level_debug;

    // The run: every zone is dispatched before the event loop runs once. Failures
    // from here on are not usage errors.
    usage = false;
    boost::asio::io_context io_context;
    mr::update_manager_t manager(boost::asio::any_io_executor(io_context.get_executor()));
    boost::asio::signal_set signals(io_context, SIGINT, SIGTERM);
    // One wait only: further signals during the stop are absorbed by the set.
    signals.async_wait([&manager](const boost::system::error_code& error, int) {
      // A cancelled wait reports operation_aborted without any signal; that is not a stop request.
      if (error == boost::asio::error::operation_aborted) return;
      if (fw_log_threshold <= fw_level_info) fw_log(fw_level_info, "Caught signal, stopping...");
      manager.stop();
    });
    manager.on_finished = [&status, &io_context](boost::system::error_code ec) {
      status = fw_to_error_code(ec);
      // Needed for the loop to end: the pending signal wait alone keeps io_context.run() from
      // returning.
      io_context.stop();
    };

    // Makes the value case-insensitive: the default "ResListOnly" becomes "reslistonly" and
    // matches the third branch.
    boost::algorithm::to_lower(use_https);
    if (use_https == "always")
      manager.use_https = static_cast<std::int32_t>(mr::https_policy_t::always);
    else if (use_https == "never")
      manager.use_https = static_cast<std::int32_t>(mr::https_policy_t::never);
    else if (use_https == "reslistonly")
      manager.use_https = static_cast<std::int32_t>(mr::https_policy_t::res_list_only);
    else
      option_error("Incorrect parameter value UseHttps");

    // An existing file or directory goes to the manager. A path that does not exist is a usage
    // error only when the option was given non-empty.
    if (boost::filesystem::exists(boost::filesystem::status(cert_path)))
      manager.cert_path = cert_path;
    else if (!cert_path.empty())
      option_error("Incorrect certificate path");

    // Parsed and assigned even when --proxy is absent; only a non-empty value must yield a host
    // and a non-zero port.
    const mr::network::url_t proxy_url(proxy);
    if (!proxy.empty() && (proxy_url.host().empty() || proxy_url.port() == 0))
      option_error("Incorrect parameter value Proxy");
    manager.proxy = proxy_url;

    // One unsigned test covers 10 to 18000 seconds (5 hours). Subtracting 10 maps that range to
    // 0..17990, and smaller values wrap: 9 gives 4294967295 and 18001 gives 17991, so both are
    // rejected.
    if (static_cast<std::uint32_t>(network_timeout - 10) > 17990u)
      option_error("Incorrect parameter value Network-timeout");
    manager.network_timeout = network_timeout;

    const std::string antispam_dir = "antispam";
    // Used when --arch is absent and equal to the ppc64 row. An unknown --arch throws
    // std::runtime_error, which is caught below after usage is false, so no help is printed.
    std::string bases_dir = "engine-ppc64le-linux/vdb";
    if (!arch.empty()) {
      boost::algorithm::to_lower(arch);
      bases_dir = bases_dir_for_arch(arch);
    }
    const std::string wrb_dir = "wrb";

    // The zone file is read and verified before its directory is computed.
    auto add_zsl_zone = [&manager, &path](const std::string& zone, const std::string& file, const std::string& sub) {
      mr::file::zsl_t zsl;
      zsl.load(file);
      std::string name = zone;
      manager.update_from_zsl(zsl, std::move(name), zone_directory(path, ""), sub);
    };
    auto add_ini_zone = [&manager, &path](const std::string& zone, const std::string& file, const std::string& sub) {
      const mr::file::ini_t ini = mr::file::ini_t::load(file);
      std::string name = zone;
      manager.update_from_ini(ini, std::move(name), zone_directory(path, ""), sub);
    };
    // After the exclusivity checks, at most one file of each pair is set, so each zone name is
    // dispatched at most once.
    if (!zsl.empty()) add_zsl_zone("custom", zsl, "");
    if (!ini.empty()) add_ini_zone("custom", ini, "");
    if (!antispam_zsl.empty()) add_zsl_zone("antispam", antispam_zsl, antispam_dir);
    if (!antispam_ini.empty()) add_ini_zone("antispam", antispam_ini, antispam_dir);
    if (!bases_zsl.empty()) add_zsl_zone("bases", bases_zsl, bases_dir);
    if (!bases_ini.empty()) add_ini_zone("bases", bases_ini, bases_dir);
    if (!wrb_zsl.empty()) add_zsl_zone("wrb", wrb_zsl, wrb_dir);
    if (!wrb_ini.empty()) add_ini_zone("wrb", wrb_ini, wrb_dir);

    // An error of the loop itself, or any exception of a completion, goes to the handler.
    io_context.run();
  } catch (mv::ErrorCode code) {
    // Thrown bare by option_error and check_exclusive_options, which have already logged and
    // printed help.
    status = code;
  } catch (const std::exception& e) {
    // Parser errors such as an unknown option, a non-numeric --network-timeout or a missing --path
    // arrive with usage still true and print help; later failures only log.
    if (fw_log_threshold <= fw_level_error) fw_log(fw_level_error, fw_exception_text(e));
    if (usage) std::cout << desc << std::endl;
    status = fw_exception_error_code(e);
  }
  return status;
}
