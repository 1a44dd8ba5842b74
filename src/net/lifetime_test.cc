// The lifetime rule of net/coro.h, awaiter by awaiter: a frame destroyed while suspended in
// it is never resumed, whatever the awaiter registered fires afterwards. Each row runs in a
// child process under the address sanitizer: a use after free fails that row alone.
// (The request's exchange and descriptor-slot waits have their own cases in
// http_async_test.cc; the UPnP and STUN awaiters have theirs in their modules' tests.)
#include "support/lifetime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/byte_budget.h"
#include "net/coro.h"
#include "net/fd_budget.h"
#include "net/http_async.h"
#include "net/resolver.h"
#include "net/runtime.h"

namespace kestrelix::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::SuspendedFrameCase;

// A gate a test opens from its own thread.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 5s, [this] { return open; });
  }
};

int Row(int index) {
  EventLoop loop;
  // Shared by the rows' parts; each row uses what it needs.
  std::atomic<bool> suspended{false};
  std::function<void(int)> done;  // Completion's
  Gate lookupGate;
  Resolver resolver(
      [&](const std::string&, Family) -> base::Result<std::vector<base::IP>> {
        lookupGate.Pass();
        return {{*base::IP::Parse("127.0.0.1")}, {}};
      },
      1);
  FdBudget fds(8);
  ByteBudget bodies(100);
  HeldBytes fullBodies = bodies.TryAcquire(100);
  Runtime rt({&loop}, fds, bodies, resolver);

  const auto sleepFor = [](EventLoop& l, std::atomic<bool>* s, Clock::duration d) -> Task<void> {
    SleepUntil nap(l, Clock::now() + d);
    *s = true;
    co_await nap;
    std::abort();  // never resumed
  };
  const auto fetch = [&](EventLoop& l, std::string url) -> Task<void> {
    HttpClient client;
    client.timeout = 3000ms;
    HttpRequest req;
    req.url = std::move(url);
    suspended = true;
    (void)co_await FetchOnLoop(rt, l, client, req, nullptr);
    std::abort();
  };

  const std::vector<SuspendedFrameCase> rows = {
      {"SleepUntil", [&](EventLoop& l) { return sleepFor(l, &suspended, 100ms); },
       [&] { return suspended.load(); }, [] { std::this_thread::sleep_for(150ms); }},
      {"Task awaiting a child",
       [&](EventLoop& l) {
         return [](EventLoop& lp, std::atomic<bool>* s, auto child) -> Task<void> {
           co_await child(lp, s, 100ms);
           std::abort();
         }(l, &suspended, sleepFor);
       },
       [&] { return suspended.load(); }, [] { std::this_thread::sleep_for(150ms); }},
      {"Completion",
       [&](EventLoop& l) {
         return [](EventLoop& lp, std::atomic<bool>* s, std::function<void(int)>* d) -> Task<void> {
           Completion<int> answer(lp, [s, d](std::function<void(int)> cb) {
             *d = std::move(cb);
             *s = true;
           });
           (void)co_await answer;
           std::abort();
         }(l, &suspended, &done);
       },
       [&] { return suspended.load(); }, [&] { std::thread([&] { done(7); }).join(); }},
      {"FetchOnLoop, waiting for body room",
       [&](EventLoop& l) { return fetch(l, "http://127.0.0.1:9/"); },
       [&] { return suspended.load(); }, [&] { fullBodies.Reset(); }},
      {"FetchOnLoop, waiting for a name lookup",
       [&](EventLoop& l) {
         fullBodies.Reset();
         return fetch(l, "http://lookup.test:9/");
       },
       [&] { return suspended.load(); }, [&] { lookupGate.Open(); }},
  };
  const int rc = testing::DestroyWhileSuspended(rows.at(static_cast<std::size_t>(index)), loop);
  lookupGate.Open();
  return rc;
}

TEST(LifetimeDeathTest, FrameDestroyedWhileSuspendedIsNeverResumed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* names[] = {"SleepUntil", "Task awaiting a child", "Completion",
                         "FetchOnLoop, waiting for body room",
                         "FetchOnLoop, waiting for a name lookup"};
  for (int i = 0; i < static_cast<int>(std::size(names)); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EXIT(std::exit(Row(i)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kestrelix::net
