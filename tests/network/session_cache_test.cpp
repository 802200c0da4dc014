#include "network/session_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using mr::network::session_cache_t;

namespace {

session_cache_t::session_ptr_t new_session() { return session_cache_t::session_ptr_t(SSL_SESSION_new()); }

// Which of keys the cache still holds, in the order given; the look-ups count as
// uses, so this is the last thing a case asks.
std::vector<std::string> kept(session_cache_t& cache, const std::vector<std::string>& keys) {
  std::vector<std::string> found;
  for (const auto& key : keys)
    if (cache.find(key) != nullptr) found.push_back(key);
  return found;
}

}  // namespace

TEST(SessionCache, KeepsWhatWasPutUnderItsKeyOnly) {
  session_cache_t cache(4);
  auto session = new_session();
  SSL_SESSION* const raw = session.get();
  cache.put("localhost:443", std::move(session));
  EXPECT_EQ(cache.find("localhost:443"), raw);
  EXPECT_EQ(cache.find("localhost:8443"), nullptr);
  EXPECT_EQ(cache.find("127.0.0.1:443"), nullptr);
}

TEST(SessionCache, ANewerSessionReplacesTheOlderWithoutGrowing) {
  session_cache_t cache(4);
  cache.put("a:1", new_session());
  auto newer = new_session();
  SSL_SESSION* const raw = newer.get();
  cache.put("a:1", std::move(newer));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find("a:1"), raw);
}

// The least recently used goes, where a use is a put or a find.
TEST(SessionCache, DropsTheLeastRecentlyUsedBeyondItsCapacity) {
  struct {
    const char* name;
    std::vector<std::string> puts;
    std::vector<std::string> finds_between;  // looked up after the first three puts
    std::vector<std::string> expected;
  } rows[] = {
      {"within capacity", {"a", "b", "c"}, {}, {"a", "b", "c"}},
      {"the oldest put goes first", {"a", "b", "c", "d", "e"}, {}, {"c", "d", "e"}},
      {"a look-up keeps a session", {"a", "b", "c", "d", "e"}, {"a"}, {"a", "d", "e"}},
      {"a newer session for a kept key keeps it", {"a", "b", "c", "a", "d"}, {}, {"a", "c", "d"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    session_cache_t cache(3);
    for (std::size_t i = 0; i < row.puts.size(); ++i) {
      if (i == 3)
        for (const auto& key : row.finds_between) EXPECT_NE(cache.find(key), nullptr) << key;
      cache.put(row.puts[i], new_session());
      EXPECT_LE(cache.size(), 3u);
    }
    EXPECT_EQ(kept(cache, {"a", "b", "c", "d", "e"}), row.expected);
  }
}

TEST(SessionCache, ManyDistinctServersKeepTheCapacityOnly) {
  session_cache_t cache;
  for (int port = 1; port <= 1000; ++port) cache.put("localhost:" + std::to_string(port), new_session());
  EXPECT_EQ(cache.size(), session_cache_t::default_capacity);
  EXPECT_NE(cache.find("localhost:1000"), nullptr);
  EXPECT_EQ(cache.find("localhost:1"), nullptr);
}
