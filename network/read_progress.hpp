// Whether a reply still makes progress at each expiry of its read timer, judged by
// its message bytes, not by framing or empty TLS records. A plain value per fetcher.
#pragma once

#include <cstdint>

namespace mr::network {

// Less than this many bytes per network time-out fails a reply.
inline constexpr std::uint64_t min_read_progress = 1024;
// The most a TLS record may hold on the wire (16 KiB of plain text and its overhead).
inline constexpr std::uint64_t max_tls_record = 17 * 1024;

class read_progress_t {
 public:
  // Starts a reply's read; raw counts the bytes the socket has received so far.
  void start(std::uint64_t raw) noexcept;
  // Notes the message bytes read so far (status lines, header fields, body bytes)
  // and end, the socket's count at the end of the bytes they were read from: over
  // TLS, bytes received but not yet taken by the TLS layer are not in it.
  void on_message(std::uint64_t message, std::uint64_t end) noexcept;
  // At an expiry, judged on the message noted last: true while the reply keeps
  // going. It fails when the socket brought less than min_read_progress bytes since
  // the last expiry (raw: its count now), or when the message has grown by less than
  // min_read_progress per expiry on average since the start; record_in_flight
  // credits what arrived since the message's end, up to one TLS record.
  bool on_expiry(std::uint64_t raw, bool record_in_flight) noexcept;

 private:
  std::uint64_t expiries_ = 0;
  std::uint64_t message_ = 0;
  std::uint64_t raw_at_expiry_ = 0;
  // The socket's count at the end of the message when it last grew: what came since
  // may be a record on its way.
  std::uint64_t end_at_growth_ = 0;
};

}  // namespace mr::network
