// The progress judgement alone, period by period, for the peers the read timer
// meets: honest slow ones that must go on, and ones that only look busy.
#include "network/read_progress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using mr::network::read_progress_t;

// What has arrived by the end of a period: message bytes, the socket's count at
// the end of what they were read from, socket bytes, and whether part of a TLS
// record is waiting to be decrypted.
struct at_expiry_t {
  std::uint64_t message;
  std::uint64_t end;
  std::uint64_t raw;
  bool record_in_flight;
};

// A TLS link of a steady rate: records of 16 KiB of message and 29 bytes of
// overhead each, readable only once whole. Periods are one time-out long.
at_expiry_t slow_tls_link(std::uint64_t bytes_per_period, int period, std::uint64_t total) {
  const std::uint64_t record_plain = 16384, record_wire = record_plain + 29;
  const std::uint64_t raw = bytes_per_period * static_cast<std::uint64_t>(period);
  const std::uint64_t whole = raw / record_wire;
  const std::uint64_t message = std::min(total, whole * record_plain);
  return {message, whole * record_wire, raw, message < total && raw % record_wire != 0};
}

// The expiry at which the reply fails, or 0 when it lasts all periods.
int failing_expiry(const std::function<at_expiry_t(int)>& peer, int periods) {
  read_progress_t progress;
  progress.start(0);
  for (int k = 1; k <= periods; ++k) {
    const auto now = peer(k);
    progress.on_message(now.message, now.end);
    if (!progress.on_expiry(now.raw, now.record_in_flight)) return k;
  }
  return 0;
}

TEST(ReadProgress, PeersThatMoveOnAndPeersThatOnlyLookBusy) {
  struct {
    const char* name;
    std::function<at_expiry_t(int)> peer;
    int periods;
    int fails_at;  // 0: never
  } rows[] = {
      {"silent",
       [](int) {
         return at_expiry_t{0, 0, 0, false};
       },
       5, 1},
      {"header, then silent",
       [](int) {
         return at_expiry_t{200, 200, 200, false};
       },
       5, 1},
      {"fast, then silent",
       [](int) {
         // Everything arrived within the first period, nothing after it.
         return at_expiry_t{1 << 20, 1 << 20, 1 << 20, false};
       },
       5, 2},
      {"honest: 1 KiB of body per period after a header",
       [](int k) {
         return at_expiry_t{100 + 1024u * k, 100 + 1100u * k, 100 + 1100u * k, false};
       },
       50, 0},
      // Framing is no message: a 1-byte chunk behind 1,100 bytes of extension, 2.5 per period.
      {"one-byte chunks behind long extensions",
       [](int k) {
         return at_expiry_t{60 + 5u * k / 2, 60 + 2755u * k, 60 + 2755u * k, false};
       },
       50, 1},
      // TLS records that carry nothing, about 270 bytes a second, 10 s periods.
      {"key updates only",
       [](int k) {
         return at_expiry_t{120, 200, 200 + 2700u * k, false};
       },
       50, 1},
      // Each record takes 5.5 periods to arrive; none of it is readable before.
      {"TLS at 3,000 bytes per period", [](int k) { return slow_tls_link(3000, k, 20000); }, 7, 0},
      {"TLS at 15,000 bytes per period", [](int k) { return slow_tls_link(15000, k, 200000); }, 14, 0},
      {"TLS at 1,100 bytes per period", [](int k) { return slow_tls_link(1100, k, 40000); }, 40, 0},
      // A record that never completes earns one record's credit, no more.
      {"one endless record",
       [](int k) {
         return at_expiry_t{0, 0, 3000u * k, true};
       },
       50, 18},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failing_expiry(row.peer, row.periods), row.fails_at);
  }
}

// Message growth noted between expiries moves the start of a record in flight: only
// socket bytes since the message last grew can belong to a record still arriving.
TEST(ReadProgress, CreditForARecordStartsWhenTheMessageLastGrew) {
  read_progress_t progress;
  progress.start(1000);
  // 20,000 socket bytes brought 16,000 of message; then 6,000 more arrive, none readable.
  progress.on_message(16000, 21000);
  EXPECT_TRUE(progress.on_expiry(27000, true));
  for (int k = 2; k <= 15; ++k) EXPECT_TRUE(progress.on_expiry(27000 + 2000u * k, true)) << k;
  // 16,000 + 17 KiB of credit covers 32 expiries; past that only new message bytes do.
  for (int k = 16; k <= 32; ++k) EXPECT_TRUE(progress.on_expiry(27000 + 2000u * k, true)) << k;
  EXPECT_FALSE(progress.on_expiry(27000 + 2000u * 33, true));
}

// A small record and the first 12 KiB of a full-size one arrive in one socket read:
// the message ends with the small record, so what came past it is the record on its
// way. Noted at the end of the read instead, the same bytes would earn nothing.
TEST(ReadProgress, CreditStartsAtTheEndOfTheMessageNotOfTheRead) {
  struct {
    const char* name;
    std::uint64_t end;
    bool goes_on;
  } rows[] = {
      {"at the end of the small record", 46, true},
      {"at the end of the read", 12288, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    read_progress_t progress;
    progress.start(0);
    // A status line of 17 bytes in a record of 46.
    progress.on_message(17, row.end);
    EXPECT_EQ(progress.on_expiry(12288, true), row.goes_on);
  }
}

TEST(ReadProgress, StartForgetsTheEarlierReply) {
  read_progress_t progress;
  progress.start(0);
  progress.on_message(50000, 50000);
  EXPECT_TRUE(progress.on_expiry(50000, false));
  EXPECT_FALSE(progress.on_expiry(50000, false));
  progress.start(50000);
  progress.on_message(2000, 52000);
  EXPECT_TRUE(progress.on_expiry(52000, false));
  EXPECT_FALSE(progress.on_expiry(54000, false));
}

}  // namespace
