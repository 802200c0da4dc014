#include "network/read_progress.hpp"

#include <algorithm>

namespace mr::network {

void read_progress_t::start(std::uint64_t raw) noexcept {
  expiries_ = 0;
  message_ = 0;
  raw_at_expiry_ = raw;
  end_at_growth_ = raw;
}

void read_progress_t::on_message(std::uint64_t message, std::uint64_t end) noexcept {
  if (message <= message_) return;
  message_ = message;
  end_at_growth_ = end;
}

bool read_progress_t::on_expiry(std::uint64_t raw, bool record_in_flight) noexcept {
  ++expiries_;
  const std::uint64_t raw_since_expiry = raw - raw_at_expiry_;
  raw_at_expiry_ = raw;
  // Counted on the socket: a peer that trickles a byte now and then fails here.
  if (raw_since_expiry < min_read_progress) return false;
  // A slow link may hold most of a TLS record on its way, none of it readable yet; a
  // record that arrived whole and carried nothing earns no credit once it is through.
  const std::uint64_t in_flight = record_in_flight ? std::min(max_tls_record, raw - end_at_growth_) : 0;
  return message_ + in_flight >= min_read_progress * expiries_;
}

}  // namespace mr::network
