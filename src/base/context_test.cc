/*
 * Checks that a cancel takes effect once, that zero and extreme timeouts give the expected state,
 * and that a cancel from another thread ends a wait.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrelix::base {
namespace {

TEST(ContextTest, CancelAndExpiry) {
  auto ctx = Context::WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->Err().ok());
  int calls = 0;
  ctx->OnCancel([&] { ++calls; });
  ctx->Cancel();
  ctx->Cancel();  // a second cancel has no further effect
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ctx->Err().Is(Context::CanceledError()));
  EXPECT_EQ(ctx->Err().text(), "context canceled");

  auto expired = Context::WithTimeout(std::chrono::nanoseconds(0));
  EXPECT_TRUE(expired->Done());
  EXPECT_EQ(expired->Err().text(), "context deadline exceeded");
  auto far = Context::WithTimeout(std::chrono::nanoseconds::max());  // saturates
  EXPECT_FALSE(far->Done());
  // Added to a positive clock reading, the minimum does not overflow; the deadline simply lies far
  // in the past.
  auto past = Context::WithTimeout(std::chrono::nanoseconds::min());
  EXPECT_TRUE(past->Done());
}

TEST(ContextTest, WaitForWakesOnCancel) {
  auto ctx = Context::Background();
  // Either order passes: a cancel that comes before the wait is seen by its predicate.
  std::thread t([&] { ctx->Cancel(); });
  EXPECT_TRUE(ctx->WaitFor(std::chrono::hours(1)));
  t.join();
}

}  // namespace
}  // namespace kestrelix::base
