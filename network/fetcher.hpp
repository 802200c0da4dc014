// The asynchronous HTTP/1.1 client of one download task: one GET at a time into a
// file or into memory, plain or TLS, direct, through a proxy or a CONNECT tunnel.
// Owned by its task through a unique_ptr; every step runs on the executor's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/callback_wrapper.hpp"
#include "network/interim_replies.hpp"
#include "network/read_progress.hpp"
#include "network/tls_context.hpp"
#include "network/url.hpp"

namespace mr::network {

// Product and version sent in every User-Agent, ahead of the system identification.
inline constexpr const char* user_agent_product = "MurvaneStillwick-";
inline constexpr const char* user_agent_version = "1.0.1.2405151207";

// Counts every byte read from the socket. It sits under TLS, so the read
// time-out sees a reply's bytes arrive whatever the size of its TLS records.
class read_counter_t {
 public:
  std::uint64_t received() const noexcept { return received_; }

 private:
  friend class boost::beast::rate_policy_access;
  static constexpr std::size_t all = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return all; }
  std::size_t available_write_bytes() const noexcept { return all; }
  void transfer_read_bytes(std::size_t n) noexcept { received_ += n; }
  void transfer_write_bytes(std::size_t) const noexcept {}
  void on_timer() const noexcept {}

  std::uint64_t received_ = 0;
};

// A flat buffer that counts every byte committed into it. Beast takes each whole
// header field out of the buffer as soon as it has parsed it, yet reports what it
// took only once the header is complete: what went in counts a header as it arrives,
// and a ceiling on it bounds the header whatever Beast has taken.
class read_buffer_t : public boost::beast::flat_buffer {
 public:
  using boost::beast::flat_buffer::flat_buffer;
  static constexpr std::uint64_t no_ceiling = std::numeric_limits<std::uint64_t>::max();

  // Beast's reads are templated on the buffer's own type, so they call these.
  // Beast asks for room only once its parser has taken all it can of what the buffer
  // holds, before each socket read: the room observer runs first, then room is
  // refused once committed() has reached the ceiling: std::length_error, which
  // Beast's reads report as http::error::buffer_overflow.
  mutable_buffers_type prepare(std::size_t n) {
    if (on_room_) on_room_();
    if (committed_ >= ceiling_) throw std::length_error("read buffer ceiling reached");
    return boost::beast::flat_buffer::prepare(n);
  }
  void commit(std::size_t n) noexcept {
    const std::size_t before = size();
    boost::beast::flat_buffer::commit(n);
    committed_ += size() - before;
  }
  // The bytes committed since construction, whatever has been consumed since.
  std::uint64_t committed() const noexcept { return committed_; }
  // Refuses room from the moment committed() reaches ceiling; no_ceiling lifts it.
  void set_ceiling(std::uint64_t ceiling) noexcept { ceiling_ = ceiling; }
  bool at_ceiling() const noexcept { return committed_ >= ceiling_; }
  // Runs each time a read asks for room, on the reading thread.
  void on_room(std::function<void()> observer) { on_room_ = std::move(observer); }

 private:
  std::uint64_t committed_ = 0;
  std::uint64_t ceiling_ = no_ceiling;
  std::function<void()> on_room_;
};

// A body limit that never ends a fetch.
inline constexpr std::uint64_t no_body_limit = std::numeric_limits<std::uint64_t>::max();
// Largest piece of a response read at once; the read buffer keeps this capacity.
inline constexpr std::size_t read_piece_size = 64 * 1024;
// The most the read buffer holds: a chunk-size line or trailer block that does not
// fit fails its fetch with http::error::buffer_overflow instead of growing it.
inline constexpr std::size_t read_buffer_limit = read_piece_size + reply_header_limit;

class fetcher_t : public util::callback_wrapper_t {
 public:
  enum connection_mode_t : std::int32_t { none = 0, http = 1, https = 2, http_via_proxy = 3, https_via_tunnel = 4 };
  enum phase_t : std::int32_t { connecting = 0, request_sent = 1, reading_response = 2, cancelled = 3, idle = 4 };

  using file_callback_t = std::function<void(boost::system::error_code, boost::beast::http::status)>;
  using string_callback_t = std::function<void(boost::system::error_code, std::string, boost::beast::http::status)>;

  // A proxy without host or port is ignored. timeout bounds each connect, TLS
  // handshake and request write; a reply is bounded as read_progress_t judges it.
  // TLS fetches use tls, shared with other fetchers; without one the fetcher
  // makes its own from cert_path on its first TLS fetch and keeps it.
  fetcher_t(const boost::asio::any_io_executor& executor, std::string cert_path, const url_t& proxy,
            const std::chrono::steady_clock::duration& timeout, std::shared_ptr<tls_context_t> tls = nullptr);
  ~fetcher_t();
  fetcher_t(const fetcher_t&) = delete;
  fetcher_t& operator=(const fetcher_t&) = delete;

  // Fetches url into the file name of the directory dir_fd, which must stay open
  // until the callback (an empty regular file with one link, 0644; see
  // fw_open_for_writing_at). The callback runs once; an unopenable file reports
  // before this returns. A 2xx body longer than body_limit fails with
  // http::error::body_limit before more than body_limit bytes are written; other
  // replies are judged by status. Throws for TLS set-up failures and when the
  // proxy cannot be resolved.
  void download_to_file(url_t url, int dir_fd, std::string_view name, file_callback_t callback,
                        std::uint64_t body_limit = no_body_limit);
  // The same for a path, relative to the current directory.
  void download_to_file(url_t url, std::string_view path, file_callback_t callback,
                        std::uint64_t body_limit = no_body_limit);
  // Fetches url into memory; the body reaches the callback. body_limit as above.
  // Both forms skip interim (1xx) replies; a 101 fails with EC_PROTOCOL_VIOLATION.
  void download_to_string(url_t url, string_callback_t callback, std::uint64_t body_limit = no_body_limit);
  // Ends the running fetch with operation_aborted; nothing happens when idle.
  void cancel();
  // An extra header for every later GET; the first value given for a name wins.
  void add_header(const std::string& name, const std::string& value);

 private:
  using file_parser_t =
      boost::beast::http::response_parser<boost::beast::http::basic_file_body<boost::beast::file_posix>>;
  using string_parser_t = boost::beast::http::response_parser<boost::beast::http::string_body>;
  using tunnel_parser_t = boost::beast::http::response_parser<boost::beast::http::empty_body>;
  using stream_t = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, read_counter_t>;
  using ssl_stream_t = boost::asio::ssl::stream<stream_t&>;

  void start();
  bool open_file(boost::system::error_code& ec);
  void setup_tls();
  void resolve();
  void on_resolve(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results);
  void connect(const boost::asio::ip::tcp::resolver::results_type& results);
  void on_connect(const boost::system::error_code& ec);
  void make_request(const char* method);
  void on_tunnel_written(const boost::system::error_code& ec, std::size_t n);
  void read_tunnel_reply();
  // Reads a reply to CONNECT into a fresh parser with this header limit.
  void read_tunnel_header(std::uint32_t header_limit);
  void on_tunnel_reply(const boost::system::error_code& ec, std::size_t n);
  void on_handshake(const boost::system::error_code& ec);
  void send_tls_request();
  void on_request_written(const boost::system::error_code& ec, std::size_t n);
  void read_response();
  void on_read(const boost::system::error_code& ec, std::size_t n);
  // The error a read ends with: room refused at the header ceiling is the header limit.
  boost::system::error_code read_error(const boost::system::error_code& ec) const;
  // Whether the headers of the replies to the current request, just completed, together pass the header limit.
  bool header_over_limit() const;
  // Reads the reply that follows an interim one into a fresh parser.
  void read_after_interim_reply();
  // The bytes of the message read so far: header bytes, then body bytes.
  std::uint64_t message_bytes();
  // Notes the message read so far with message_end().
  void note_message();
  // The socket's count at the end of what the reading layer has taken: over TLS, the
  // bytes still waiting in front of the TLS layer belong to records after the message.
  std::uint64_t message_end();
  // The TLS layer of the current connection once it has begun to read; null before
  // and on a connection without TLS.
  SSL* reading_tls();
  // The status class of the active parser's reply.
  boost::beast::http::status_class reply_class();
  bool is_redirect();
  bool is_success();
  void follow_redirect();
  void finish();
  void fail(boost::system::error_code ec);
  void reset();
  void close_connection();
  void start_timer();
  static void on_timer(const boost::system::error_code& ec);
  void start_read_timer();
  void stop_read_timer();
  void arm_read_timer(std::uint64_t generation);
  void on_read_timer(const boost::system::error_code& ec, std::uint64_t generation);
  void log_received(std::size_t n);

  // Calls f with the active parser.
  template <class F>
  decltype(auto) with_parser(F&& f);

  boost::asio::ip::tcp::resolver resolver;
  std::shared_ptr<stream_t> stream;
  std::shared_ptr<tls_context_t> tls_context;
  std::optional<ssl_stream_t> ssl_stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
  connection_mode_t mode = none;
  phase_t phase = idle;
  boost::asio::steady_timer timer;
  read_buffer_t buffer;
  std::map<std::string, std::string> headers;
  std::vector<char> tunnel_reply;
  url_t url;
  url_t proxy;
  std::string cert_path;
  std::optional<std::pair<file_callback_t, file_parser_t>> file_download;
  std::optional<std::pair<string_callback_t, string_parser_t>> string_download;
  std::uint16_t redirects = 0;
  std::chrono::steady_clock::duration timeout;

  // Bounds a reply's progress; a silent or trickling peer fails only its own fetch.
  boost::asio::steady_timer read_timer;
  std::uint64_t read_generation = 0;
  bool read_timed_out = false;
  read_progress_t read_progress;
  interim_replies_t interim_replies;
  // Header bytes of the replies to the current request read so far, and whether the
  // active parser's header is still to come.
  std::uint64_t header_bytes = 0;
  bool header_pending = true;
  // The socket's count when the TLS layer of the current connection began to read;
  // empty while the connection reads without TLS.
  std::optional<std::uint64_t> tls_start;
  // The buffer's committed bytes less those it held when the replies to the current
  // request began: every byte committed since, consumed or not, is theirs.
  std::uint64_t reply_start = 0;
  // The largest 2xx body the current fetch accepts.
  std::uint64_t body_limit = no_body_limit;
  // Where a file download writes, kept to start each redirect hop on an empty file.
  int file_dir_fd = -1;
  std::string file_name;
  // The endpoints of the current URL, reconnected to when a redirect names it again.
  boost::asio::ip::tcp::resolver::results_type endpoints;
  // Engaged while a reply to CONNECT is read.
  std::optional<tunnel_parser_t> tunnel_parser;
};

}  // namespace mr::network
