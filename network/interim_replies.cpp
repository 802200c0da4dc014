#include "network/interim_replies.hpp"

namespace mr::network {

interim_replies_t::action_t interim_replies_t::on_header(unsigned status, std::uint64_t header_bytes) noexcept {
  if (status / 100 != 1) return answer;
  if (status == 101) return violation;
  // A peer that sends interim replies without end runs out of budget: the next
  // parser's header limit fails the fetch.
  remaining_ = header_bytes >= remaining_ ? 0 : remaining_ - static_cast<std::uint32_t>(header_bytes);
  return skip;
}

}  // namespace mr::network
