#include "net/event_loop.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/coro.h"
#include "net/runtime.h"
#include "support/block_on.h"
#include "support/loop_task.h"
#include "support/refuse_calls.h"

namespace kestrelix::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::OnLoop;

// In a child process: refuses epoll_pwait2 with `err`, as a kernel before 5.11 (ENOSYS)
// or a container filter that predates the call (EPERM) does, then runs a watch, a post and
// a timer on a loop. Exits 0 when all ran, the timer not before it was due.
[[noreturn]] void RunLoopWithoutNanosecondWait(int err) {
  if (!kestrelix::testing::RefuseCalls({{__NR_epoll_pwait2, err}})) _exit(2);
  const int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) _exit(2);
  EventLoop loop;
  std::promise<bool> done;
  Registration watched, timer;  // on the loop; the process ends with _exit
  loop.Post([&] {
    auto watch = loop.WatchFd(efd, EPOLLIN, [&](std::uint32_t) {
      std::uint64_t count;
      (void)!read(efd, &count, sizeof count);
      const auto due = Clock::now() + 3ms;
      timer = loop.Timer(due, [&, due] { done.set_value(Clock::now() >= due); });
    });
    if (watch.err) done.set_value(false);
    watched = std::move(watch.value);
    const std::uint64_t one = 1;
    (void)!write(efd, &one, sizeof one);
  });
  auto ran = done.get_future();
  _exit(ran.wait_for(5s) == std::future_status::ready && ran.get() ? 0 : 1);
}

TEST(EventLoopTest, RunsWhereTheKernelRefusesTheNanosecondWait) {
  if (!kestrelix::testing::FiltersAllowed())
    GTEST_SKIP() << "system-call filters are forbidden here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int err : {ENOSYS, EPERM}) {
    SCOPED_TRACE(err);
    EXPECT_EXIT(RunLoopWithoutNanosecondWait(err), ::testing::ExitedWithCode(0), "");
  }
}

// In a child process where no thread can start (a pids limit): the process's one loop is
// driven by the waiting thread, and what it waits for ends inside a timer's callback. Exits
// 0 when the wait returns; a wait that goes on dies of SIGALRM.
[[noreturn]] void WaitEndedByATimerWithoutLoopThreads() {
  if (!kestrelix::testing::RefuseThreads()) _exit(2);
  alarm(5);
  const Runtime& rt = Runtime::Process();
  EventLoop& loop = rt.NextLoop();
  if (loop.threaded()) _exit(3);
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  Registration timer;  // on the loop; the process ends with _exit
  loop.Post([&] {
    timer = loop.Timer(Clock::now() + 5ms, [&] {
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
      cv.notify_all();
    });
  });
  rt.Wait([&] { return finished; }, mu, cv);
  _exit(0);
}

TEST(EventLoopTest, AWaitEndedByATimerReturnsWhereNoLoopThreadStarts) {
  if (!kestrelix::testing::FiltersAllowed())
    GTEST_SKIP() << "system-call filters are forbidden here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WaitEndedByATimerWithoutLoopThreads(), ::testing::ExitedWithCode(0), "");
}

TEST(EventLoopTest, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  struct Timer {
    const char* name;
    std::chrono::milliseconds at;
    bool cancel;
  };
  const Timer timers[] = {
      {"c", 60ms, false}, {"a", 0ms, false}, {"x", 30ms, true},
      {"b", 30ms, false}, {"y", 10ms, true}, {"past", -5ms, false},
  };
  EventLoop loop;
  std::mutex mu;
  std::vector<std::string> fired;
  std::promise<void> last;
  const auto start = Clock::now();
  std::vector<Registration> armed;  // on the loop
  OnLoop(loop, [&] {
    for (const auto& t : timers) {
      armed.push_back(loop.Timer(start + t.at, [&, name = t.name] {
        std::lock_guard<std::mutex> lock(mu);
        fired.push_back(name);
        if (fired.back() == "c") last.set_value();
      }));
      if (t.cancel) armed.back().Reset();
    }
  });
  last.get_future().wait();
  EXPECT_GE(Clock::now() - start, 60ms);
  std::this_thread::sleep_for(20ms);
  OnLoop(loop, [&] { armed.clear(); });  // withdrawing timers that fired does nothing
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(fired, (std::vector<std::string>{"past", "a", "b", "c"}));
}

TEST(EventLoopTest, PostRunsOnTheLoopInOrder) {
  EventLoop loop;
  std::vector<int> order;  // touched on the loop only
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&loop, &order, t] {
      for (int i = 0; i < 100; ++i) {
        loop.Post([&loop, &order, t, i] {
          EXPECT_TRUE(loop.InLoop());
          order.push_back(t * 1000 + i);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  std::vector<int> seen;
  OnLoop(loop, [&] { seen = order; });
  ASSERT_EQ(seen.size(), 400u);
  // Each poster's callbacks run in the order it posted them.
  for (int t = 0; t < 4; ++t) {
    int prev = -1;
    for (int v : seen) {
      if (v / 1000 != t) continue;
      EXPECT_GT(v % 1000, prev);
      prev = v % 1000;
    }
  }
}

// A watch reports readiness until it is removed; a callback may remove its own watch and
// close the descriptor, and an event already taken for it is then not delivered.
TEST(EventLoopTest, WatchUntilUnwatchedFromItsOwnCallback) {
  EventLoop loop;
  const int a = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const int b = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int calls_a = 0, calls_b = 0;
  Registration wa, wb;  // on the loop
  // Each callback removes both watches: whichever runs first, the other never runs.
  auto both_gone = [&] {
    wa.Reset();
    wb.Reset();
  };
  OnLoop(loop, [&] {
    wa = std::move(loop.WatchFd(a, EPOLLIN,
                                [&](std::uint32_t) {
                                  ++calls_a;
                                  both_gone();
                                })
                       .value);
    wb = std::move(loop.WatchFd(b, EPOLLIN,
                                [&](std::uint32_t) {
                                  ++calls_b;
                                  both_gone();
                                })
                       .value);
  });
  const std::uint64_t one = 1;
  ASSERT_EQ(write(a, &one, sizeof one), 8);
  ASSERT_EQ(write(b, &one, sizeof one), 8);
  std::this_thread::sleep_for(50ms);  // level-triggered: would repeat if still watched
  OnLoop(loop, [&] { EXPECT_EQ(calls_a + calls_b, 1); });
  close(a);
  close(b);
}

Task<int> AddLater(EventLoop* loop, int x, std::chrono::milliseconds after) {
  SleepUntil nap(*loop, Clock::now() + after);
  co_await nap;
  co_return x + 1;
}

Task<int> Chain(EventLoop* loop) {
  int sum = 0;
  // Bounded: ten awaits, each resumed by its own timer.
  for (int i = 0; i < 10; ++i) sum += co_await AddLater(loop, i, 1ms);
  co_return sum;
}

TEST(CoroutineTest, AwaitedTasksAndBlockOn) {
  EventLoop loop;
  const auto start = Clock::now();
  EXPECT_EQ(testing::BlockOn<int>(loop, [&] { return Chain(&loop); }), 55);
  EXPECT_GE(Clock::now() - start, 10ms);
  // A task that never waits ends inside Spawn, and its frame frees itself (ASan).
  int got = 0;
  OnLoop(loop, [&] { Spawn(AddLater(&loop, 41, 0ms), [&](int v) { got = v; }); });
  EXPECT_EQ(got, 42);
}

}  // namespace
}  // namespace kestrelix::net
