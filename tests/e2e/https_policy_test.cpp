// The HTTPS policy end to end: server URLs without a port, so the index and the
// files go to the well-known port of whichever scheme the policy picks. One nginx
// serves the same root with TLS on 443 and plain on 80 of a loopback address of
// its own, and its access log tells which server answered each request.
#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.hpp"
#include "tests/support/test_ca.hpp"

namespace fs = boost::filesystem;

namespace {

// Not 127.0.0.1: ports 80 and 443 there may belong to something else.
const std::string host = "127.0.0.2";

// "<scheme> <port> GET /z/<name> 200", the access log's line for a request that
// the server of that scheme answered.
std::string served_line(const std::string& scheme, const std::string& name) {
  return scheme + (scheme == "https" ? " 443" : " 80") + " GET /z/" + name + " 200";
}

class HttpsPolicy : public e2e_test_t {};

TEST_F(HttpsPolicy, IndexAndFilesTakeTheSchemeAndPortThePolicyGives) {
  const test_ca_t& ca = shared_test_ca();
  nginx_listen_t listen;
  listen.address = host;
  listen.port = 443;
  listen.plain_port = 80;
  listen.access_log = true;
  std::unique_ptr<nginx_t> server;
  try {
    server = std::make_unique<nginx_t>(nginx_options_t{www, ca.localhost.cert, ca.localhost.key, ""}, listen);
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find("Address already in use") != std::string::npos)
      GTEST_SKIP() << "a port of " << host << " is taken: " << e.what();
    FAIL() << e.what();
  }

  const std::vector<zone_file_t> files = {
      {"plain.txt", "a plain file\n", false},
      {"notes.dat", std::string(3000, 'n'), false},
      {"packed.bin", std::string(20000, 'p') + "end", true},
  };
  const std::string index = publish_zone(www + "/z", files);
  const std::string zsl = zsl_file("z.zsl", {"http://" + host + "/z"});

  struct row_t {
    std::vector<std::string> policy;  // the option as given; none for the default
    std::string index_scheme;
    std::string file_scheme;
  };
  const std::vector<row_t> rows = {
      {{}, "https", "http"},
      {{"--use-https", "Always"}, "https", "https"},
      {{"--use-https", "Never"}, "http", "http"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.policy.empty() ? "default" : row.policy.back());
    fs::remove_all(mirror);
    const std::size_t log_before = server->access_log().size();
    std::vector<std::string> args = {"--zsl", zsl, "--cert-path", ca.ca_file, "-d"};
    args.insert(args.end(), row.policy.begin(), row.policy.end());
    const auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(count_lines(r.err, "Info: Zone custom: Started download LST from " + row.index_scheme + "://" + host +
                                     "/z/version2.lst.lzma"),
              1u)
        << r.err;
    EXPECT_EQ(r.err.find("Warning:"), std::string::npos) << r.err;
    std::vector<std::string> expected_requests = {served_line(row.index_scheme, "version2.lst.lzma")};
    for (const auto& file : files) {
      const std::string transfer = file.name + (file.packed ? ".lzma" : "");
      EXPECT_TRUE(has_line(r.err, "Debug: Zone custom: Started download of " + transfer + " from " + row.file_scheme +
                                      "://" + host + "/z/" + transfer))
          << transfer << "\n"
          << r.err;
      expected_requests.push_back(served_line(row.file_scheme, transfer));
    }
    EXPECT_EQ(tree_of(mirror), expected_tree(files, index));

    // Exactly these requests, each answered by the server of its scheme.
    auto requests = lines_of(server->access_log().substr(log_before));
    std::sort(requests.begin(), requests.end());
    std::sort(expected_requests.begin(), expected_requests.end());
    EXPECT_EQ(requests, expected_requests);
  }
}

}  // namespace
