// The interim-reply policy alone: which statuses are skipped, and the header budget
// that all replies to one request share.
#include "network/interim_replies.hpp"

#include <gtest/gtest.h>

namespace {

using mr::network::interim_replies_t;
using mr::network::reply_header_limit;

TEST(InterimReplies, StatusDecides) {
  struct {
    unsigned status;
    interim_replies_t::action_t action;
  } rows[] = {
      {100, interim_replies_t::skip},   {102, interim_replies_t::skip},      {103, interim_replies_t::skip},
      {199, interim_replies_t::skip},   {101, interim_replies_t::violation}, {200, interim_replies_t::answer},
      {204, interim_replies_t::answer}, {302, interim_replies_t::answer},    {404, interim_replies_t::answer},
      {503, interim_replies_t::answer}, {0, interim_replies_t::answer},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    interim_replies_t replies;
    replies.reset();
    EXPECT_EQ(replies.on_header(row.status, 40), row.action);
    EXPECT_EQ(replies.remaining(),
              row.action == interim_replies_t::skip ? reply_header_limit - 40 : reply_header_limit);
  }
}

TEST(InterimReplies, SkippedHeadersShareOneBudget) {
  interim_replies_t replies;
  replies.reset();
  EXPECT_EQ(replies.remaining(), 8192u);
  for (int i = 1; i <= 200; ++i) ASSERT_EQ(replies.on_header(100, 40), interim_replies_t::skip);
  EXPECT_EQ(replies.remaining(), 192u);
  EXPECT_EQ(replies.on_header(103, 1000), interim_replies_t::skip);
  EXPECT_EQ(replies.remaining(), 0u);
  EXPECT_EQ(replies.on_header(100, 40), interim_replies_t::skip);
  EXPECT_EQ(replies.remaining(), 0u);
  // The next request starts with the whole budget.
  replies.reset();
  EXPECT_EQ(replies.remaining(), reply_header_limit);
}

}  // namespace
