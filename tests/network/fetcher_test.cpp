// The fetcher against real peers on loopback: nginx (plain and TLS), tinyproxy,
// and the scriptable fault server for what real servers will not do on demand.
#include "network/fetcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "distrib.pb.h"
#include "framework/distrib.hpp"
#include "framework/error.hpp"
#include "framework/log.hpp"
#include "network/os_info.hpp"
#include "network/tls_context.hpp"
#include "tests/support/fake_commands.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/process.hpp"
#include "tests/support/proxy.hpp"
#include "tests/support/relay.hpp"
#include "tests/support/test_ca.hpp"

namespace {

using boost::system::error_code;
using mr::network::fetcher_t;
using mr::network::session_cache_t;
using mr::network::tls_context_t;
using mr::network::url_t;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Keeps every log line so that tests can assert the exact Debug and Error lines.
class capture_log_t : public fw_log_t {
 public:
  capture_log_t() : fw_log_t(nullptr, nullptr) {}
  void open() override {}
  void print(int level, const std::string& text) override { lines.push_back(fw_log_format(level, text)); }
  void print_located(const std::string&, int, const std::string&) override {}
  void print_out_of_memory() override {}
  bool has(const std::string& line) const { return count(line) != 0; }
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l == line + "\n" || l == line;
    return n;
  }
  std::vector<std::string> lines;
};

std::shared_ptr<capture_log_t> log_sink;

struct outcome_t {
  int calls = 0;
  error_code ec;
  http::status status = http::status::unknown;
  std::string body;
};

fetcher_t::string_callback_t to(outcome_t& o) {
  return [&o](error_code ec, std::string body, http::status status) {
    ++o.calls;
    o.ec = ec;
    o.body = std::move(body);
    o.status = status;
  };
}

fetcher_t::file_callback_t to_file(outcome_t& o) {
  return [&o](error_code ec, http::status status) {
    ++o.calls;
    o.ec = ec;
    o.status = status;
  };
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const std::string user_agent_line() {
  return "User-Agent: MurvaneStillwick-1.0.1.2405151207 " + mr::network::os_string() + "\r\n";
}

std::string get_request(const std::string& target, const std::string& host, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\n" + user_agent_line() + extra +
         "Version: 1.1\r\nConnection: close\r\nAccept: */*\r\nHost: " + host + "\r\n\r\n";
}

std::string connect_request(const std::string& host_port) {
  return "CONNECT " + host_port + " HTTP/1.1\r\nHost: " + host_port + "\r\n\r\n";
}

// A port whose connects neither succeed nor fail: a listener with a full backlog.
class tarpit_t {
 public:
  tarpit_t() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~tarpit_t() {
    ::close(filler_);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

const std::string small_body = "hello stillwick\n";

std::string numbers(std::size_t size) {
  std::string body;
  for (int i = 0; body.size() < size; ++i) body += std::to_string(i * 7919) + ",";
  return body;
}

std::string big_body() { return numbers(300000); }

// Larger than one TLS record, so its records take seconds through a slow link.
std::string medium_body() { return numbers(20000); }

// Header fields of 100 bytes each, whole: the parser takes each out of the buffer
// as soon as it has read it, long before the header ends.
std::string whole_fields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) {
    const std::string name = "X-" + std::to_string(10 + i) + ": ";
    fields += name + std::string(100 - name.size() - 2, 'w') + "\r\n";
  }
  return fields;
}

class Fetcher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = make_temp_dir("stillwick-www-");
    write_file(root + "/a.txt", small_body);
    write_file(root + "/dir/big.bin", big_body());
    write_file(root + "/medium.bin", medium_body());
    ca = &shared_test_ca();
    const std::string locations =
        "    location = /moved { return 301 /a.txt; }\n"
        "    location = /relative { absolute_redirect off; return 302 /a.txt; }\n"
        "    location = /loop { absolute_redirect off; return 302 /loop; }\n";
    plain = std::make_unique<nginx_t>(nginx_options_t{root, "", "", locations});
    tls = std::make_unique<nginx_t>(nginx_options_t{root, ca->localhost.cert, ca->localhost.key, locations});
    tls_wrong = std::make_unique<nginx_t>(nginx_options_t{root, ca->wrong_name.cert, ca->wrong_name.key, ""});
    tls_untrusted = std::make_unique<nginx_t>(nginx_options_t{root, ca->untrusted.cert, ca->untrusted.key, ""});
    proxy = std::make_unique<proxy_t>();
    log_sink = std::make_shared<capture_log_t>();
    fw_set_logger(log_sink);
    // The system identification logs its own lines on first use; keep them out of the tests' logs.
    fw_log_threshold = fw_level_debug;
    mr::network::os_string();
  }
  static void TearDownTestSuite() {
    plain.reset();
    tls.reset();
    tls_wrong.reset();
    tls_untrusted.reset();
    proxy.reset();
    boost::system::error_code ec;
    boost::filesystem::remove_all(root, ec);
  }
  void SetUp() override {
    fw_log_threshold = fw_level_debug;
    log_sink->lines.clear();
    out_dir = make_temp_dir("stillwick-out-");
  }
  void TearDown() override {
    boost::system::error_code ec;
    boost::filesystem::remove_all(out_dir, ec);
  }

  std::unique_ptr<fetcher_t> make(const url_t& via = url_t(), std::string cert = ca->ca_file,
                                  std::chrono::steady_clock::duration timeout = 10s,
                                  std::shared_ptr<tls_context_t> tls_context = nullptr) {
    return std::make_unique<fetcher_t>(ioc.get_executor(), std::move(cert), via, timeout, std::move(tls_context));
  }
  // A fetcher on a context that others share; its own (empty) CA path is never used.
  std::unique_ptr<fetcher_t> make_sharing(const std::shared_ptr<tls_context_t>& tls_context,
                                          const url_t& via = url_t()) {
    return make(via, "", 10s, tls_context);
  }

  // Runs the loop until no work is left; the bound only keeps a broken fetcher from hanging the suite.
  void run() {
    ioc.restart();
    ioc.run_for(30s);
    ASSERT_TRUE(ioc.stopped()) << "event loop still busy";
  }

  outcome_t fetch(fetcher_t& fetcher, const std::string& text) {
    outcome_t o;
    fetcher.download_to_string(url_t(text), to(o));
    run();
    return o;
  }

  // Fetches into the file at path, or into memory when path is empty.
  outcome_t fetch_either(fetcher_t& fetcher, const std::string& text, const std::string& path,
                         std::uint64_t limit = mr::network::no_body_limit) {
    outcome_t o;
    if (path.empty()) {
      fetcher.download_to_string(url_t(text), to(o), limit);
    } else {
      fetcher.download_to_file(url_t(text), path, to_file(o), limit);
    }
    run();
    return o;
  }

  static inline std::string root;
  static inline const test_ca_t* ca = nullptr;
  // Owned statically so that servers already started stop even when a later one fails to.
  static inline std::unique_ptr<nginx_t> plain;
  static inline std::unique_ptr<nginx_t> tls;
  static inline std::unique_ptr<nginx_t> tls_wrong;
  static inline std::unique_ptr<nginx_t> tls_untrusted;
  static inline std::unique_ptr<proxy_t> proxy;
  std::string out_dir;
  boost::asio::io_context ioc;
};

// Each connection mode against the real servers, both download forms.
TEST_F(Fetcher, EveryModeAgainstRealServers) {
  struct {
    const char* name;
    std::string url;
    url_t via;
  } rows[] = {
      {"http", plain->url() + "/a.txt", url_t()},
      {"https", tls->url("localhost") + "/a.txt", url_t()},
      {"http_via_proxy", plain->url() + "/a.txt", url_t(proxy->address())},
      {"https_via_tunnel", tls->url("localhost") + "/a.txt", url_t(proxy->address())},
      {"https to an address literal", tls->url("127.0.0.1") + "/a.txt", url_t()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto fetcher = make(row.via);
    const auto o = fetch(*fetcher, row.url);
    EXPECT_EQ(o.calls, 1);
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(o.status, http::status::ok);
    EXPECT_EQ(o.body, small_body);

    outcome_t f;
    const std::string path = out_dir + "/big.bin";
    fetcher->download_to_file(url_t(row.url.substr(0, row.url.size() - 6) + "/dir/big.bin"), path, to_file(f));
    run();
    EXPECT_EQ(f.calls, 1);
    EXPECT_FALSE(f.ec) << f.ec.message();
    EXPECT_EQ(f.status, http::status::ok);
    EXPECT_EQ(read_file(path), big_body());
  }
}

TEST_F(Fetcher, StatusIsDeliveredNotJudged) {
  auto fetcher = make();
  const auto o = fetch(*fetcher, plain->url() + "/missing.txt");
  EXPECT_FALSE(o.ec);
  EXPECT_EQ(o.status, http::status::not_found);
  EXPECT_NE(o.body.find("404"), std::string::npos);

  struct {
    int code;
    http::status expected;
  } rows[] = {{404, http::status::not_found},
              {299, http::status::unknown},
              {600, http::status::unknown},
              {599, http::status::network_connect_timeout_error},
              {226, http::status::im_used}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    fault_server_t server({{fault::read_request(), fault::send(fault::response(row.code, "b"))}});
    const auto r = fetch(*fetcher, server.url() + "/x");
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.status, row.expected);
    EXPECT_EQ(r.body, "b");
  }
}

// The exact bytes each kind of request puts on the wire.
TEST_F(Fetcher, RequestBytesOnTheWire) {
  const auto& ca_ = *ca;
  const fault_script_t plain_script{fault::read_request(), fault::send(fault::response(200, "ok"))};
  const fault_script_t tls_script{fault::tls_accept(ca_.localhost.cert, ca_.localhost.key), fault::read_request(),
                                  fault::send(fault::response(200, "ok")), fault::close_notify()};
  const fault_script_t tunnel_script{fault::read_request(),
                                     fault::send("HTTP/1.1 200 Connection established\r\n\r\n"),
                                     fault::tls_accept(ca_.localhost.cert, ca_.localhost.key),
                                     fault::read_request(),
                                     fault::send(fault::response(200, "ok")),
                                     fault::close_notify()};
  struct row_t {
    const char* name;
    fault_script_t script;
    bool via_proxy;
    std::string url;       // "{}" stands for the server's port
    std::string expected;  // likewise
  };
  const std::vector<row_t> rows = {
      {"http with path", plain_script, false, "http://127.0.0.1:{}/dir/f", get_request("/dir/f", "127.0.0.1:{}")},
      {"http without path", plain_script, false, "http://127.0.0.1:{}", get_request("/", "127.0.0.1:{}")},
      {"http query kept", plain_script, false, "http://127.0.0.1:{}/a?b=c", get_request("/a?b=c", "127.0.0.1:{}")},
      {"http via proxy", plain_script, true, "http://h:8080", get_request("http://h:8080", "h:8080")},
      {"http via proxy with path", plain_script, true, "http://h/dir/f", get_request("http://h/dir/f", "h")},
      {"https", tls_script, false, "https://localhost:{}/x", get_request("/x", "localhost:{}")},
      {"https through a tunnel, no port", tunnel_script, true, "https://localhost/x",
       connect_request("localhost:443") + get_request("https://localhost/x", "localhost")},
      {"https through a tunnel, port", tunnel_script, true, "https://localhost:8443/x",
       connect_request("localhost:8443") + get_request("https://localhost:8443/x", "localhost:8443")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fault_server_t server({row.script});
    auto fill = [&](std::string text) {
      for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}"))
        text.replace(at, 2, std::to_string(server.port()));
      return text;
    };
    auto fetcher = make(row.via_proxy ? url_t("127.0.0.1:" + std::to_string(server.port())) : url_t());
    const auto o = fetch(*fetcher, fill(row.url));
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(o.body, "ok");
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0], fill(row.expected));
  }
}

TEST_F(Fetcher, ExtraHeadersInKeyOrderFirstValueWins) {
  fault_server_t server({{fault::read_request(), fault::send(fault::response(200, "ok"))}});
  auto fetcher = make();
  fetcher->add_header("X-B", "2");
  fetcher->add_header("X-A", "1");
  fetcher->add_header("X-A", "3");
  fetcher->add_header("accept", "text/plain");  // replaced by the fixed Accept
  fetcher->add_header("host", "elsewhere");     // replaced by Host
  for (int i = 0; i < 2; ++i) fetch(*fetcher, server.url() + "/x");
  const std::string expected = get_request("/x", "127.0.0.1:" + std::to_string(server.port()), "X-A: 1\r\nX-B: 2\r\n");
  ASSERT_EQ(server.received().size(), 2u);
  EXPECT_EQ(server.received()[0], expected);
  EXPECT_EQ(server.received()[1], expected);
}

TEST_F(Fetcher, ExtraHeadersReplaceFieldsOfTheSameName) {
  fault_server_t server({{fault::read_request(), fault::send(fault::response(200, "ok"))}});
  auto fetcher = make();
  fetcher->add_header("User-Agent", "custom");
  fetcher->add_header("X-Y", "upper");
  fetcher->add_header("x-y", "lower");  // later in key order, so it replaces X-Y
  fetch(*fetcher, server.url() + "/x");
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0],
            "GET /x HTTP/1.1\r\nUser-Agent: custom\r\nx-y: lower\r\nVersion: 1.1\r\n"
            "Connection: close\r\nAccept: */*\r\nHost: 127.0.0.1:" +
                std::to_string(server.port()) + "\r\n\r\n");
}

TEST_F(Fetcher, OtherSchemesUseTlsOnPort443) {
  for (const std::string scheme : {"HTTP", "ftp", "Https"}) {
    SCOPED_TRACE(scheme);
    // The proxy refuses, so only the CONNECT line matters here.
    fault_server_t server({{fault::read_request(), fault::send("HTTP/1.1 403 Forbidden\r\n\r\n")}});
    auto fetcher = make(url_t("127.0.0.1:" + std::to_string(server.port())));
    fetch(*fetcher, scheme + "://h/x");
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0], connect_request("h:443"));
  }
}

// What is resolved: the URL's host with the scheme's default service, or the proxy.
TEST_F(Fetcher, ResolvedEndpointByMode) {
  struct {
    const char* url;
    const char* via;
    const char* endpoint;
  } rows[] = {
      {"http://localhost/dir/f", "", "localhost:80"},
      {"https://localhost/dir/f", "", "localhost:443"},
      {"ftp://localhost/x", "", "localhost:443"},
      {"http://localhost:8080", "", "localhost:8080"},
      {"http://h:8080", "localhost:3128", "localhost:3128"},
      {"https://h/x", "localhost:3128", "localhost:3128"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.url) + " via " + row.via);
    log_sink->lines.clear();
    auto fetcher = make(url_t(row.via));
    outcome_t o;
    fetcher->download_to_string(url_t(row.url), to(o));
    ASSERT_EQ(log_sink->lines.size(), 1u);
    EXPECT_EQ(log_sink->lines[0], std::string("Debug: Started resolving endpoint ") + row.endpoint);
    fetcher->cancel();
    run();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.ec, boost::asio::error::operation_aborted);
  }
}

TEST_F(Fetcher, ProxyWithoutHostOrPortIsIgnored) {
  for (const char* via : {"", ":3128", "127.0.0.1", "127.0.0.1:0"}) {
    SCOPED_TRACE(via);
    auto fetcher = make(url_t(via));
    const auto o = fetch(*fetcher, plain->url() + "/a.txt");
    EXPECT_FALSE(o.ec);
    EXPECT_EQ(o.body, small_body);
    EXPECT_TRUE(log_sink->has("Debug: Started resolving endpoint 127.0.0.1:" + std::to_string(plain->port())));
  }
}

// Each failure row, with the error the callback gets.
TEST_F(Fetcher, FailuresReachTheCallbackOnce) {
  const std::string big_header = "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(9000, 'x') + "\r\n\r\n";
  struct {
    const char* name;
    fault_script_t script;
    error_code expected;
  } rows[] = {
      {"closed without answer", {fault::read_request(), fault::close()}, http::error::end_of_stream},
      {"body cut short",
       {fault::read_request(), fault::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), fault::close()},
       http::error::partial_message},
      {"header block over 8192 bytes", {fault::read_request(), fault::send(big_header)}, http::error::header_limit},
      {"header cut short",
       {fault::read_request(), fault::send("HTTP/1.1 200 OK\r\nContent-Le"), fault::close()},
       http::error::partial_message},
      {"not HTTP",
       {fault::read_request(), fault::send("SSH-2.0-OpenSSH\r\n\r\n"), fault::close()},
       http::error::bad_version},
      {"redirect without Location",
       {fault::read_request(), fault::send(fault::response(302, ""))},
       mv::EC_PROTOCOL_VIOLATION},
      {"redirect to another scheme",
       {fault::read_request(), fault::send(fault::response(301, "", "Location: ftp://127.0.0.1/x\r\n"))},
       mv::EC_PROTOCOL_VIOLATION},
      {"redirect to a scheme without an authority",
       {fault::read_request(), fault::send(fault::response(301, "", "Location: mailto:admin@127.0.0.1\r\n"))},
       mv::EC_PROTOCOL_VIOLATION},
      {"redirect to http without a host",
       {fault::read_request(), fault::send(fault::response(301, "", "Location: http:x\r\n"))},
       mv::EC_PROTOCOL_VIOLATION},
      // Such bytes would reach the next request line as they are.
      {"redirect with a tab",
       {fault::read_request(), fault::send(fault::response(302, "", "Location: /a\tHTTP/1.0\r\n"))},
       mv::EC_PROTOCOL_VIOLATION},
      {"redirect with a blank",
       {fault::read_request(), fault::send(fault::response(302, "", "Location: /a HTTP/1.0\r\n"))},
       mv::EC_PROTOCOL_VIOLATION},
      {"redirect with bytes above ASCII",
       {fault::read_request(), fault::send(fault::response(302, "", "Location: /caf\xc3\xa9\r\n"))},
       mv::EC_PROTOCOL_VIOLATION},
      // Nothing here asks to switch protocols.
      {"101 Switching Protocols",
       {fault::read_request(),
        fault::send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n" + fault::response(200, "ok"))},
       mv::EC_PROTOCOL_VIOLATION},
      // Interim replies share the header limit of the answer they precede.
      {"interim replies without end",
       {fault::read_request(), fault::flood("HTTP/1.1 100 Continue\r\n\r\n", 1u << 20)},
       http::error::header_limit},
      {"interim replies over the header limit together",
       {fault::read_request(), fault::send("HTTP/1.1 103 Early Hints\r\nLink: " + std::string(8000, 'l') + "\r\n\r\n" +
                                           fault::response(200, "ok", "X-Fill: " + std::string(300, 'x') + "\r\n"))},
       http::error::header_limit},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fault_server_t server({row.script});
    auto fetcher = make();
    const auto o = fetch(*fetcher, server.url() + "/x");
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.ec, row.expected) << o.ec.message();
    EXPECT_EQ(o.status, http::status::unknown);
    EXPECT_EQ(o.body, "");
    EXPECT_EQ(server.connections(), 1u);
  }
}

// Beast needs a whole chunk-size line, or the whole trailer block, before it applies
// any limit: one that does not fit the read buffer fails its fetch, in both forms,
// plain and over TLS, and the fetcher goes on.
TEST_F(Fetcher, FramingThatDoesNotFitTheReadBufferFailsItsFetch) {
  const std::string chunked_header = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct {
    const char* name;
    std::string start;
    std::string endless;
  } rows[] = {
      {"chunk-size line", chunked_header + "1", std::string(1024, '0')},
      {"chunk extension", chunked_header + "1;x=", std::string(1024, 'a')},
      {"trailer block", chunked_header + "1\r\nx\r\n0\r\n", "X-Trailer: " + std::string(1000, 't') + "\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* scheme : {"http", "https"}) {
      SCOPED_TRACE(scheme);
      for (const bool to_disk : {false, true}) {
        SCOPED_TRACE(to_disk ? "file" : "string");
        fault_script_t script{fault::read_request(), fault::send(row.start), fault::flood(row.endless, 1u << 20)};
        if (std::string(scheme) == "https")
          script.insert(script.begin(), fault::tls_accept(ca->localhost.cert, ca->localhost.key));
        fault_server_t server({script, {fault::read_request(), fault::send(fault::response(200, "after"))}});
        auto fetcher = make();
        auto o = fetch_either(*fetcher, server.url(scheme, "localhost") + "/x", to_disk ? out_dir + "/framing" : "");
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.ec, http::error::buffer_overflow) << o.ec.message();
        EXPECT_EQ(o.status, http::status::unknown);
        o = fetch(*fetcher, server.url() + "/y");
        EXPECT_FALSE(o.ec) << o.ec.message();
        EXPECT_EQ(o.body, "after");
      }
    }
  }
}

// Interim (1xx) replies ahead of the answer are skipped, in every mode and both
// forms, whether they arrive with the answer or on their own.
TEST_F(Fetcher, InterimRepliesAreSkipped) {
  const std::string hundred = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string early_hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  const std::string answer = fault::response(200, small_body, "X-Answer: yes\r\n");
  const auto tls_accept = fault::tls_accept(ca->localhost.cert, ca->localhost.key);
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  struct {
    const char* name;
    fault_script_t script;
    const char* mode;  // "direct", "proxy", "tunnel"
    const char* scheme;
  } rows[] = {
      {"100 with the answer", {fault::read_request(), fault::send(hundred + answer)}, "direct", "http"},
      {"103 on its own",
       {fault::read_request(), fault::send(early_hints), fault::pause(100), fault::send(answer)},
       "direct",
       "http"},
      {"several, a byte at a time",
       {fault::read_request(), fault::trickle(hundred + "HTTP/1.1 102 Processing\r\n\r\n" + early_hints, 1),
        fault::send(answer)},
       "direct",
       "http"},
      {"over TLS", {tls_accept, fault::read_request(), fault::send(hundred + early_hints + answer)}, "direct", "https"},
      {"through a proxy", {fault::read_request(), fault::send(early_hints + answer)}, "proxy", "http"},
      {"in the tunnel",
       {fault::read_request(), fault::send(established), tls_accept, fault::read_request(), fault::send(hundred),
        fault::pause(100), fault::send(early_hints + answer)},
       "tunnel",
       "https"},
      {"ahead of the tunnel's answer",
       {fault::read_request(), fault::send(hundred), fault::pause(100), fault::send(established), tls_accept,
        fault::read_request(), fault::send(answer)},
       "tunnel",
       "https"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool to_disk : {false, true}) {
      SCOPED_TRACE(to_disk ? "file" : "string");
      fault_server_t server({row.script});
      const bool direct = std::string(row.mode) == "direct";
      auto fetcher = make(direct ? url_t() : url_t("127.0.0.1:" + std::to_string(server.port())));
      const std::string url =
          direct ? server.url(row.scheme, "localhost") + "/x" : std::string(row.scheme) + "://localhost/x";
      const std::string path = out_dir + "/interim";
      const auto o = fetch_either(*fetcher, url, to_disk ? path : "");
      EXPECT_EQ(o.calls, 1);
      EXPECT_FALSE(o.ec) << o.ec.message();
      EXPECT_EQ(o.status, http::status::ok);
      EXPECT_EQ(to_disk ? read_file(path) : o.body, small_body);
      EXPECT_EQ(server.connections(), 1u);
    }
  }
  // A tunnel whose proxy switches protocols is no tunnel.
  fault_server_t server(
      {{fault::read_request(), fault::send("HTTP/1.1 101 Switching Protocols\r\n\r\n" + established)}});
  auto fetcher = make(url_t("127.0.0.1:" + std::to_string(server.port())));
  const auto o = fetch(*fetcher, "https://localhost/x");
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.ec, mv::EC_PROTOCOL_VIOLATION) << o.ec.message();
}

TEST_F(Fetcher, ConnectAndResolveFailures) {
  auto fetcher = make();
  const int closed_port = free_tcp_port();
  auto o = fetch(*fetcher, "http://127.0.0.1:" + std::to_string(closed_port) + "/x");
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.ec, boost::asio::error::connection_refused);
  EXPECT_EQ(o.status, http::status::unknown);

  // A name too long for DNS (and for the TLS server name) fails its resolution in the callback.
  const std::vector<std::string> unresolvable = {"http://no-such-host.invalid/x", "https://no-such-host.invalid/x",
                                                 "https://" + std::string(300, 'a') + "/x"};
  for (const auto& url : unresolvable) {
    SCOPED_TRACE(url.substr(0, 40));
    o = fetch(*fetcher, url);
    EXPECT_EQ(o.calls, 1);
    EXPECT_TRUE(o.ec == boost::asio::error::host_not_found || o.ec == boost::asio::error::host_not_found_try_again)
        << o.ec.message();
  }
}

TEST_F(Fetcher, UnopenableFileFailsBeforeReturning) {
  fault_server_t server({{fault::read_request(), fault::send(fault::response(200, "ok"))}});
  auto fetcher = make();
  outcome_t o;
  fetcher->download_to_file(url_t(server.url() + "/x"), out_dir + "/missing/dir/x", to_file(o));
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.ec, boost::system::errc::no_such_file_or_directory);
  EXPECT_EQ(o.status, http::status::unknown);
  run();
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(Fetcher, FailedBodyWriteReachesTheCallback) {
  // A file size limit fails the body's write (EFBIG) once the file reaches it;
  // the signal that would end the process for it is ignored meanwhile.
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const struct rlimit before = limit;
  limit.rlim_cur = 4096;
  const auto handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto fetcher = make();
  outcome_t o;
  fetcher->download_to_file(url_t(plain->url() + "/dir/big.bin"), out_dir + "/big.bin", to_file(o));
  run();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, handler);
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.ec, boost::system::errc::file_too_large) << o.ec.message();
  EXPECT_EQ(o.status, http::status::unknown);
}

// Every hop opens the transfer name in the directory given by its descriptor,
// whatever has taken the directory's path meanwhile.
TEST_F(Fetcher, FileOpensRelativeToTheDirectoryDescriptorOnEveryHop) {
  const std::string real = out_dir + "/real", elsewhere = out_dir + "/elsewhere";
  boost::filesystem::create_directories(real + "/zone");
  boost::filesystem::create_directories(elsewhere);
  const int dir_fd = ::open((real + "/zone").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  boost::filesystem::rename(real + "/zone", real + "/renamed");
  boost::filesystem::create_directory_symlink(elsewhere, real + "/zone");
  auto fetcher = make();
  for (const char* path : {"/a.txt", "/moved"}) {
    SCOPED_TRACE(path);
    outcome_t o;
    fetcher->download_to_file(url_t(plain->url() + path), dir_fd, "a.txt", to_file(o));
    run();
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(read_file(real + "/renamed/a.txt"), small_body);
    EXPECT_TRUE(boost::filesystem::is_empty(elsewhere));
    ::unlink((real + "/renamed/a.txt").c_str());
  }
  ::close(dir_fd);
}

TEST_F(Fetcher, FileIsCreatedWith0644AndTruncated) {
  const std::string path = out_dir + "/a.txt";
  write_file(path, std::string(1000, 'z'));
  auto fetcher = make();
  outcome_t o;
  ::umask(022);
  fetcher->download_to_file(url_t(plain->url() + "/a.txt"), path, to_file(o));
  run();
  EXPECT_FALSE(o.ec);
  EXPECT_EQ(read_file(path), small_body);
  outcome_t fresh;
  fetcher->download_to_file(url_t(plain->url() + "/a.txt"), out_dir + "/new.txt", to_file(fresh));
  run();
  EXPECT_EQ(boost::filesystem::status(out_dir + "/new.txt").permissions(), boost::filesystem::perms(0644));
}

TEST_F(Fetcher, RedirectsAgainstNginx) {
  auto fetcher = make();
  for (const char* path : {"/moved", "/relative"}) {
    SCOPED_TRACE(path);
    const auto o = fetch(*fetcher, plain->url() + path);
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(o.status, http::status::ok);
    EXPECT_EQ(o.body, small_body);
  }
  // A loop ends at the eleventh 3xx with not_found, and the count starts again per fetch.
  for (int i = 0; i < 2; ++i) {
    const auto o = fetch(*fetcher, plain->url() + "/loop");
    EXPECT_EQ(o.ec, boost::asio::error::not_found);
    EXPECT_EQ(o.ec.category(), boost::asio::error::get_misc_category());
    EXPECT_EQ(o.status, http::status::unknown);
  }
  const auto o = fetch(*fetcher, tls->url("localhost") + "/moved");
  EXPECT_FALSE(o.ec) << o.ec.message();
  EXPECT_EQ(o.body, small_body);
}

TEST_F(Fetcher, TenRedirectsAreFollowedTheEleventhIsNot) {
  for (int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    fault_script_t hop{fault::read_request(), fault::send(fault::response(302, "moved", "Location: /x\r\n"))};
    std::vector<fault_script_t> scripts(static_cast<std::size_t>(hops), hop);
    scripts.push_back({fault::read_request(), fault::send(fault::response(200, "arrived"))});
    fault_server_t server(scripts);
    auto fetcher = make();
    const auto o = fetch(*fetcher, server.url() + "/x");
    if (hops == 10) {
      EXPECT_FALSE(o.ec);
      EXPECT_EQ(o.body, "arrived");
    } else {
      EXPECT_EQ(o.ec, boost::asio::error::not_found);
    }
    // A fresh connection per hop, each carrying one whole request.
    const auto received = server.received();
    ASSERT_EQ(received.size(), 11u);
    for (const auto& request : received)
      EXPECT_EQ(request, get_request("/x", "127.0.0.1:" + std::to_string(server.port())));
  }
}

// Relative locations resolve against the current URL; the 3xx body never reaches the file.
TEST_F(Fetcher, RedirectTargets) {
  struct {
    const char* from;
    const char* location;
    const char* target;
  } rows[] = {
      {"/dir/a", "/b", "/b"},
      {"/dir/a", "b", "/dir/b"},
      {"/dir/a?q=1", "c?x", "/dir/c?x"},
      {"/dir/a?q=1", "?z", "/dir/a?z"},
      {"/a", "//127.0.0.1:{port}/abs", "/abs"},
      {"/a", "http://127.0.0.1:{port}/abs", "/abs"},
      {"/a", "HTTP://127.0.0.1:{port}/upper", "/upper"},
      // "://" in a query does not make a relative location absolute.
      {"/a", "/b?from=http://elsewhere/", "/b?from=http://elsewhere/"},
      {"/dir/a", "b?from=https://elsewhere/", "/dir/b?from=https://elsewhere/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.from) + " -> " + row.location);
    fault_server_t server(
        {{fault::read_request(),
          fault::send(fault::response(301, "3xx body", "Location: " + std::string(row.location) + "\r\n"))},
         {fault::read_request(), fault::send(fault::response(200, "final"))}});
    auto fetcher = make();
    outcome_t o;
    const std::string path = out_dir + "/f";
    fetcher->download_to_file(url_t(server.url() + row.from), path, to_file(o), 100);
    run();
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(o.status, http::status::ok);
    EXPECT_EQ(read_file(path), "final");
    const auto received = server.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], get_request(row.target, "127.0.0.1:" + std::to_string(server.port())));
  }
}

TEST_F(Fetcher, RedirectChangesSchemeAndChoosesTheModeAgain) {
  const std::string https_target = tls->url("localhost") + "/a.txt";
  fault_server_t server(
      {{fault::read_request(), fault::send(fault::response(302, "", "Location: " + https_target + "\r\n"))}});
  auto fetcher = make();
  auto o = fetch(*fetcher, server.url() + "/x");
  EXPECT_FALSE(o.ec) << o.ec.message();
  EXPECT_EQ(o.body, small_body);
  EXPECT_TRUE(log_sink->has("Debug: SSL handshake completed"));

  // And back from https to http.
  fault_server_t tls_server(
      {{fault::tls_accept(ca->localhost.cert, ca->localhost.key), fault::read_request(),
        fault::send(fault::response(301, "", "Location: " + plain->url() + "/a.txt\r\n")), fault::close_notify()}});
  o = fetch(*fetcher, tls_server.url("https", "localhost") + "/x");
  EXPECT_FALSE(o.ec) << o.ec.message();
  EXPECT_EQ(o.body, small_body);
}

// A name that resolves to ::1 first while the server listens on 127.0.0.1 only.
// Runs in a child with a private mount namespace and its own /etc/hosts.
TEST_F(Fetcher, ConnectTriesEveryResolvedAddress) {
  const std::string hosts = out_dir + "/hosts";
  write_file(hosts, "::1 dual.test\n127.0.0.1 dual.test localhost\n");
  const std::string url = "http://dual.test:" + std::to_string(plain->port()) + "/a.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    boost::asio::io_context child_ioc;
    fw_log_threshold = fw_level_error;
    fetcher_t fetcher(child_ioc.get_executor(), "", url_t(), 10s);
    outcome_t o;
    fetcher.download_to_string(url_t(url), to(o));
    child_ioc.run_for(20s);
    ::_exit(o.calls == 1 && !o.ec && o.body == small_body ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Less than 1 KiB within the network time-out fails only that fetch, with
// EC_NETWORK_TIMEDOUT: a silent peer, and one that trickles a whole reply too slowly.
TEST_F(Fetcher, SilentAndTricklingPeersTimeOutTheirFetchOnly) {
  const std::string chunked_header = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunked_body = "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n0\r\n\r\n";
  fault_script_t extension_padded_chunks{fault::read_request(), fault::send(chunked_header)};
  for (int i = 0; i < 10; ++i) {
    extension_padded_chunks.push_back(fault::send("1;x=" + std::string(1100, 'e') + "\r\nz\r\n"));
    extension_padded_chunks.push_back(fault::pause(300));
  }
  extension_padded_chunks.push_back(fault::send("0\r\n\r\n"));
  // The same, but the header ends in one write with a chunk behind 64,000 bytes of
  // extension: framing read together with the header's end is no message either.
  fault_script_t framing_with_header_end{fault::read_request(),
                                         fault::send(chunked_header + "1;x=" + std::string(64000, 'e') + "\r\nz\r\n")};
  framing_with_header_end.insert(framing_with_header_end.end(), extension_padded_chunks.begin() + 2,
                                 extension_padded_chunks.end());
  fault_script_t framing_with_header_end_over_tls = framing_with_header_end;
  framing_with_header_end_over_tls.insert(framing_with_header_end_over_tls.begin(),
                                          fault::tls_accept(ca->localhost.cert, ca->localhost.key));
  struct {
    const char* name;
    fault_script_t script;
    bool via_proxy;
    const char* scheme;
  } rows[] = {
      {"no response", {fault::read_request(), fault::stall()}, false, "http"},
      {"response stops midway",
       {fault::read_request(), fault::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"), fault::stall()},
       false,
       "http"},
      {"header stops midway",
       {fault::read_request(), fault::send("HTTP/1.1 200 OK\r\n"), fault::stall()},
       false,
       "http"},
      {"no tunnel reply", {fault::read_request(), fault::stall()}, true, "https"},
      {"no response over TLS",
       {fault::tls_accept(ca->localhost.cert, ca->localhost.key), fault::read_request(), fault::stall()},
       false,
       "https"},
      // Each trickle would complete its reply in a few seconds, a byte at a time.
      {"whole reply trickled", {fault::read_request(), fault::trickle(fault::response(200, "ok"), 100)}, false, "http"},
      {"chunked body trickled",
       {fault::read_request(), fault::send(chunked_header), fault::trickle(chunked_body, 150)},
       false,
       "http"},
      {"chunked body trickled over TLS",
       {fault::tls_accept(ca->localhost.cert, ca->localhost.key), fault::read_request(), fault::send(chunked_header),
        fault::trickle(chunked_body, 150)},
       false,
       "https"},
      {"tunnel reply trickled",
       {fault::read_request(), fault::trickle("HTTP/1.1 200 Connection established\r\n\r\n", 100)},
       true,
       "https"},
      // Busy sockets, idle messages: each reply would be complete after a few seconds,
      // more than 1 KiB reaching the socket every time-out, very little of it message.
      {"one-byte chunks behind long extensions", extension_padded_chunks, false, "http"},
      {"a long extension read with the header's end", framing_with_header_end, false, "http"},
      {"a long extension read with the header's end, over TLS", framing_with_header_end_over_tls, false, "https"},
      {"TLS key updates and nothing else",
       {fault::tls_accept(ca->localhost.cert, ca->localhost.key), fault::read_request(),
        fault::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"), fault::key_updates(10, 300), fault::send("ok")},
       false,
       "https"},
      // Whole header fields of less than 1 KiB, then the rest after the first expiry;
      // over TLS, key updates take the socket past 1 KiB, but not the message.
      {"whole header fields under 1 KiB, then a pause",
       {fault::read_request(), fault::send("HTTP/1.1 200 OK\r\n" + whole_fields(9)), fault::pause(1500),
        fault::send("Content-Length: 2\r\n\r\nok")},
       false,
       "http"},
      {"whole header fields under 1 KiB and key updates, then a pause",
       {fault::tls_accept(ca->localhost.cert, ca->localhost.key), fault::read_request(),
        fault::send("HTTP/1.1 200 OK\r\n" + whole_fields(9)), fault::key_updates(1, 10), fault::pause(1500),
        fault::send("Content-Length: 2\r\n\r\nok")},
       false,
       "https"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fault_server_t server({row.script, {fault::read_request(), fault::send(fault::response(200, "after"))}});
    auto fetcher = make(row.via_proxy ? url_t("127.0.0.1:" + std::to_string(server.port())) : url_t(), ca->ca_file, 1s);
    const std::string url =
        row.via_proxy ? std::string(row.scheme) + "://localhost/x" : server.url(row.scheme, "localhost") + "/x";
    auto o = fetch(*fetcher, url);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.ec, mv::EC_NETWORK_TIMEDOUT) << o.ec.message();
    EXPECT_EQ(o.ec.category(), mv::fw_proto_error_category());
    // The fetcher, and the loop, go on.
    o = fetch(*fetcher, row.via_proxy ? std::string("http://h/y") : server.url() + "/y");
    EXPECT_FALSE(o.ec);
    EXPECT_EQ(o.body, "after");
  }
}

// The time-out bounds progress, not a whole reply: a reply whose header or tunnel
// reply arrives in pieces of 1 KiB or more per time-out is read whole, and so is one
// whose header fields the parser has taken before the header pauses.
TEST_F(Fetcher, SlowButSteadyRepliesDoNotTimeOut) {
  const std::string fill(1100, 'f');
  auto in_pieces = [](const std::vector<std::string>& pieces) {
    fault_script_t script;
    for (const auto& piece : pieces) {
      if (!script.empty()) script.push_back(fault::pause(400));
      script.push_back(fault::send(piece));
    }
    return script;
  };
  const fault_script_t header = in_pieces({"HTTP/1.1 200 OK\r\nX-0: " + fill + "\r\n", "Content-Length: 2\r\n" + fill,
                                           fill, "X-A: 1\r\nX-B: " + fill + "\r\n", "\r\nok"});
  const fault_script_t tunnel_reply = in_pieces({"HTTP/1.1 200 Connection established\r\nX-0: " + fill, fill + "\r\n",
                                                 "X-A: " + fill + "\r\n", "X-B: 2\r\n\r\n"});
  // About 1 KiB of body per time-out, as plain chunks and as TLS records.
  fault_script_t body{fault::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")};
  std::string expected_body;
  for (int i = 0; i < 6; ++i) {
    const std::string piece(1024, static_cast<char>('a' + i));
    body.push_back(fault::send("400\r\n" + piece + "\r\n"));
    body.push_back(fault::pause(800));
    expected_body += piece;
  }
  body.push_back(fault::send("0\r\n\r\n"));
  auto over_tls = [](const fault_script_t& script) {
    fault_script_t steps{fault::tls_accept(ca->localhost.cert, ca->localhost.key), fault::read_request()};
    steps.insert(steps.end(), script.begin(), script.end());
    return steps;
  };
  // Whole header fields, which the parser takes long before the header ends, then the
  // rest after the first expiry and before the second.
  auto then_pause = [](const std::string& start, const std::string& rest) {
    return fault_script_t{fault::send(start), fault::pause(1500), fault::send(rest)};
  };
  const std::string rest = "Content-Length: 2\r\n\r\nok";
  const fault_script_t whole_fields_then_pause = then_pause("HTTP/1.1 200 OK\r\n" + whole_fields(11), rest);
  // Neither header reaches 1 KiB alone, together they do.
  const fault_script_t interim_then_pause =
      then_pause("HTTP/1.1 103 Early Hints\r\n" + whole_fields(6) + "\r\nHTTP/1.1 200 OK\r\n" + whole_fields(6), rest);
  struct {
    const char* name;
    fault_script_t script;
    bool via_proxy;
    const char* scheme;
    std::string expected;
  } rows[] = {
      {"response header", header, false, "http", "ok"},
      {"tunnel reply", tunnel_reply, true, "https", "ok"},
      {"1 KiB of body per time-out", body, false, "http", expected_body},
      {"1 KiB of body per time-out over TLS", over_tls(body), false, "https", expected_body},
      {"whole header fields, then a pause", whole_fields_then_pause, false, "http", "ok"},
      {"whole header fields, then a pause, over TLS", over_tls(whole_fields_then_pause), false, "https", "ok"},
      {"interim and whole header fields, then a pause", interim_then_pause, false, "http", "ok"},
      {"tunnel reply of whole fields, then a pause",
       then_pause("HTTP/1.1 200 Connection established\r\n" + whole_fields(11), "\r\n"), true, "https", "ok"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    fault_script_t script;
    if (std::string(row.scheme) == "http" || row.via_proxy) script.push_back(fault::read_request());
    script.insert(script.end(), row.script.begin(), row.script.end());
    if (row.via_proxy) {
      script.push_back(fault::tls_accept(ca->localhost.cert, ca->localhost.key));
      script.push_back(fault::read_request());
      script.push_back(fault::send(fault::response(200, "ok")));
    }
    fault_server_t server({script});
    auto fetcher = make(row.via_proxy ? url_t("127.0.0.1:" + std::to_string(server.port())) : url_t(), ca->ca_file, 1s);
    const auto o = fetch(*fetcher, row.via_proxy ? "https://localhost/x" : server.url(row.scheme, "localhost") + "/x");
    EXPECT_EQ(o.calls, 1);
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(o.body, row.expected);
  }
}

// A header of exactly `size` bytes, from the status line through the blank line
// after `last` (its last field or fields), of whole fields in between.
std::string header_of_size(const std::string& status_line, std::size_t size, const std::string& last) {
  const std::string end = last + "\r\n\r\n";
  std::string header = status_line + "\r\n";
  for (int i = 0; header.size() + 1024 + end.size() < size; ++i)
    header += "X-" + std::to_string(1000 + i) + ": " + std::string(1024 - 10, 'w') + "\r\n";
  const std::size_t room = size - header.size() - end.size();
  EXPECT_GE(room, 8u);
  return header + "X-Z: " + std::string(room - 7, 'z') + "\r\n" + end;
}

// Text cut into pieces, each ending one byte into the name of the next field, so
// that the parser takes every whole field at once and keeps a single byte.
std::vector<std::string> one_byte_past_each_field(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t at = text.find("\r\nX"); at != std::string::npos; at = text.find("\r\nX", at + 1)) {
    pieces.push_back(text.substr(from, at + 3 - from));
    from = at + 3;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

// Every header byte counts against the header limit, however the header arrives:
// in one piece, or as whole fields that the parser takes out of the buffer at once.
// A header of exactly the limit is read, one byte more fails with header_limit and
// the fetcher goes on; interim replies share the budget, the tunnel reply has its own.
TEST_F(Fetcher, HeaderLimitCountsEveryHeaderByte) {
  const std::string end = "Content-Length: 2";
  const std::string established = "HTTP/1.1 200 Connection established";
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nX-H: " + std::string(2000, 'h') + "\r\n\r\n";
  struct {
    const char* name;
    std::string reply;  // the replies to the request, without the body
    bool tunnel;
    bool fits;
  } rows[] = {
      {"exactly the limit", header_of_size("HTTP/1.1 200 OK", 8192, end), false, true},
      {"one byte over", header_of_size("HTTP/1.1 200 OK", 8193, end), false, false},
      {"far over", header_of_size("HTTP/1.1 200 OK", 40000, end), false, false},
      {"with a 103, exactly the limit", hints + header_of_size("HTTP/1.1 200 OK", 8192 - hints.size(), end), false,
       true},
      {"with a 103, one byte over", hints + header_of_size("HTTP/1.1 200 OK", 8193 - hints.size(), end), false, false},
      {"tunnel reply, exactly the limit", header_of_size(established, 8192, "X-E: e"), true, true},
      {"tunnel reply, one byte over", header_of_size(established, 8193, "X-E: e"), true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(whole ? "in one piece" : "one byte past each field");
      fault_script_t script{fault::read_request()};
      for (const auto& piece : whole ? std::vector<std::string>{row.reply} : one_byte_past_each_field(row.reply)) {
        if (script.size() > 1) script.push_back(fault::pause(20));
        script.push_back(fault::send(piece));
      }
      if (row.tunnel) {
        script.push_back(fault::tls_accept(ca->localhost.cert, ca->localhost.key));
        script.push_back(fault::read_request());
        script.push_back(fault::send(fault::response(200, "ok")));
      } else {
        script.push_back(fault::send("ok"));
      }
      fault_server_t server({script, {fault::read_request(), fault::send(fault::response(200, "after"))}});
      auto fetcher = make(row.tunnel ? url_t("127.0.0.1:" + std::to_string(server.port())) : url_t());
      auto o = fetch(*fetcher, row.tunnel ? "https://localhost/x" : server.url() + "/x");
      EXPECT_EQ(o.calls, 1);
      if (row.fits) {
        EXPECT_FALSE(o.ec) << o.ec.message();
        EXPECT_EQ(o.body, "ok");
      } else {
        EXPECT_EQ(o.ec, http::error::header_limit) << o.ec.message();
        EXPECT_EQ(o.ec.message(), "header limit exceeded");
      }
      o = fetch(*fetcher, row.tunnel ? std::string("http://h/y") : server.url() + "/y");
      EXPECT_FALSE(o.ec) << o.ec.message();
      EXPECT_EQ(o.body, "after");
    }
  }
}

// Header by header, what the read buffer no longer holds of what was committed to it
// is exactly what Beast reports it took, however the bytes arrived: the count of a
// header while it arrives cannot miss a byte or count one twice.
TEST_F(Fetcher, ReadBufferCountsWhatBeastTakes) {
  const std::string end = "Content-Length: 3\r\n\r\nabc";
  struct {
    const char* name;
    std::vector<std::string> pieces;  // sent apart, so that one header takes several reads
  } rows[] = {
      {"whole fields, then the end", {"HTTP/1.1 200 OK\r\n" + whole_fields(3), end}},
      {"a status line and a field cut in two", {"HTTP/1.", "1 200 OK\r\nX-A: a", "bc\r\n" + end}},
      {"the body with the header", {"HTTP/1.1 200 OK\r\n" + end}},
      {"interim replies ahead",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n" + whole_fields(2),
        "\r\nHTTP/1.1 200 OK\r\n" + whole_fields(1), end}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fault_script_t script;
    std::string sent;
    for (const auto& piece : row.pieces) {
      if (!script.empty()) script.push_back(fault::pause(50));
      script.push_back(fault::send(piece));
      sent += piece;
    }
    fault_server_t server({script});
    boost::asio::ip::tcp::socket socket(ioc);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
    mr::network::read_buffer_t buffer(mr::network::read_buffer_limit);
    std::optional<http::response_parser<http::string_body>> parser;
    std::uint64_t taken = 0;
    error_code ec;
    auto read = [&](auto op) {
      std::size_t n = 0;
      op([&](error_code e, std::size_t m) {
        ec = e;
        n = m;
      });
      run();
      taken += n;
    };
    do {
      parser.emplace();
      read([&](auto handler) { http::async_read_header(socket, buffer, *parser, handler); });
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(buffer.committed() - buffer.size(), taken);
    } while (parser->get().result_int() / 100 == 1);
    read([&](auto handler) { http::async_read(socket, buffer, *parser, handler); });
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser->get().body(), "abc");
    EXPECT_EQ(buffer.committed(), sent.size());
    EXPECT_EQ(buffer.committed() - buffer.size(), taken);
  }
}

// A TLS reply through a link of a steady 3,000 bytes/s: each 16 KiB record takes
// longer than the time-out to arrive whole, but its bytes keep coming.
TEST_F(Fetcher, SlowTlsLinkDoesNotTimeOut) {
  slow_relay_t link(tls->port(), 3000);
  auto fetcher = make(url_t(), ca->ca_file, 1s);
  const auto o = fetch(*fetcher, "https://localhost:" + std::to_string(link.port()) + "/medium.bin");
  EXPECT_EQ(o.calls, 1);
  EXPECT_FALSE(o.ec) << o.ec.message();
  EXPECT_EQ(o.body, medium_body());
}

// A TLS reply through a link that passes 12 KiB bursts 1.25 s apart, about 10 times
// the floor at a time-out of 1 s, whose status line or interim reply comes in a
// record of its own: the first part of the next record, in the same burst and so in
// the same socket read, counts as message up to one record, as it does for a body.
// The first expiry falls between the first burst of the reply and the next one.
TEST_F(Fetcher, BurstyTlsLinkCreditsTheRecordOnItsWay) {
  const std::string body = numbers(40000);
  const std::string rest = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  struct {
    const char* name;
    std::vector<std::string> records;
    bool tunnel;
  } rows[] = {
      {"in one piece", {"HTTP/1.1 200 OK\r\n" + rest}, false},
      {"status line on its own", {"HTTP/1.1 200 OK\r\n", rest}, false},
      {"103 on its own",
       {"HTTP/1.1 103 Early Hints\r\nLink: </x>; rel=preload\r\n\r\n", "HTTP/1.1 200 OK\r\n" + rest},
       false},
      // The TLS layer starts after the proxy's reply, which the socket counts too.
      {"status line on its own, through a CONNECT tunnel", {"HTTP/1.1 200 OK\r\n", rest}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fault_script_t script{fault::tls_accept(ca->localhost.cert, ca->localhost.key), fault::read_request()};
    if (row.tunnel)
      script.insert(script.begin(), {fault::read_request(), fault::send("HTTP/1.1 200 Connection established\r\n" +
                                                                        whole_fields(5) + "\r\n")});
    for (const auto& record : row.records) script.push_back(fault::send(record));
    fault_server_t server({script});
    slow_relay_t link(server.port(), 12 * 1024, 1250);
    const std::string at_link = "localhost:" + std::to_string(link.port());
    auto fetcher = make(row.tunnel ? url_t(at_link) : url_t(), ca->ca_file, 1s);
    const auto o = fetch(*fetcher, row.tunnel ? "https://localhost/x" : "https://" + at_link + "/x");
    EXPECT_EQ(o.calls, 1);
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(o.body, body);
  }
}

// The body limit bounds what a successful reply may bring, in both forms; a reply
// that is no success is judged by its status, whatever its body.
TEST_F(Fetcher, BodyLimitBoundsWhatAFetchKeeps) {
  const std::string hundred(100, 'h');
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n" + std::string(40, 'a') +
                              "\r\n28\r\n" + std::string(40, 'b') + "\r\n28\r\n" + std::string(40, 'c') +
                              "\r\n0\r\n\r\n";
  struct {
    const char* name;
    fault_script_t script;
    std::uint64_t limit;
    error_code expected;
    http::status status;
    std::string body;
  } rows[] = {
      {"length at the limit",
       {fault::read_request(), fault::send(fault::response(200, hundred))},
       100,
       {},
       http::status::ok,
       hundred},
      {"length over the limit",
       {fault::read_request(), fault::send(fault::response(200, hundred))},
       99,
       http::error::body_limit,
       http::status::unknown,
       ""},
      {"chunked over the limit",
       {fault::read_request(), fault::send(chunked)},
       99,
       http::error::body_limit,
       http::status::unknown,
       ""},
      {"chunked at the limit",
       {fault::read_request(), fault::send(chunked)},
       120,
       {},
       http::status::ok,
       std::string(40, 'a') + std::string(40, 'b') + std::string(40, 'c')},
      {"delimited by close, over the limit",
       {fault::read_request(), fault::send("HTTP/1.1 200 OK\r\n\r\n" + hundred), fault::close()},
       99,
       http::error::body_limit,
       http::status::unknown,
       ""},
      // Peers that would go on for ever end as soon as they pass the limit.
      {"endless chunked body",
       {fault::read_request(), fault::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"),
        fault::flood("400\r\n" + std::string(1024, 'e') + "\r\n", 1u << 20)},
       64 * 1024,
       http::error::body_limit,
       http::status::unknown,
       ""},
      {"error page over the limit",
       {fault::read_request(), fault::send(fault::response(404, hundred))},
       10,
       {},
       http::status::not_found,
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool to_disk : {false, true}) {
      SCOPED_TRACE(to_disk ? "file" : "string");
      fault_server_t server({row.script});
      auto fetcher = make();
      const std::string path = out_dir + "/limited";
      const auto o = fetch_either(*fetcher, server.url() + "/x", to_disk ? path : "", row.limit);
      EXPECT_EQ(o.calls, 1);
      EXPECT_EQ(o.ec, row.expected) << o.ec.message();
      EXPECT_EQ(o.status, row.status);
      if (to_disk) {
        // Never more than the limit on disk, whatever the peer sent.
        EXPECT_LE(boost::filesystem::file_size(path), row.limit);
        if (!row.expected && row.status == http::status::ok) {
          EXPECT_EQ(read_file(path), row.body);
        }
      } else if (row.status != http::status::not_found) {
        EXPECT_EQ(o.body, row.body);
      }
    }
  }
}

// A response body is read in large pieces, not 512 bytes at a time: each read
// completion logs one "Received" line.
TEST_F(Fetcher, BodiesAreReadInLargePieces) {
  for (const std::string& url : {plain->url() + "/dir/big.bin", tls->url("localhost") + "/dir/big.bin"}) {
    SCOPED_TRACE(url);
    auto fetcher = make();
    outcome_t o;
    const std::string path = out_dir + "/big";
    fetcher->download_to_file(url_t(url), path, to_file(o));
    run();
    ASSERT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(read_file(path), big_body());
    std::size_t reads = 0;
    for (const auto& line : log_sink->lines) reads += line.rfind("Debug: Received big.bin: ", 0) == 0;
    // 300,000 bytes in 512-byte reads would take 586; a TLS record holds 16 KiB.
    EXPECT_LT(reads, 100u);
    log_sink->lines.clear();
  }
}

// A complete response ends the fetch at once, whatever the peer does next.
TEST_F(Fetcher, CompleteResponseDoesNotWaitForClose) {
  struct {
    const char* name;
    fault_script_t script;
    const char* scheme;
    error_code expected;
    const char* body;
  } rows[] = {
      {"length, peer keeps the connection",
       {fault::read_request(), fault::send(fault::response(200, "abc")), fault::stall()},
       "http",
       {},
       "abc"},
      {"chunked, peer keeps the connection",
       {fault::read_request(),
        fault::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
        fault::stall()},
       "http",
       {},
       "abcde"},
      {"delimited by close",
       {fault::read_request(), fault::send("HTTP/1.1 200 OK\r\n\r\nuntil close"), fault::close()},
       "http",
       {},
       "until close"},
      {"TLS, length, peer keeps the connection",
       {fault::tls_accept(ca->localhost.cert, ca->localhost.key), fault::read_request(),
        fault::send(fault::response(200, "abc")), fault::stall()},
       "https",
       {},
       "abc"},
      // The client has gone when the rest arrives; the server only sees a broken pipe.
      {"TLS, length, peer writes on after a pause",
       {fault::tls_accept(ca->localhost.cert, ca->localhost.key), fault::read_request(),
        fault::send(fault::response(200, "abc")), fault::pause(300), fault::send(std::string(200000, 'j'))},
       "https",
       {},
       "abc"},
      {"TLS, length, closed without close_notify",
       {fault::tls_accept(ca->localhost.cert, ca->localhost.key), fault::read_request(),
        fault::send(fault::response(200, "abc")), fault::close()},
       "https",
       {},
       "abc"},
      {"TLS, delimited by close with close_notify",
       {fault::tls_accept(ca->localhost.cert, ca->localhost.key), fault::read_request(),
        fault::send("HTTP/1.1 200 OK\r\n\r\nuntil close"), fault::close_notify()},
       "https",
       {},
       "until close"},
      // Without the notification the end of such a body cannot be told from a cut.
      {"TLS, delimited by close without close_notify",
       {fault::tls_accept(ca->localhost.cert, ca->localhost.key), fault::read_request(),
        fault::send("HTTP/1.1 200 OK\r\n\r\nuntil close"), fault::close()},
       "https",
       boost::asio::ssl::error::stream_truncated,
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fault_server_t server({row.script});
    // A fetch that waited for the close would run into this time-out instead.
    auto fetcher = make(url_t(), ca->ca_file, 20s);
    const auto o = fetch(*fetcher, server.url(row.scheme, "localhost") + "/x");
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.ec, row.expected) << o.ec.message();
    EXPECT_EQ(o.body, row.body);
  }
}

TEST_F(Fetcher, RefusedTunnelFailsBeforeTheHandshake) {
  struct {
    const char* reply;
    error_code expected;
  } rows[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: "
       "0\r\n\r\n",
       mv::EC_PROXY_AUTH_ERROR},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!", mv::EC_NETWORK_ERROR},
      {"HTTP/1.0 502 Bad Gateway\r\n\r\n", mv::EC_NETWORK_ERROR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    fault_server_t server({{fault::read_request(), fault::send(row.reply), fault::stall()}});
    auto fetcher = make(url_t("127.0.0.1:" + std::to_string(server.port())));
    const auto o = fetch(*fetcher, "https://localhost/x");
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.ec, row.expected) << o.ec.message();
    EXPECT_FALSE(log_sink->has("Debug: SSL handshake completed"));
  }
  // A real proxy refusing a tunnel to a closed port.
  auto fetcher = make(url_t(proxy->address()));
  const auto o = fetch(*fetcher, "https://127.0.0.1:" + std::to_string(free_tcp_port()) + "/x");
  EXPECT_EQ(o.ec, mv::EC_NETWORK_ERROR) << o.ec.message();
}

TEST_F(Fetcher, BytesLeftByOneFetchDoNotReachTheNext) {
  // Junk after a complete response stays unparsed in the read buffer.
  fault_server_t server(
      {{fault::read_request(), fault::send(fault::response(200, "first") + "HTTP/1.1 500 Junk\r\n\r\n")}});
  auto fetcher = make();
  auto o = fetch(*fetcher, server.url() + "/x");
  EXPECT_EQ(o.body, "first");
  o = fetch(*fetcher, plain->url() + "/a.txt");
  EXPECT_FALSE(o.ec);
  EXPECT_EQ(o.status, http::status::ok);
  EXPECT_EQ(o.body, small_body);
}

TEST_F(Fetcher, NewFetchClearsAnEarlierCancel) {
  auto fetcher = make();
  fetcher->cancel();  // idle: nothing is delivered
  run();
  outcome_t o;
  fetcher->download_to_file(url_t(plain->url() + "/a.txt"), out_dir + "/missing/x", to_file(o));
  EXPECT_EQ(o.ec, boost::system::errc::no_such_file_or_directory);
  fetcher->cancel();
  const auto r = fetch(*fetcher, plain->url() + "/a.txt");
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.body, small_body);
}

TEST_F(Fetcher, CancelDuringResolutionConnectAndRead) {
  // Resolution: still on the resolver's thread right after the start.
  {
    auto fetcher = make();
    outcome_t o;
    fetcher->download_to_string(url_t(plain->url() + "/a.txt"), to(o));
    fetcher->cancel();
    run();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(o.status, http::status::unknown);
  }
  // Connect: the first completion is the resolution, after which the connect hangs.
  {
    tarpit_t tarpit;
    auto fetcher = make();
    outcome_t o;
    fetcher->download_to_string(url_t("http://127.0.0.1:" + std::to_string(tarpit.port()) + "/x"), to(o));
    ioc.restart();
    ASSERT_EQ(ioc.run_one(), 1u);
    fetcher->cancel();
    run();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.ec, boost::asio::error::operation_aborted);
  }
  // Read: part of the body has arrived and the rest never comes.
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    fault_script_t script{fault::read_request(), fault::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"),
                          fault::stall()};
    if (std::string(scheme) == "https")
      script.insert(script.begin(), fault::tls_accept(ca->localhost.cert, ca->localhost.key));
    fault_server_t server({script});
    auto fetcher = make();
    outcome_t o;
    fetcher->download_to_string(url_t(server.url(scheme, "localhost") + "/x"), to(o));
    ioc.restart();
    for (int i = 0; i < 1000 && !log_sink->has("Debug: Received x: 3 bytes") && o.calls == 0; ++i) ioc.run_one();
    ASSERT_TRUE(log_sink->has("Debug: Received x: 3 bytes"));
    fetcher->cancel();
    run();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(o.body, "");
  }
}

// The network timer over connect and handshake ends the whole run, not the fetch.
TEST_F(Fetcher, NetworkTimerThrowsOutOfTheLoop) {
  tarpit_t tarpit;
  fault_server_t mute({{fault::stall()}});
  const std::string urls[] = {"http://127.0.0.1:" + std::to_string(tarpit.port()) + "/x",
                              mute.url("https", "localhost") + "/x"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto fetcher = make(url_t(), ca->ca_file, 1s);
    outcome_t o;
    fetcher->download_to_string(url_t(url), to(o));
    ioc.restart();
    try {
      ioc.run_for(30s);
      ADD_FAILURE() << "no exception";
    } catch (const fw_proto_exception_t& e) {
      EXPECT_EQ(e.code, mv::EC_NETWORK_TIMEDOUT);
      EXPECT_STREQ(e.what(), "IO: Network operation timed out");
    }
    EXPECT_EQ(o.calls, 0);
    fetcher->cancel();
    run();
  }
}

TEST_F(Fetcher, CallbackMayStartTheNextFetchOrDestroyTheFetcher) {
  auto fetcher = make();
  std::vector<std::string> bodies;
  fetcher->download_to_string(url_t(plain->url() + "/a.txt"), [&](error_code ec, std::string body, http::status) {
    EXPECT_FALSE(ec);
    bodies.push_back(body);
    fetcher->download_to_string(url_t(tls->url("localhost") + "/a.txt"),
                                [&](error_code ec2, std::string body2, http::status) {
                                  EXPECT_FALSE(ec2) << ec2.message();
                                  bodies.push_back(body2);
                                  fetcher.reset();
                                });
  });
  run();
  EXPECT_EQ(bodies, (std::vector<std::string>{small_body, small_body}));
  EXPECT_EQ(fetcher, nullptr);

  // Destroyed inside a failure callback, and while a resolution is pending.
  fetcher = make();
  int calls = 0;
  fetcher->download_to_string(url_t("http://127.0.0.1:" + std::to_string(free_tcp_port()) + "/x"),
                              [&](error_code ec, std::string, http::status) {
                                ++calls;
                                EXPECT_TRUE(ec);
                                fetcher.reset();
                              });
  run();
  EXPECT_EQ(calls, 1);
  fetcher = make();
  fetcher->download_to_string(url_t(plain->url() + "/a.txt"), [&](error_code, std::string, http::status) { ++calls; });
  fetcher.reset();
  run();
  EXPECT_EQ(calls, 1);
}

TEST_F(Fetcher, TlsVerification) {
  struct {
    const char* name;
    std::string url;
    std::string cert_path;
    bool ok;
    bool wrong_type;  // the CA path is neither a directory nor a regular file
  } rows[] = {
      {"CA file", tls->url("localhost") + "/a.txt", ca->ca_file, true, false},
      {"CA directory", tls->url("localhost") + "/a.txt", ca->ca_dir, true, false},
      {"certificate for another name", tls_wrong->url("localhost") + "/a.txt", ca->ca_file, false, false},
      {"untrusted chain", tls_untrusted->url("localhost") + "/a.txt", ca->ca_file, false, false},
      {"address not in the certificate", tls_wrong->url("127.0.0.1") + "/a.txt", ca->ca_file, false, false},
      {"nothing at the CA path", tls->url("localhost") + "/a.txt", out_dir + "/none.pem", false, true},
      {"a device at the CA path", tls->url("localhost") + "/a.txt", "/dev/null", false, true},
      // No name to send or to match: the handshake fails instead of the fetch never starting.
      {"empty host", "https://:" + std::to_string(tls->port()) + "/a.txt", ca->ca_file, false, false},
  };
  for (const auto& row : rows) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (shared ? ", two fetchers sharing a context" : ", one fetcher"));
      log_sink->lines.clear();
      // Every fetch ends as the first did: nothing a fetch leaves in the context
      // (a session, the built store) turns a refusal into a success.
      std::vector<std::unique_ptr<fetcher_t>> fetchers;
      if (shared) {
        const auto context = std::make_shared<tls_context_t>(row.cert_path);
        fetchers.push_back(make_sharing(context));
        fetchers.push_back(make_sharing(context));
      } else {
        fetchers.push_back(make(url_t(), row.cert_path));
      }
      for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto o = fetch(*fetchers[i % fetchers.size()], row.url);
        EXPECT_EQ(o.calls, 1);
        if (row.ok) {
          EXPECT_FALSE(o.ec) << o.ec.message();
          EXPECT_EQ(o.body, small_body);
        } else {
          EXPECT_EQ(o.ec.category(), boost::asio::error::get_ssl_category()) << o.ec.message();
          EXPECT_EQ(o.status, http::status::unknown);
        }
      }
      // The store is built once per context, so a wrong CA path is reported once.
      EXPECT_EQ(log_sink->count("Error: Cannot load certificates. Wrong file type"), row.wrong_type ? 1u : 0u);
    }
  }
}

// nginx with TLS whose access log tells, per request, whether its handshake
// resumed a session: "https <port> GET <uri> 200 r" (resumed) or "... ." (full).
std::unique_ptr<nginx_t> session_logging_nginx(const std::string& root, const test_cert_t& cert,
                                               const std::string& directives) {
  nginx_listen_t listen;
  listen.access_log = true;
  listen.session_reuse = true;
  return std::make_unique<nginx_t>(nginx_options_t{root, cert.cert, cert.key, directives}, listen);
}

std::vector<std::string> log_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A session is offered again only to the host and port whose verified handshake
// made it: the same server under another name or port takes a full handshake.
TEST_F(Fetcher, SessionsResumeForTheSameHostAndPortOnly) {
  for (const char* protocol : {"TLSv1.2", "TLSv1.3"}) {
    SCOPED_TRACE(protocol);
    // One server block on two ports: one certificate and one ticket key, so
    // the server itself would resume across both ports and both names.
    const int second_port = free_tcp_port();
    const auto server = session_logging_nginx(root, ca->localhost,
                                              std::string("    ssl_protocols ") + protocol +
                                                  ";\n    listen 127.0.0.1:" + std::to_string(second_port) + " ssl;\n");
    const std::string port = std::to_string(server->port()), other_port = std::to_string(second_port);
    const auto context = std::make_shared<tls_context_t>(ca->ca_file);
    auto first = make_sharing(context);
    auto second = make_sharing(context);
    auto tunnelled = make_sharing(context, url_t(proxy->address()));
    auto own = make(url_t(), ca->ca_file);
    struct {
      const char* name;
      fetcher_t* fetcher;
      std::string url;
      std::string logged;
    } steps[] = {
        {"first connection", first.get(), "https://localhost:" + port, port + " GET /a.txt 200 ."},
        {"same host and port", first.get(), "https://localhost:" + port, port + " GET /a.txt 200 r"},
        {"another fetcher on the context", second.get(), "https://localhost:" + port, port + " GET /a.txt 200 r"},
        {"through a tunnel", tunnelled.get(), "https://localhost:" + port, port + " GET /a.txt 200 r"},
        {"another name of the server", second.get(), "https://127.0.0.1:" + port, port + " GET /a.txt 200 ."},
        {"that name again", first.get(), "https://127.0.0.1:" + port, port + " GET /a.txt 200 r"},
        {"another port of the server", first.get(), "https://localhost:" + other_port,
         other_port + " GET /a.txt 200 ."},
        {"a fetcher with a context of its own", own.get(), "https://localhost:" + port, port + " GET /a.txt 200 ."},
        {"the first port again", second.get(), "https://localhost:" + port, port + " GET /a.txt 200 r"},
    };
    std::vector<std::string> expected;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      const auto o = fetch(*step.fetcher, step.url + "/a.txt");
      EXPECT_FALSE(o.ec) << o.ec.message();
      EXPECT_EQ(o.body, small_body);
      expected.push_back("https " + step.logged);
    }
    EXPECT_EQ(log_lines(server->access_log(expected.size())), expected);
  }
}

// The run keeps sessions for a bounded number of servers: the least recently
// used goes, and the most recent ones still resume.
TEST_F(Fetcher, SessionsAreKeptForTheMostRecentServersOnly) {
  const std::size_t capacity = session_cache_t::default_capacity;
  // capacity + 1 ports of one server block, which would resume on any of them.
  std::set<int> distinct;
  while (distinct.size() < capacity) distinct.insert(free_tcp_port());
  std::string directives = "    ssl_protocols TLSv1.3;\n";
  for (int port : distinct) directives += "    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n";
  const auto server = session_logging_nginx(root, ca->localhost, directives);
  distinct.erase(server->port());
  std::vector<std::string> ports{std::to_string(server->port())};
  for (int port : distinct) ports.push_back(std::to_string(port));
  ASSERT_EQ(ports.size(), capacity + 1);

  const auto context = std::make_shared<tls_context_t>(ca->ca_file);
  auto fetcher = make_sharing(context);
  std::vector<std::string> expected;
  const auto step = [&](const std::string& port, bool resumed) {
    const auto o = fetch(*fetcher, "https://localhost:" + port + "/a.txt");
    EXPECT_FALSE(o.ec) << port << ": " << o.ec.message();
    expected.push_back("https " + port + " GET /a.txt 200 " + (resumed ? "r" : "."));
  };
  // Fills the cache with ports[0] to ports[capacity - 1], then uses ports[0] again.
  for (std::size_t i = 0; i < capacity; ++i) step(ports[i], false);
  step(ports[0], true);
  // One server more drops the least recently used, ports[1], and keeps ports[0].
  step(ports[capacity], false);
  EXPECT_EQ(context->sessions_kept(), capacity);
  step(ports[1], false);
  step(ports[0], true);
  step(ports[capacity], true);
  EXPECT_EQ(context->sessions_kept(), capacity);
  EXPECT_EQ(log_lines(server->access_log(expected.size())), expected);
}

// A resumed handshake checks no certificate, so the host check holds only if a
// name that fails it is never offered a session: neither one that another name
// of the same server verified, nor one of its own (a refusal keeps none).
TEST_F(Fetcher, NamesOutsideTheCertificateAreRefusedWhereASessionWouldResume) {
  for (const char* protocol : {"TLSv1.2", "TLSv1.3"}) {
    SCOPED_TRACE(protocol);
    const std::string directives = std::string("    ssl_protocols ") + protocol + ";\n";
    const auto server = session_logging_nginx(root, ca->localhost, directives);
    const auto wrong = session_logging_nginx(root, ca->wrong_name, directives);
    const std::string port = std::to_string(server->port());
    const auto context = std::make_shared<tls_context_t>(ca->ca_file);
    auto fetcher = make_sharing(context);
    auto other = make_sharing(context);
    struct {
      const char* name;
      std::string url;
      bool ok;
    } steps[] = {
        {"a name in the certificate", server->url("localhost"), true},
        // 127.1 reaches 127.0.0.1, which the server's certificate names; the name 127.1 it does not.
        {"another name of the same server", server->url("127.1"), false},
        {"that name again", server->url("127.1"), false},
        {"a certificate for wrong.example only", wrong->url("localhost"), false},
        {"that server again", wrong->url("localhost"), false},
        {"the verified name again", server->url("localhost"), true},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      for (fetcher_t* f : {fetcher.get(), other.get()}) {
        const auto o = fetch(*f, step.url + "/a.txt");
        if (step.ok) {
          EXPECT_FALSE(o.ec) << o.ec.message();
        } else {
          EXPECT_EQ(o.ec.category(), boost::asio::error::get_ssl_category()) << o.ec.message();
        }
      }
    }
    // No refused handshake got as far as a request.
    const std::string full = "https " + port + " GET /a.txt 200 .", resumed = "https " + port + " GET /a.txt 200 r";
    EXPECT_EQ(log_lines(server->access_log(4)), (std::vector<std::string>{full, resumed, resumed, resumed}));
    EXPECT_EQ(wrong->access_log(), "");
  }
}

TEST_F(Fetcher, FailedHandshakeSendsNoRequest) {
  fault_server_t server({{fault::tls_accept(ca->wrong_name.cert, ca->wrong_name.key), fault::read_request()}});
  auto fetcher = make();
  const auto o = fetch(*fetcher, server.url("https", "localhost") + "/x");
  EXPECT_EQ(o.ec.category(), boost::asio::error::get_ssl_category());
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0], "");
}

TEST_F(Fetcher, ServerNameIsSentForNamesOnly) {
  struct {
    const char* host;
    const char* server_name;
  } rows[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    fault_server_t server({{fault::tls_accept(ca->localhost.cert, ca->localhost.key), fault::read_request(),
                            fault::send(fault::response(200, "ok"))}});
    auto fetcher = make();
    const auto o = fetch(*fetcher, server.url("https", row.host) + "/x");
    EXPECT_FALSE(o.ec) << o.ec.message();
    ASSERT_EQ(server.server_names().size(), 1u);
    EXPECT_EQ(server.server_names()[0], row.server_name);
  }
  // Through a tunnel the name is the target's, not the proxy's.
  auto fetcher = make(url_t(proxy->address()));
  fault_server_t server({{fault::tls_accept(ca->localhost.cert, ca->localhost.key), fault::read_request(),
                          fault::send(fault::response(200, "ok"))}});
  const auto o = fetch(*fetcher, server.url("https", "localhost") + "/x");
  EXPECT_FALSE(o.ec) << o.ec.message();
  ASSERT_EQ(server.server_names().size(), 1u);
  EXPECT_EQ(server.server_names()[0], "localhost");
}

TEST_F(Fetcher, TlsPlainTlsOnOneFetcher) {
  auto fetcher = make(url_t(), ca->ca_dir);
  for (const auto& url : {tls->url("localhost"), plain->url(), tls->url("localhost")}) {
    SCOPED_TRACE(url);
    const auto o = fetch(*fetcher, url + "/a.txt");
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(o.body, small_body);
  }
}

TEST_F(Fetcher, DebugLinesOfATunnelledFetch) {
  auto fetcher = make(url_t(proxy->address()));
  const auto o = fetch(*fetcher, tls->url("localhost") + "/a.txt");
  ASSERT_FALSE(o.ec) << o.ec.message();
  const std::string proxy_port = std::to_string(proxy->port());
  std::vector<std::string> expected = {
      "Debug: Started resolving endpoint 127.0.0.1:" + proxy_port,
      "Debug: Connected to localhost[127.0.0.1:" + proxy_port + "]",
  };
  ASSERT_GE(log_sink->lines.size(), 5u);
  EXPECT_EQ(log_sink->lines[0], expected[0]);
  EXPECT_EQ(log_sink->lines[1], expected[1]);
  EXPECT_EQ(log_sink->lines[2].rfind("Debug: Received a.txt: ", 0), 0u) << log_sink->lines[2];
  EXPECT_EQ(log_sink->lines[3], "Debug: SSL handshake completed");
  EXPECT_EQ(log_sink->lines.back().rfind("Debug: Received a.txt: ", 0), 0u);

  // Above Debug nothing is logged.
  log_sink->lines.clear();
  fw_log_threshold = fw_level_info;
  fetch(*fetcher, tls->url("localhost") + "/a.txt");
  EXPECT_TRUE(log_sink->lines.empty());
}

TEST_F(Fetcher, DebugLinesOfAPlainFetch) {
  auto fetcher = make();
  const auto o = fetch(*fetcher, plain->url() + "/a.txt");
  ASSERT_FALSE(o.ec);
  const std::string port = std::to_string(plain->port());
  ASSERT_GE(log_sink->lines.size(), 3u);
  EXPECT_EQ(log_sink->lines[0], "Debug: Started resolving endpoint 127.0.0.1:" + port);
  EXPECT_EQ(log_sink->lines[1], "Debug: Connected to 127.0.0.1[127.0.0.1:" + port + "]");
  EXPECT_EQ(log_sink->lines[2].rfind("Debug: Received a.txt: ", 0), 0u);
  // A 404 is not logged as received.
  log_sink->lines.clear();
  fetch(*fetcher, plain->url() + "/nothing");
  for (const auto& line : log_sink->lines) EXPECT_EQ(line.find("Received"), std::string::npos) << line;
}

// A CA file that OpenSSL cannot load stops the fetch before it starts: thrown, no callback.
TEST_F(Fetcher, UnloadableCaFileThrowsFromTheStart) {
  const std::string garbage = out_dir + "/garbage.pem";
  write_file(garbage, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  auto fetcher = make(url_t(), garbage);
  outcome_t o;
  try {
    fetcher->download_to_string(url_t(tls->url("localhost") + "/a.txt"), to(o));
    ADD_FAILURE() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("load_verify_file: ", 0), 0u) << e.what();
  }
  run();
  EXPECT_EQ(o.calls, 0);
  // Plain fetches on the same fetcher are unaffected.
  const auto r = fetch(*fetcher, plain->url() + "/a.txt");
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.body, small_body);
  // A redirect to https meets the same failure inside the loop: it ends that fetch only.
  fault_server_t server({{fault::read_request(),
                          fault::send(fault::response(302, "", "Location: " + tls->url("localhost") + "/a\r\n"))}});
  const auto redirected = fetch(*fetcher, server.url() + "/x");
  EXPECT_EQ(redirected.calls, 1);
  EXPECT_EQ(redirected.ec.category(), boost::asio::error::get_ssl_category()) << redirected.ec.message();
  EXPECT_EQ(redirected.status, http::status::unknown);
}

// A context whose build failed keeps nothing: every TLS fetch on it tries again,
// fails the same way while the file is bad and succeeds once it is repaired.
TEST_F(Fetcher, FailedContextBuildIsTriedAgainByEveryFetch) {
  const std::string file = out_dir + "/ca.pem";
  write_file(file, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  const auto context = std::make_shared<tls_context_t>(file);
  std::unique_ptr<fetcher_t> fetchers[] = {make_sharing(context), make_sharing(context)};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    outcome_t o;
    try {
      fetchers[i % 2]->download_to_string(url_t(tls->url("localhost") + "/a.txt"), to(o));
      ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("load_verify_file: ", 0), 0u) << e.what();
    }
    run();
    EXPECT_EQ(o.calls, 0);
  }
  boost::filesystem::copy_file(ca->ca_file, file, boost::filesystem::copy_options::overwrite_existing);
  for (auto& fetcher : fetchers) {
    const auto o = fetch(*fetcher, tls->url("localhost") + "/a.txt");
    EXPECT_FALSE(o.ec) << o.ec.message();
    EXPECT_EQ(o.body, small_body);
  }
}

// Without a CA path the store is located once per context: a distribution
// without a fixed location asks "openssl version -d", here a stand-in that
// names a directory holding the test CA, which the fetches then trust.
TEST_F(Fetcher, LocatedStoreIsProbedForOncePerContext) {
  boost::filesystem::create_directories(out_dir + "/ssl");
  boost::filesystem::create_directory_symlink(ca->ca_dir, out_dir + "/ssl/certs");
  fake_commands_t commands;
  commands.add_printing("openssl", "OPENSSLDIR: \"" + out_dir + "/ssl\"\n");
  fw_linux_distrib_value = mv::DI_UNKNOWN;
  fw_linux_distrib_known = true;

  const auto context = std::make_shared<tls_context_t>("");
  std::unique_ptr<fetcher_t> fetchers[] = {make_sharing(context), make_sharing(context), make(url_t(), "")};
  for (auto& fetcher : fetchers) {
    for (int i = 0; i < 2; ++i) {
      const auto o = fetch(*fetcher, tls->url("localhost") + "/a.txt");
      EXPECT_FALSE(o.ec) << o.ec.message();
    }
  }
  // Once for the shared context, once for the third fetcher's own.
  EXPECT_EQ(commands.calls("openssl"), 2);
  fw_linux_distrib_known = false;
}

TEST_F(Fetcher, WithoutCaPathTheSystemStoreDecides) {
  // The test CA is in no system store, so its server is not trusted.
  auto fetcher = make(url_t(), "");
  const auto o = fetch(*fetcher, tls->url("localhost") + "/a.txt");
  EXPECT_EQ(o.ec.category(), boost::asio::error::get_ssl_category()) << o.ec.message();
  EXPECT_FALSE(log_sink->has("Error: Cannot load certificates. Wrong file type"));
}

}  // namespace
