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
  // and raw, the socket's count when they were read.
  void on_message(std::uint64_t message, std::uint64_t raw) noexcept;
  // At an expiry: true while the reply keeps going. It fails when the socket brought
  // less than min_read_progress bytes since the last expiry, or when the message has
  // grown by less than min_read_progress per expiry on average since the start;
  // record_in_flight credits the bytes of one incomplete TLS record.
  bool on_expiry(std::uint64_t message, std::uint64_t raw, bool record_in_flight) noexcept;

 private:
  std::uint64_t expiries_ = 0;
  std::uint64_t message_ = 0;
  std::uint64_t raw_at_expiry_ = 0;
  // Socket bytes when the message last grew: what came since may be a record on its way.
  std::uint64_t raw_at_growth_ = 0;
};

}  // namespace mr::network
