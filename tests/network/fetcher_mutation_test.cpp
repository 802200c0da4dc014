// The fetcher's response handling against mutated responses from the fault
// server: broken status lines, header blocks and chunk sizes, and connections
// closed early, for a fixed number of rounds from a fixed seed. Every round must
// end its fetch exactly once, within the time-out, with an error wherever the
// response is certainly broken, and leave the fetcher fit for the next fetch.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "framework/log.hpp"
#include "network/fetcher.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/process.hpp"

namespace {

using boost::system::error_code;
using mr::network::fetcher_t;
using mr::network::url_t;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr int rounds = 240;
// Every stall_every-th round leaves the connection open after its bytes, so that
// only the time-out can end a fetch still waiting for more.
constexpr int stall_every = 40;
constexpr auto timeout = 1s;

// One mutated response and what it allows the fetcher to conclude.
struct mutant_t {
  std::string kind;
  std::string wire;         // the bytes sent after the request has been read
  bool must_fail = false;   // certainly malformed or incomplete
  bool body_intact = true;  // a 200 that succeeds must deliver `body`
  std::string body;
};

class mutator_t {
 public:
  explicit mutator_t(std::uint32_t seed) : random_(seed) {}

  mutant_t next() {
    mutant_t m;
    m.body = bytes(below(300));
    const unsigned framing = below(3);  // 0 Content-Length, 1 chunked, 2 until close
    std::string headers;
    if (framing == 0) headers = "Content-Length: " + std::to_string(m.body.size()) + "\r\n";
    if (framing == 1) headers = "Transfer-Encoding: chunked\r\n";
    std::string status = "HTTP/1.1 200 OK\r\n";
    std::string body = framing == 1 ? chunked(m.body) : m.body;

    switch (below(5)) {
      case 0: {  // status line
        m.kind = "status line";
        m.body_intact = false;
        switch (below(5)) {
          case 0:
            status = printable(1 + below(40)) + "\r\n";
            m.must_fail = true;
            break;
          case 1:
            status = "HTTP/1.1 " + std::to_string(1000 + below(9000)) + " Odd\r\n";
            m.must_fail = true;
            break;
          case 2:
            status = "HTTP/1.1 " + std::to_string(100 + below(900)) + " " + printable(below(20)) + "\r\n";
            break;
          case 3:
            status = "HTTP/" + std::to_string(below(10)) + "." + std::to_string(below(10)) + " 200 OK\r\n";
            break;
          default:
            status = "HTP/1.1 200 OK\r\n";
            m.must_fail = true;
            break;
        }
        break;
      }
      case 1: {  // header block
        m.kind = "header block";
        m.body_intact = false;
        switch (below(5)) {
          case 0:
            headers += printable(1 + below(30)) + "\r\n";  // may lack its colon
            break;
          case 1:
            headers += "X-Long: " + std::string(9000 + below(4000), 'v') + "\r\n";  // beyond any header limit
            m.must_fail = true;
            break;
          case 2:
            headers += "Content-Length: " + printable(1 + below(8)) + "\r\n";
            break;
          case 3:
            // A second, different length, or one beside chunked, or one longer than what comes.
            headers += "Content-Length: 1" + std::to_string(m.body.size()) + "\r\n";
            m.must_fail = true;
            break;
          default:
            headers += std::string("Bad Name: x\r\n");
            m.must_fail = true;
            break;
        }
        break;
      }
      case 2: {  // chunk sizes
        m.kind = "chunk size";
        m.body_intact = false;
        headers = "Transfer-Encoding: chunked\r\n";
        const std::string sizes[] = {"zz", "-5", "ffffffffffffffffffff", "", "1;" + printable(3) + "\r\nx"};
        body = "5\r\nhello\r\n" + sizes[below(5)] + "\r\n" + "g" + bytes(below(20)) + "\r\n0\r\n\r\n";
        m.must_fail = true;
        break;
      }
      case 3: {  // early close inside the header
        m.kind = "close in header";
        const std::string whole = status + headers + "\r\n";
        status = whole.substr(0, below(static_cast<unsigned>(whole.size())));
        headers.clear();
        body.clear();
        m.wire = status;
        m.must_fail = true;
        m.body_intact = false;
        return m;
      }
      default: {  // early close inside the body
        m.kind = "close in body";
        if (framing == 2 || body.empty()) {
          m.body_intact = framing != 2;
          break;  // a body that runs until the close cannot be cut short
        }
        body = body.substr(0, below(static_cast<unsigned>(body.size())));
        m.must_fail = true;
        m.body_intact = false;
        break;
      }
    }
    m.wire = status + headers + "\r\n" + body;
    return m;
  }

 private:
  unsigned below(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(random_() % n); }
  std::string bytes(unsigned n) {
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += static_cast<char>(random_() & 0xff);
    return s;
  }
  std::string printable(unsigned n) {
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += static_cast<char>(' ' + random_() % 95);
    return s;
  }
  std::string chunked(const std::string& body) {
    std::ostringstream out;
    for (std::size_t at = 0; at < body.size(); at += 64) {
      const std::string part = body.substr(at, 64);
      out << std::hex << part.size() << "\r\n" << part << "\r\n";
    }
    out << "0\r\n\r\n";
    return out.str();
  }

  std::mt19937 random_;
};

struct outcome_t {
  int calls = 0;
  error_code ec;
  http::status status = http::status::unknown;
  std::string body;
};

TEST(FetcherMutation, MutatedResponsesEndEachFetchOnceWithinTheTimeOut) {
  fw_log_threshold = fw_level_error + 1;  // the fetcher's Debug and Error lines are not under test here
  const std::string dir = make_temp_dir("stillwick-mutation-");
  boost::asio::io_context ioc;
  fetcher_t fetcher(ioc.get_executor(), "", url_t(), timeout);
  fault_server_t good({{fault::read_request(), fault::send(fault::response(200, "fine")), fault::close()}});
  mutator_t mutator(20261217);
  int failed = 0;

  auto run = [&ioc] {
    ioc.restart();
    ioc.run_for(timeout + 20s);  // a bound for a broken fetcher, not a measurement
    return ioc.stopped();
  };

  for (int round = 0; round < rounds; ++round) {
    const mutant_t m = mutator.next();
    SCOPED_TRACE("round " + std::to_string(round) + ": " + m.kind);
    const bool stall = round % stall_every == stall_every - 1;
    fault_server_t server({{fault::read_request(), fault::send(m.wire), stall ? fault::stall() : fault::close()}});

    outcome_t o;
    const bool to_file = round % 2 == 1;
    const std::string path = dir + "/f" + std::to_string(round);
    if (to_file) {
      fetcher.download_to_file(url_t(server.url() + "/f"), path, [&o](error_code ec, http::status status) {
        ++o.calls;
        o.ec = ec;
        o.status = status;
      });
    } else {
      fetcher.download_to_string(url_t(server.url() + "/f"),
                                 [&o](error_code ec, std::string body, http::status status) {
                                   ++o.calls;
                                   o.ec = ec;
                                   o.body = std::move(body);
                                   o.status = status;
                                 });
    }
    ASSERT_TRUE(run()) << "fetch still running past its time-out";
    ASSERT_EQ(o.calls, 1);
    if (m.must_fail) {
      EXPECT_TRUE(o.ec) << "a broken response was accepted with status " << static_cast<int>(o.status);
    }
    if (!o.ec && m.body_intact && o.status == http::status::ok) {
      std::ifstream in(path, std::ios::binary);
      const std::string got = to_file ? std::string(std::istreambuf_iterator<char>(in), {}) : o.body;
      EXPECT_EQ(got, m.body);
    }
    if (o.ec) ++failed;

    // The same fetcher serves the next fetch as if nothing had happened.
    outcome_t after;
    fetcher.download_to_string(url_t(good.url() + "/next"), [&after](error_code ec, std::string body, http::status) {
      ++after.calls;
      after.ec = ec;
      after.body = std::move(body);
    });
    ASSERT_TRUE(run());
    ASSERT_EQ(after.calls, 1);
    EXPECT_FALSE(after.ec) << after.ec.message();
    EXPECT_EQ(after.body, "fine");
  }
  // The mutations are not all harmless: most rounds must have been refused.
  EXPECT_GT(failed, rounds / 2);
  boost::system::error_code ec;
  boost::filesystem::remove_all(dir, ec);
}

}  // namespace
