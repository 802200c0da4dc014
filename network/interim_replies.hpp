// Which reply answers a request: interim (1xx) replies ahead of it are skipped within
// one budget of header bytes for all. A plain value per fetcher, reset per request.
#pragma once

#include <cstdint>

namespace mr::network {

// The header bytes one answer may take, its interim replies included.
inline constexpr std::uint32_t reply_header_limit = 8192;

class interim_replies_t {
 public:
  enum action_t : std::int32_t { answer = 0, skip = 1, violation = 2 };

  // Starts a request's replies with the whole header budget.
  void reset() noexcept { remaining_ = reply_header_limit; }
  // What to do with a reply whose header of header_bytes has just been read: a
  // final status is the answer, a 1xx other than 101 is skipped (its bytes leave the
  // budget), and 101 is a violation (no request here asks to switch protocols).
  action_t on_header(unsigned status, std::uint64_t header_bytes) noexcept;
  // The header limit of the next reply's parser.
  std::uint32_t remaining() const noexcept { return remaining_; }

 private:
  std::uint32_t remaining_ = reply_header_limit;
};

}  // namespace mr::network
