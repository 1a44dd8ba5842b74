#include "net/fd_budget.h"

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

// Waiting for a slot on a loop: granted when one frees, in the order the waiters came; an
// empty slot at the waiter's own deadline.
TEST(FdBudgetTest, WaitersGetFreedSlotsInOrderOrNothingAtTheirDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds release_after;  // when the held slot is given back
    std::chrono::milliseconds deadline;       // the waiter's own bound
    bool granted;
  };
  const Case cases[] = {
      {"slot frees in time", 30ms, 500ms, true},
      {"deadline first", 300ms, 40ms, false},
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
    std::promise<bool> answer;
    Registration wait;  // on the loop
    loop.Post([&] {
      wait = budget.AcquireAsync(loop, start + c.deadline, FdUse{}, [&](FdSlot s) {
        EXPECT_TRUE(loop.InLoop());
        const bool granted = static_cast<bool>(s);
        s.Reset();  // before the test goes on and drops the budget
        answer.set_value(granted);
      });
    });
    const bool got = answer.get_future().get();
    std::promise<void> withdrawn;  // on the loop, as every registration
    loop.Post([&] {
      wait.Reset();
      withdrawn.set_value();
    });
    withdrawn.get_future().wait();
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
  std::vector<Registration> waits;
  std::promise<void> both;
  int answered = 0;
  loop.Post([&] {
    const auto now = Clock::now();
    for (int i = 0; i < 3; ++i) {
      // Waiter 1 gives up after 10 ms; waiters 0 and 2 wait long enough.
      const auto deadline = now + (i == 1 ? 10ms : 2s);
      waits.push_back(budget.AcquireAsync(loop, deadline, FdUse{}, [&, i](FdSlot s) {
        if (s) order.push_back(i);
        if (++answered == 3) both.set_value();
        if (s && i == 0) s.Reset();  // hands the slot on at once
        if (s) kept.push_back(std::move(s));
      }));
    }
  });
  std::this_thread::sleep_for(50ms);
  held.Reset();
  both.get_future().wait();
  std::promise<void> checked;
  loop.Post([&] {
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
    kept.clear();
    waits.clear();
    checked.set_value();
  });
  checked.get_future().wait();
  EXPECT_EQ(budget.in_use(), 0u);
}

// The reserve is a quarter of the limit, at most kFdReserveMax: a small limit still leaves
// most of itself to the budget.
TEST(FdBudgetTest, SizedFromTheLimit) {
  struct Case {
    std::size_t limit, open, slots;
  };
  const Case cases[] = {
      {16, 5, 7}, {32, 5, 19}, {64, 5, 43}, {100, 5, 70}, {1024, 5, 955}, {4, 5, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FdBudgetSlots(c.limit, c.open), c.slots) << c.limit;
  }
}

// No kind takes the floors the other kinds keep: with every other slot held by hanging
// HTTP connections, a vote's associations and an SSDP socket still get theirs.
TEST(FdBudgetTest, EachKindKeepsItsFloor) {
  FdBudget budget(12);
  ASSERT_EQ(budget.floor(), 2u);
  const FdUse http{FdKind::kHttp, FdGroup("10.0.0.2")};
  std::vector<FdSlot> held;
  // Bounded by the budget's capacity.
  while (FdSlot s = budget.TryAcquire(http)) held.push_back(std::move(s));
  EXPECT_EQ(held.size(), 8u) << "12 slots less the floors of STUN and SSDP";
  for (const FdKind k : {FdKind::kStun, FdKind::kSsdp}) {
    for (int i = 0; i < 2; ++i) {
      FdSlot s = budget.TryAcquire({k, FdGroup("10.0.1.2")});
      EXPECT_TRUE(s) << static_cast<int>(k) << " slot " << i;
      held.push_back(std::move(s));
    }
  }
  EXPECT_FALSE(budget.TryAcquire({FdKind::kStun, 1}));
  EXPECT_EQ(budget.in_use(FdKind::kHttp), 8u);
  EXPECT_EQ(budget.in_use(FdKind::kStun), 2u);
  held.clear();
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.in_use(FdKind::kHttp), 0u);
}

// A freed slot goes to the waiting interface that holds the fewest: one link's burst,
// queued first, does not hold back another link's work until it has all been served.
TEST(FdBudgetTest, AFreedSlotGoesToTheGroupHoldingFewest) {
  EventLoop loop;
  FdBudget budget(2);
  const FdUse a{FdKind::kStun, FdGroup("10.0.0.2")};
  const FdUse b{FdKind::kStun, FdGroup("10.0.1.2")};
  std::vector<FdSlot> held;
  held.push_back(budget.TryAcquire(a));
  held.push_back(budget.TryAcquire(a));
  std::vector<char> order;  // on the loop
  std::vector<FdSlot> got;
  std::vector<Registration> waits;
  std::promise<void> done;
  loop.Post([&] {
    // Link a queues three more first, then link b one.
    const auto until = Clock::now() + 2s;
    for (const char who : {'a', 'a', 'a', 'b'}) {
      waits.push_back(budget.AcquireAsync(loop, until, who == 'a' ? a : b, [&, who](FdSlot s) {
        order.push_back(who);
        got.push_back(std::move(s));
        if (order.size() == 2) done.set_value();
      }));
    }
  });
  std::this_thread::sleep_for(30ms);
  held.pop_back();  // link a now holds 1, link b none: b first
  std::this_thread::sleep_for(30ms);
  held.pop_back();  // a holds 0, b holds 1: the first of a
  done.get_future().wait();
  std::promise<void> checked;
  loop.Post([&] {
    EXPECT_EQ(order, (std::vector<char>{'b', 'a'}));
    got.clear();  // hands the slots on to the two a's left
    checked.set_value();
  });
  checked.get_future().wait();
  std::promise<void> drained;
  loop.Post([&] {
    got.clear();
    drained.set_value();
  });
  drained.get_future().wait();
  // The last grants are posted to the loop; they drop their slots there.
  const auto until = Clock::now() + 1s;
  while (budget.in_use() != 0 && Clock::now() < until) {
    loop.Post([&] { got.clear(); });
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(budget.in_use(), 0u);
  std::promise<void> withdrawn;
  loop.Post([&] {
    waits.clear();
    withdrawn.set_value();
  });
  withdrawn.get_future().wait();
}

// A slot granted while the waiter's loop is busy, to a wait withdrawn before the loop runs
// the answer, on a loop destroyed after: the answer nobody takes gives the slot back
// rather than leaving it taken for ever.
TEST(FdBudgetTest, ASlotGrantedToAWithdrawnWaitGoesBack) {
  FdBudget budget(1);
  FdSlot held = budget.TryAcquire();
  auto loop = std::make_unique<EventLoop>();
  std::promise<void> asked, busy, resume;
  Registration wait;  // on the loop
  bool answered = false;
  loop->Post([&] {
    wait = budget.AcquireAsync(*loop, Clock::now() + 1h, FdUse{}, [&](FdSlot) { answered = true; });
    asked.set_value();
  });
  asked.get_future().wait();
  loop->Post([&] {
    busy.set_value();
    resume.get_future().wait();
    wait.Reset();
  });
  busy.get_future().wait();
  held.Reset();  // grants the waiter: its answer is queued behind the busy callback
  resume.set_value();
  std::promise<void> passed;
  loop->Post([&] { passed.set_value(); });
  passed.get_future().wait();
  loop.reset();
  EXPECT_FALSE(answered);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_TRUE(budget.TryAcquire());
}

}  // namespace
}  // namespace kestrelix::net
