/*
 * Tests two areas. First, callback_wrapper_t::wrap: callables it returns forward their arguments
 * while the owner's destroyed flag is false and do nothing once it is set. Second, settings
 * helpers that pick URL schemes from a numeric HTTPS policy, fix the policy's numeric values, and
 * turn a timeout in seconds into a duration.
 */
#include "framework/callback_wrapper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "engine/settings.hpp"

namespace {

// An owner that can mark its flag as if it had been destroyed while still alive.
struct owner_t : mr::util::callback_wrapper_t {
  // Sets the flag the owner holds now. ReplacedFlagKeepsOldCallablesInert shows that callables
  // wrapped afterwards still run, so only earlier wraps see this change.
  void mark_destroyed() { *destroyed = true; }
};

TEST(CallbackWrapper, CallsEveryTimeWhileOwnerLives) {
  owner_t owner;
  int calls = 0;
  std::string last;
  std::function<void(int, const std::string&)> cb = owner.wrap([&](int n, const std::string& s) {
    calls += n;
    last = s;
  });
  cb(1, "a");
  cb(2, "b");
  // A copy of the std::function behaves like the original and adds to the same counter.
  auto copy = cb;
  copy(3, "c");
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(last, "c");
}

TEST(CallbackWrapper, InertAfterOwnerDestroyed) {
  int calls = 0;
  std::function<void(std::unique_ptr<int>)> cb;
  {
    owner_t owner;
    // A move-only argument must pass through the wrapper to the lambda.
    cb = owner.wrap([&](std::unique_ptr<int> p) { calls += *p; });
    cb(std::make_unique<int>(5));
  }
  EXPECT_EQ(calls, 5);
  // The owner is gone, so the call is dropped and the lambda does not run.
  cb(std::make_unique<int>(7));
  EXPECT_EQ(calls, 5);
}

TEST(CallbackWrapper, ResultOfWrappedFunctionIsDropped) {
  owner_t owner;
  int calls = 0;
  auto cb = owner.wrap([&]() { return ++calls; });
  // The wrapper's call operator returns void even though the lambda returns int.
  static_assert(std::is_void_v<decltype(cb())>);
  cb();
  EXPECT_EQ(calls, 1);
}

TEST(CallbackWrapper, ReplacedFlagKeepsOldCallablesInert) {
  owner_t owner;
  int before = 0, after = 0;
  auto old_cb = owner.wrap([&]() { ++before; });
  owner.mark_destroyed();
  auto new_cb = owner.wrap([&]() { ++after; });
  old_cb();
  new_cb();
  new_cb();
  EXPECT_EQ(before, 0);
  EXPECT_EQ(after, 2);
}

// The index scheme is https for always and res_list_only. The file scheme is https only for
// always. Every other value, including -1 and 7, gives http for both.
TEST(Settings, SchemeChoice) {
  struct {
    std::int32_t use_https;
    const char* index;
    const char* file;
  } rows[] = {
      {static_cast<std::int32_t>(mr::https_policy_t::always), "https", "https"},
      {static_cast<std::int32_t>(mr::https_policy_t::res_list_only), "https", "http"},
      {static_cast<std::int32_t>(mr::https_policy_t::never), "http", "http"},
      // Read unsigned: a negative number counts as above res_list_only.
      {-1, "http", "http"},
      {7, "http", "http"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.use_https);
    EXPECT_EQ(mr::index_scheme(row.use_https), row.index);
    EXPECT_EQ(mr::file_scheme(row.use_https), row.file);
  }
}

TEST(Settings, PolicyValues) {
  EXPECT_EQ(static_cast<std::int32_t>(mr::https_policy_t::always), 0);
  EXPECT_EQ(static_cast<std::int32_t>(mr::https_policy_t::res_list_only), 1);
  EXPECT_EQ(static_cast<std::int32_t>(mr::https_policy_t::never), 2);
  static_assert(sizeof(mr::https_policy_t) == 4);
}

// 10 s is 10,000,000,000 ns, which is already beyond a 32-bit signed count of about 2.1e9. The
// conversion must therefore keep 64 bits up to 18000 s, which is 1.8e13 ns.
TEST(Settings, TimeoutNeedsSixtyFourBits) {
  struct {
    std::uint32_t seconds;
    std::int64_t nanoseconds;
  } rows[] = {{0, 0}, {10, 10'000'000'000}, {60, 60'000'000'000}, {18000, 18'000'000'000'000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(mr::network_timeout_duration(row.seconds)).count(),
              row.nanoseconds);
  }
}

}  // namespace
