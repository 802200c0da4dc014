#include "network/fetcher.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cerrno>
#include <exception>
#include <limits>
#include <sstream>
#include <system_error>

#include "framework/error.hpp"
#include "framework/log.hpp"
#include "framework/zone_dir.hpp"
#include "network/os_info.hpp"

namespace mr::network {

namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

namespace {

bool debug_enabled() { return fw_log_threshold <= fw_level_debug; }

bool is_address_literal(const std::string& host) {
  error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whether a reference begins with a scheme: a letter, then letters, digits, "+",
// "-" or ".", up to a ":" (so a "://" later in a path or query does not count).
bool has_scheme(const std::string& reference) {
  const auto colon = reference.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(reference[0]))) return false;
  return std::all_of(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Where a "Location" value points, seen from the URL that answered with it; empty
// when it names no http or https resource that this fetcher can follow.
std::optional<url_t> redirect_target(const std::string& location, const url_t& current) {
  if (location.empty()) return std::nullopt;
  if (has_scheme(location)) {
    // Only "scheme://host..." names a host to go to ("mailto:x", "http:x" do not).
    if (location.find("://") != location.find(':')) return std::nullopt;
    url_t target(location);
    const std::string scheme = lower(target.scheme());
    if ((scheme != "http" && scheme != "https") || target.host().empty()) return std::nullopt;
    target.set_scheme(scheme);
    return target;
  }
  if (location.compare(0, 2, "//") == 0) {
    url_t target(current.scheme() + ":" + location);
    if (target.host().empty()) return std::nullopt;
    return target;
  }
  url_t target = current;
  if (location.front() == '/') {
    target.set_path(location.substr(1));
  } else if (location.front() == '?') {
    target.set_path(current.path().substr(0, current.path().find('?')) + location);
  } else {
    const std::string path = current.path().substr(0, current.path().find('?'));
    const auto slash = path.rfind('/');
    target.set_path((slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + location);
  }
  return target;
}

// Puts a new parser with the callback into a download slot.
template <class Callback, class Parser>
void engage(std::optional<std::pair<Callback, Parser>>& slot, Callback callback, std::uint64_t body_limit) {
  slot.reset();
  slot.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(callback)), std::forward_as_tuple());
  // The caller's limit replaces Beast's default of 8 MiB; Beast checks it before a
  // body byte reaches the body, so a longer body never lands in a file or string.
  slot->second.header_limit(reply_header_limit);
  slot->second.body_limit(body_limit);
}

// Body bytes the parser has handed to the body so far.
std::uint64_t body_size(const std::string& body) { return body.size(); }
std::uint64_t body_size(http::basic_file_body<boost::beast::file_posix>::value_type& body) {
  error_code ec;
  const std::uint64_t written = body.file().is_open() ? body.file().pos(ec) : 0;
  return ec ? 0 : written;
}

// Whether a location names its target in visible ASCII only: anything else
// (controls, blanks, DEL, bytes above 0x7e) could change the request line.
bool is_visible_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

fetcher_t::fetcher_t(const boost::asio::any_io_executor& executor, std::string cert_path, const url_t& proxy,
                     const std::chrono::steady_clock::duration& timeout, std::shared_ptr<tls_context_t> tls)
    : resolver(executor),
      stream(std::make_shared<stream_t>(executor)),
      tls_context(std::move(tls)),
      timer(executor),
      buffer(read_buffer_limit),
      proxy(proxy),
      cert_path(std::move(cert_path)),
      timeout(timeout),
      read_timer(executor) {
  request.version(11);
  // Beast reads as much as the buffer has room for: without this, 512 bytes a read.
  buffer.reserve(read_piece_size);
  // Beast's read runs on while a header is open, so its handler cannot see the header
  // grow: the buffer tells before each socket read, when the parser has taken all it
  // can and every byte in the buffer is a header byte, so that a TLS record still on
  // its way is credited to header bytes as to a body. Noted at the commit instead, the
  // framing or body that came with a header's end would count until it is parsed.
  buffer.on_room([this] {
    if (header_pending) note_message();
  });
}

fetcher_t::~fetcher_t() = default;

template <class F>
decltype(auto) fetcher_t::with_parser(F&& f) {
  if (file_download) return f(file_download->second);
  return f(string_download->second);
}

void fetcher_t::download_to_file(url_t target, std::string_view path, file_callback_t callback, std::uint64_t limit) {
  download_to_file(std::move(target), AT_FDCWD, path, std::move(callback), limit);
}

void fetcher_t::download_to_file(url_t target, int dir_fd, std::string_view name, file_callback_t callback,
                                 std::uint64_t limit) {
  body_limit = limit;
  engage(file_download, std::move(callback), body_limit);
  file_dir_fd = dir_fd;
  file_name.assign(name.data(), name.size());
  // A fetch starts clean: nothing left over from an earlier response or cancel.
  phase = idle;
  buffer.clear();
  error_code ec;
  if (!open_file(ec)) return fail(ec);
  url = std::move(target);
  start();
}

void fetcher_t::download_to_string(url_t target, string_callback_t callback, std::uint64_t limit) {
  body_limit = limit;
  engage(string_download, std::move(callback), body_limit);
  phase = idle;
  buffer.clear();
  url = std::move(target);
  start();
}

bool fetcher_t::open_file(error_code& ec) {
  // Opened here rather than by Beast: the zone directory may be writable by other
  // accounts, and whatever they put under the transfer name (a link, a FIFO, a
  // second name of another file) must neither take the body elsewhere nor block.
  const int fd = fw_open_for_writing_at(file_dir_fd, file_name, ec);
  if (fd < 0) return false;
  boost::beast::file_posix file;
  file.native_handle(fd);
  file_download->second.get().body().reset(std::move(file), ec);
  return !ec;
}

void fetcher_t::start() {
  try {
    setup_tls();
    resolve();
  } catch (...) {
    // No callback for a fetch that never started; leave the fetcher idle.
    reset();
    throw;
  }
}

void fetcher_t::cancel() {
  phase = cancelled;
  close_connection();
  resolver.cancel();
  timer.cancel();
  stop_read_timer();
}

void fetcher_t::add_header(const std::string& name, const std::string& value) { headers.emplace(name, value); }

void fetcher_t::setup_tls() {
  tls_start.reset();
  const bool proxied = !proxy.host().empty() && proxy.port() != 0;
  if (url.scheme() == "http") {
    mode = proxied ? http_via_proxy : http;
    return;
  }
  mode = proxied ? https_via_tunnel : https;
  ssl_stream.reset();
  if (!tls_context) tls_context = std::make_shared<tls_context_t>(cert_path);
  ssl_stream.emplace(*stream, tls_context->context());
  // The certificate must name the host we asked for, not merely chain to a trusted CA.
  ssl_stream->set_verify_callback(ssl::host_name_verification(url.host()));
  // Many servers pick their certificate by SNI. Address literals are not allowed
  // there, and a name OpenSSL refuses (empty, over 255 bytes) is not sent: such a
  // host fails its resolution or the host check, in the callback like any other.
  const std::string& host = url.host();
  if (!host.empty() && host.size() <= TLSEXT_MAXLEN_host_name && !is_address_literal(host) &&
      !SSL_set_tlsext_host_name(ssl_stream->native_handle(), host.c_str())) {
    throw boost::system::system_error(
        error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()), "set_server_name");
  }
  // In a tunnel too the session belongs to the target, never to the proxy.
  tls_context->prepare(ssl_stream->native_handle(), url);
}

void fetcher_t::resolve() {
  std::string host, service;
  switch (mode) {
    case http:
    case https:
      host = url.host();
      service = url.port() != 0 ? std::to_string(url.port()) : (mode == http ? "80" : "443");
      break;
    case http_via_proxy:
    case https_via_tunnel:
      host = proxy.host();
      service = std::to_string(proxy.port());
      break;
    case none:
      return;
  }
  auto start_resolving = [&] {
    if (debug_enabled()) fw_log(fw_level_debug, "Started resolving endpoint " + host + ":" + service);
    // Wrapped: the resolver's thread may complete after this fetcher is gone.
    resolver.async_resolve(
        host, service, boost::asio::ip::resolver_base::flags(),
        wrap([this](const error_code& ec, const tcp::resolver::results_type& results) { on_resolve(ec, results); }));
  };
  if (mode == http || mode == https) return start_resolving();
  try {
    start_resolving();
  } catch (...) {
    const auto cause = std::current_exception();
    throw fw_exception_t(fw_system_error_code_ptr(cause), "Cannot resolve proxy address " + proxy.host() + ":" +
                                                              std::to_string(proxy.port()) + ": " +
                                                              fw_exception_ptr_text(cause));
  }
}

void fetcher_t::on_resolve(const error_code& ec, const tcp::resolver::results_type& results) {
  if (ec || phase == cancelled) return fail(ec);
  endpoints = results;
  connect(results);
}

void fetcher_t::connect(const tcp::resolver::results_type& results) {
  phase = connecting;
  // Every resolved address in turn: a name may resolve to ::1 and 127.0.0.1 while
  // the server listens on only one of them.
  stream->async_connect(results, [this](const error_code& ec, const tcp::endpoint&) { on_connect(ec); });
  start_timer();
}

void fetcher_t::on_connect(const error_code& ec) {
  if (ec || phase == cancelled) return fail(ec);
  if (debug_enabled()) {
    std::ostringstream peer;
    peer << stream->socket().remote_endpoint();
    fw_log(fw_level_debug, "Connected to " + url.host() + "[" + peer.str() + "]");
  }
  start_timer();
  switch (mode) {
    case http:
    case http_via_proxy:
      make_request("GET");
      http::async_write(*stream, request, [this](const error_code& e, std::size_t n) { on_request_written(e, n); });
      break;
    case https:
      tls_start = stream->rate_policy().received();
      ssl_stream->async_handshake(ssl::stream_base::client, [this](const error_code& e) { on_handshake(e); });
      break;
    case https_via_tunnel:
      make_request("CONNECT");
      http::async_write(*stream, request, [this](const error_code& e, std::size_t n) { on_tunnel_written(e, n); });
      break;
    case none:
      break;
  }
}

void fetcher_t::make_request(const char* method) {
  const bool connect_method = std::string(method) == "CONNECT";
  request = {};
  request.version(11);
  std::string host_value = url.host();
  if (url.port() != 0) {
    host_value += ":" + std::to_string(url.port());
  } else if (connect_method) {
    host_value += ":443";
  }
  if (!connect_method) {
    request.set(http::field::user_agent, std::string(user_agent_product) + user_agent_version + " " + os_string());
    for (const auto& [name, value] : headers) request.set(name, value);
    request.set("Version", "1.1");
    request.set(http::field::connection, "close");
    request.set(http::field::accept, "*/*");
  }
  request.set(http::field::host, host_value);
  if (mode == http || mode == https) {
    request.target("/" + url.path());
  } else {
    request.target(connect_method ? host_value : url.to_string());
  }
  request.method(connect_method ? http::verb::connect : http::verb::get);
}

void fetcher_t::on_tunnel_written(const error_code& ec, std::size_t) {
  if (ec || phase == cancelled) return fail(ec);
  timer.cancel();
  read_tunnel_reply();
}

void fetcher_t::read_tunnel_reply() {
  tunnel_reply.clear();
  start_read_timer();
  read_tunnel_header(reply_header_limit);
}

void fetcher_t::read_tunnel_header(std::uint32_t header_limit) {
  tunnel_parser.emplace();
  // A reply to CONNECT has no body: the tunnel starts right after its header.
  tunnel_parser->skip(true);
  tunnel_parser->header_limit(header_limit);
  http::async_read_header(*stream, buffer, *tunnel_parser,
                          [this](const error_code& ec, std::size_t n) { on_tunnel_reply(ec, n); });
}

void fetcher_t::on_tunnel_reply(const error_code& ec, std::size_t n) {
  if (read_timed_out) return fail(mv::EC_NETWORK_TIMEDOUT);
  if (ec || phase == cancelled) return fail(read_error(ec));
  if (header_over_limit()) return fail(http::error::header_limit);
  const unsigned status = tunnel_parser->get().result_int();
  switch (interim_replies.on_header(status, n)) {
    case interim_replies_t::violation:
      return fail(mv::EC_PROTOCOL_VIOLATION);
    case interim_replies_t::skip:
      // The proxy's answer follows, perhaps already in the buffer; the read timer runs on.
      return read_tunnel_header(interim_replies.remaining());
    case interim_replies_t::answer:
      break;
  }
  stop_read_timer();
  tunnel_parser.reset();
  const auto reply = boost::beast::buffers_to_string(buffer.data());
  tunnel_reply.assign(reply.begin(), reply.end());
  buffer.consume(buffer.size());
  // Refused tunnels fail here with a clear code rather than as a TLS error later.
  if (status == 407) return fail(mv::EC_PROXY_AUTH_ERROR);
  if (status / 100 != 2) return fail(mv::EC_NETWORK_ERROR);
  log_received(n);
  tls_start = stream->rate_policy().received();
  ssl_stream->async_handshake(ssl::stream_base::client, [this](const error_code& e) { on_handshake(e); });
  start_timer();
}

void fetcher_t::on_handshake(const error_code& ec) {
  if (ec || phase == cancelled) return fail(ec);
  if (debug_enabled()) fw_log(fw_level_debug, "SSL handshake completed");
  timer.cancel();
  // In a resumed TLS 1.2 handshake our Finished is the last flight, and the server,
  // with nothing to send, acknowledges it late (40 ms on Linux): Nagle would hold
  // the GET right behind it back until then, on every resumed connection. Only
  // timing is at stake, so a failure to set the option is ignored.
  error_code ignored;
  stream->socket().set_option(tcp::no_delay(true), ignored);
  send_tls_request();
}

void fetcher_t::send_tls_request() {
  start_timer();
  make_request("GET");
  http::async_write(*ssl_stream, request, [this](const error_code& e, std::size_t n) { on_request_written(e, n); });
}

void fetcher_t::on_request_written(const error_code& ec, std::size_t) {
  if (ec || phase == cancelled) return fail(ec);
  phase = request_sent;
  timer.cancel();
  // One read timer for the whole reply: pieces that arrive do not re-arm it, progress does.
  start_read_timer();
  read_response();
}

void fetcher_t::read_response() {
  auto handler = [this](const error_code& ec, std::size_t n) { on_read(ec, n); };
  with_parser([&](auto& parser) {
    if (mode == http || mode == http_via_proxy) {
      http::async_read_some(*stream, buffer, parser, std::move(handler));
    } else {
      http::async_read_some(*ssl_stream, buffer, parser, std::move(handler));
    }
  });
}

void fetcher_t::on_read(const error_code& ec, std::size_t n) {
  if (read_timed_out) return fail(mv::EC_NETWORK_TIMEDOUT);
  if (phase == cancelled) return fail(ec);
  const bool header_done = with_parser([](auto& parser) { return parser.is_header_done(); });
  // The limit bounds what a fetch keeps; a reply that is no success is judged by
  // its status alone, so a long error page or redirect body does not fail it.
  const bool judged_by_status = ec == http::error::body_limit && header_done && !is_success();
  if (ec && !judged_by_status) return fail(read_error(ec));
  if (header_done && header_pending) {
    // Read without eager parsing, the read that completes a header returns right after it.
    header_pending = false;
    header_bytes += n;
    if (header_over_limit()) return fail(http::error::header_limit);
    const unsigned status = with_parser([](auto& parser) { return parser.get().result_int(); });
    switch (interim_replies.on_header(status, n)) {
      case interim_replies_t::violation:
        return fail(mv::EC_PROTOCOL_VIOLATION);
      case interim_replies_t::skip:
        return read_after_interim_reply();
      case interim_replies_t::answer:
        // The body may take all the room the buffer has.
        buffer.set_ceiling(read_buffer_t::no_ceiling);
        break;
    }
  }
  note_message();
  if (header_done && is_redirect()) return follow_redirect();
  if (judged_by_status) return finish();
  log_received(n);
  if (phase == request_sent || phase == idle) phase = reading_response;
  // Done by its length or chunking: no need to wait for the peer to close.
  if (with_parser([](auto& parser) { return parser.is_done(); })) return finish();
  read_response();
}

error_code fetcher_t::read_error(const error_code& ec) const {
  // Refused room while a header was open: the replies' header bytes have reached the
  // limit, those Beast has taken included, and the parser still wants more.
  if (ec == http::error::buffer_overflow && buffer.at_ceiling()) return http::error::header_limit;
  return ec;
}

bool fetcher_t::header_over_limit() const {
  // Beast lets a header in one piece pass the limit by its start line. Every byte
  // taken since the replies began is a header byte: none of a body is parsed
  // before its header is whole, and interim replies have none.
  return buffer.committed() - buffer.size() - reply_start > reply_header_limit;
}

void fetcher_t::read_after_interim_reply() {
  // The answer follows on the same connection, perhaps already in the buffer. Its
  // parser writes to the file already open, and has what is left of the header budget.
  if (file_download) {
    auto file = std::move(file_download->second.get().body().file());
    engage(file_download, std::move(file_download->first), body_limit);
    error_code ec;
    file_download->second.get().body().reset(std::move(file), ec);
    if (ec) return fail(ec);
  } else {
    engage(string_download, std::move(string_download->first), body_limit);
  }
  with_parser([this](auto& parser) { parser.header_limit(interim_replies.remaining()); });
  header_pending = true;
  read_response();
}

std::uint64_t fetcher_t::message_bytes() {
  if (header_pending) {
    // A header counts while it arrives, whether Beast has taken its fields yet or not:
    // until the parser has it whole, every byte since the replies began is a header
    // byte (interim replies have no body). Once it is whole, and until its handler
    // runs, what lies past its end is not: Beast consumed the header to its end.
    const bool whole = tunnel_parser ? tunnel_parser->is_header_done()
                                     : with_parser([](auto& parser) { return parser.is_header_done(); });
    return buffer.committed() - reply_start - (whole ? buffer.size() : 0);
  }
  return header_bytes + with_parser([](auto& parser) { return body_size(parser.get().body()); });
}

void fetcher_t::note_message() { read_progress.on_message(message_bytes(), message_end()); }

std::uint64_t fetcher_t::message_end() {
  SSL* const tls = reading_tls();
  if (!tls) return stream->rate_policy().received();
  // The TLS layer reads the socket's bytes in order and exactly to the end of each
  // record it needs: what it has read ends where the last record it took ends.
  return *tls_start + BIO_number_read(SSL_get_rbio(tls));
}

SSL* fetcher_t::reading_tls() { return tls_start ? ssl_stream->native_handle() : nullptr; }

http::status_class fetcher_t::reply_class() {
  return with_parser([](auto& parser) { return http::to_status_class(parser.get().result()); });
}

bool fetcher_t::is_redirect() { return reply_class() == http::status_class::redirection; }

bool fetcher_t::is_success() { return reply_class() == http::status_class::successful; }

void fetcher_t::follow_redirect() {
  if (redirects == 10) return fail(boost::asio::error::not_found);
  ++redirects;
  const std::string location =
      with_parser([](auto& parser) { return std::string(parser.get()[http::field::location]); });
  const auto target = is_visible_ascii(location) ? redirect_target(location, url) : std::nullopt;
  if (!target) return fail(mv::EC_PROTOCOL_VIOLATION);

  // Each hop starts afresh: new connection, empty buffer, new parser (a file
  // download truncates its file again, dropping the 3xx body), and its own read timer.
  stop_read_timer();
  close_connection();
  buffer.clear();
  if (file_download) {
    engage(file_download, std::move(file_download->first), body_limit);
    error_code ec;
    if (!open_file(ec)) return fail(ec);
  } else {
    engage(string_download, std::move(string_download->first), body_limit);
  }

  const bool same_url = *target == url;
  url = *target;
  try {
    // The scheme may change between http and https; TLS also needs a new stream per connection.
    setup_tls();
  } catch (...) {
    return fail(fw_system_error_code_ptr(std::current_exception()));
  }
  if (same_url) return connect(endpoints);
  resolve();
}

void fetcher_t::finish() {
  const auto status = with_parser([](auto& parser) { return http::int_to_status(parser.get().result_int()); });
  if (file_download) {
    auto callback = std::move(file_download->first);
    reset();
    callback(error_code(), status);
  } else {
    auto callback = std::move(string_download->first);
    std::string body = std::move(string_download->second.get().body());
    reset();
    callback(error_code(), std::move(body), status);
  }
}

void fetcher_t::fail(error_code ec) {
  if (phase == cancelled) ec = boost::asio::error::operation_aborted;
  const auto no_status = static_cast<http::status>(0);
  if (file_download) {
    auto callback = std::move(file_download->first);
    reset();
    callback(ec, no_status);
  } else if (string_download) {
    auto callback = std::move(string_download->first);
    reset();
    callback(ec, std::string(), no_status);
  } else {
    reset();
  }
}

void fetcher_t::reset() {
  file_download.reset();
  string_download.reset();
  tunnel_reply.clear();
  tunnel_parser.reset();
  timer.cancel();
  stop_read_timer();
  redirects = 0;
  close_connection();
}

void fetcher_t::close_connection() {
  auto& socket = stream->socket();
  if (!socket.is_open()) return;
  if (mode == https || mode == https_via_tunnel) {
    // No close_notify: the response is complete or the fetch is abandoned either way.
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  socket.close();
}

void fetcher_t::start_timer() {
  timer.expires_after(timeout);
  // The handler must not touch the fetcher: its owner may destroy it meanwhile.
  timer.async_wait(&fetcher_t::on_timer);
}

void fetcher_t::on_timer(const error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  if (ec) throw std::system_error(ec, "Network timer");
  throw fw_proto_exception_t(mv::EC_NETWORK_TIMEDOUT, "IO: Network operation timed out");
}

void fetcher_t::stop_read_timer() {
  ++read_generation;
  read_timer.cancel();
  buffer.set_ceiling(read_buffer_t::no_ceiling);
}

void fetcher_t::start_read_timer() {
  read_timed_out = false;
  read_progress.start(stream->rate_policy().received());
  interim_replies.reset();
  header_bytes = 0;
  header_pending = true;
  reply_start = buffer.committed() - buffer.size();
  // Beast bounds only the part of a header still in the buffer; every header byte of
  // the replies to this request, taken or not, counts against one limit.
  buffer.set_ceiling(reply_start + reply_header_limit);
  arm_read_timer(++read_generation);
}

void fetcher_t::arm_read_timer(std::uint64_t generation) {
  read_timer.expires_after(timeout);
  read_timer.async_wait(wrap([this, generation](const error_code& ec) { on_read_timer(ec, generation); }));
}

void fetcher_t::on_read_timer(const error_code& ec, std::uint64_t generation) {
  // A stale expiry belongs to a reply that has already ended.
  if (ec || generation != read_generation) return;
  // Only a TLS stream can hold part of a record that is not readable yet.
  SSL* const tls = reading_tls();
  const bool record_in_flight = tls && SSL_has_pending(tls) == 1;
  note_message();
  if (read_progress.on_expiry(stream->rate_policy().received(), record_in_flight)) return arm_read_timer(generation);
  read_timed_out = true;
  // Closing makes the pending read complete; its handler reports the time-out.
  close_connection();
}

void fetcher_t::log_received(std::size_t n) {
  if (debug_enabled() && is_success())
    fw_log(fw_level_debug, "Received " + url.file_name() + ": " + std::to_string(n) + " bytes");
}

}  // namespace mr::network
