#include "net/byte_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace kestrelix::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Asks made in order on a loop; what each got, read on the loop.
struct Asks {
  Asks(EventLoop& l, ByteBudget& b) : loop(&l), budget(b) {}
  EventLoop* loop;
  ByteBudget& budget;
  std::vector<int> granted;  // indexes, in the order granted
  std::vector<int> refused;
  std::vector<HeldBytes> kept;
  std::vector<Registration> waits;  // on the loop
  // Withdraws what is still asked, on the loop (never after the loop is gone).
  ~Asks() {
    if (loop != nullptr) OnLoop([this] { waits.clear(); });
  }

  void Ask(std::size_t n, std::chrono::milliseconds deadline) {
    std::promise<void> asked;
    loop->Post([&, n, deadline] {
      const int i = static_cast<int>(granted.size() + refused.size() + pending++);
      waits.push_back(
          budget.AcquireAsync(*loop, n, Clock::now() + deadline, [this, i](HeldBytes b) {
            --pending;
            if (!b) return refused.push_back(i);
            granted.push_back(i);
            kept.push_back(std::move(b));
          }));
      asked.set_value();
    });
    asked.get_future().wait();
  }
  // Runs `fn` on the loop and waits for it.
  template <class Fn>
  void OnLoop(Fn fn) {
    std::promise<void> ran;
    loop->Post([&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  }
  int pending = 0;
};

TEST(ByteBudgetTest, FirstComeFirstServedAndASmallAskWaitsBehindALargeOne) {
  EventLoop loop;
  ByteBudget budget(100);
  HeldBytes held = budget.TryAcquire(80);
  ASSERT_TRUE(held);
  EXPECT_FALSE(budget.TryAcquire(30));
  Asks a(loop, budget);
  a.Ask(30, 2s);
  a.Ask(10, 2s);  // would fit, but comes after one that waits
  std::this_thread::sleep_for(30ms);
  a.OnLoop([&] { EXPECT_TRUE(a.granted.empty()); });
  EXPECT_FALSE(budget.TryAcquire(5));  // nobody passes the queue
  held.Reset();
  std::this_thread::sleep_for(30ms);
  a.OnLoop([&] {
    EXPECT_EQ(a.granted, (std::vector<int>{0, 1}));
    EXPECT_EQ(budget.in_use(), 40u);
    a.kept.clear();
  });
  EXPECT_EQ(budget.in_use(), 0u);
  // An ask past the capacity is cut to it instead of waiting for ever.
  HeldBytes all = budget.TryAcquire(1000);
  EXPECT_TRUE(all);
  EXPECT_EQ(budget.in_use(), 100u);
}

TEST(ByteBudgetTest, AnAskThatGivesUpAtItsDeadlineLetsTheNextThrough) {
  EventLoop loop;
  ByteBudget budget(100);
  HeldBytes held = budget.TryAcquire(80);
  Asks a(loop, budget);
  const auto start = Clock::now();
  a.Ask(90, 20ms);
  a.Ask(10, 2s);
  std::this_thread::sleep_for(80ms);
  a.OnLoop([&] {
    EXPECT_EQ(a.refused, (std::vector<int>{0}));
    EXPECT_EQ(a.granted, (std::vector<int>{1}));
    a.kept.clear();
  });
  EXPECT_GE(Clock::now() - start, 20ms);
  held.Reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

// Room granted while the waiter's loop is busy, to an ask withdrawn before the loop runs
// the answer: the answer nobody takes gives the room back rather than leaving it counted
// for ever.
TEST(ByteBudgetTest, RoomGrantedToAWithdrawnAskGoesBack) {
  ByteBudget budget(100);
  HeldBytes held = budget.TryAcquire(100);
  auto loop = std::make_unique<EventLoop>();
  Asks a(*loop, budget);
  a.Ask(10, 1h);
  std::promise<void> busy, resume;
  loop->Post([&] {
    busy.set_value();
    resume.get_future().wait();
    a.waits.clear();
  });
  busy.get_future().wait();
  held.Reset();  // grants the ask: its answer is queued behind the busy callback
  resume.set_value();
  a.OnLoop([] {});
  loop.reset();
  a.loop = nullptr;
  EXPECT_TRUE(a.granted.empty());
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_TRUE(budget.TryAcquire(100));
}

// An ask refused at its deadline whose answer lets go of the wait and gives room back (a
// request that wakes, drops its registrations and ends, its caller freeing what it held):
// the room given back drops the expired ask from the queue, the budget's last hold on it.
// The deadline must not touch the wait after the answer returns.
TEST(ByteBudgetTest, AnAnswerAtTheDeadlineMayEndTheWaitItCameFrom) {
  EventLoop loop;
  ByteBudget budget(100);
  HeldBytes held = budget.TryAcquire(100);
  Registration wait;
  std::promise<bool> answered;
  loop.Post([&] {
    wait = budget.AcquireAsync(loop, 10, Clock::now() + 10ms, [&](HeldBytes b) {
      wait.Reset();
      held.Reset();
      answered.set_value(static_cast<bool>(b));
    });
  });
  auto got = answered.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(got.get());
  std::promise<void> passed;  // one more pass: the deadline's callback has returned
  loop.Post([&] { passed.set_value(); });
  passed.get_future().wait();
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace kestrelix::net
