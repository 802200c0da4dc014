/*
 * Keeps sessions in a list, most recently used first, and indexes the list nodes by key. A hit in
 * find or put is spliced to the front, so the back is always the next to go.
 */
#include "network/session_cache.hpp"

namespace mr::network {

SSL_SESSION* session_cache_t::find(const std::string& key) {
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, found->second);
  return found->second->second.get();
}

void session_cache_t::put(const std::string& key, session_ptr_t session) {
  if (capacity_ == 0) return;
  const auto found = index_.find(key);
  if (found != index_.end()) {
    found->second->second = std::move(session);
    order_.splice(order_.begin(), order_, found->second);
    return;
  }
  // Evicting before the insert means size never exceeds capacity.
  if (order_.size() == capacity_) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(key, std::move(session));
  index_.emplace(key, order_.begin());
}

}  // namespace mr::network
