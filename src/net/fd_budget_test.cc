#include "net/fd_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace kestrelix::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waiting for a slot, from a thread and from a loop: granted when one frees, in the order
// the waiters came; an empty slot at the waiter's own deadline.
TEST(FdBudgetTest, WaitersGetFreedSlotsInOrderOrNothingAtTheirDeadline) {
  struct Case {
    const char* name;
    bool on_loop;
    std::chrono::milliseconds release_after;  // when the held slot is given back
    std::chrono::milliseconds deadline;       // the waiter's own bound
    bool granted;
  };
  const Case cases[] = {
      {"thread, slot frees in time", false, 30ms, 500ms, true},
      {"thread, deadline first", false, 300ms, 40ms, false},
      {"loop, slot frees in time", true, 30ms, 500ms, true},
      {"loop, deadline first", true, 300ms, 40ms, false},
  };
  EventLoop loop;
  for (const auto& c : cases) {
    FdBudget budget(1);
    FdSlot held = budget.TryAcquire();
    ASSERT_TRUE(held) << c.name;
    EXPECT_FALSE(budget.TryAcquire()) << c.name;
    std::thread releaser([&] {
      std::this_thread::sleep_for(c.release_after);
      held.Reset();
    });
    const auto start = Clock::now();
    bool got = false;
    if (c.on_loop) {
      std::promise<bool> answer;
      loop.Post([&] {
        budget.AcquireAsync(loop, start + c.deadline, [&](FdSlot s) {
          EXPECT_TRUE(loop.InLoop());
          const bool granted = static_cast<bool>(s);
          s.Reset();  // before the test goes on and drops the budget
          answer.set_value(granted);
        });
      });
      got = answer.get_future().get();
    } else {
      got = static_cast<bool>(budget.Acquire(start + c.deadline));
    }
    const auto took = Clock::now() - start;
    EXPECT_EQ(got, c.granted) << c.name;
    if (c.granted) {
      EXPECT_GE(took, c.release_after - 5ms) << c.name;
    } else {
      EXPECT_GE(took, c.deadline) << c.name;
      EXPECT_LT(took, c.release_after) << c.name;
    }
    releaser.join();
    // Whatever happened, every slot is back: the granted one was dropped with its owner.
    EXPECT_EQ(budget.in_use(), 0u) << c.name;
  }
}

TEST(FdBudgetTest, FirstComeFirstServedAndExpiredWaitersSkipped) {
  EventLoop loop;
  FdBudget budget(1);
  FdSlot held = budget.TryAcquire();
  std::vector<int> order;  // on the loop
  std::vector<FdSlot> kept;
  std::promise<void> both;
  int answered = 0;
  loop.Post([&] {
    const auto now = Clock::now();
    for (int i = 0; i < 3; ++i) {
      // Waiter 1 gives up after 10 ms; waiters 0 and 2 wait long enough.
      const auto deadline = now + (i == 1 ? 10ms : 2s);
      budget.AcquireAsync(loop, deadline, [&, i](FdSlot s) {
        if (s) order.push_back(i);
        if (++answered == 3) both.set_value();
        if (s && i == 0) s.Reset();  // hands the slot on at once
        if (s) kept.push_back(std::move(s));
      });
    }
  });
  std::this_thread::sleep_for(50ms);
  held.Reset();
  both.get_future().wait();
  std::promise<void> checked;
  loop.Post([&] {
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
    kept.clear();
    checked.set_value();
  });
  checked.get_future().wait();
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace kestrelix::net
