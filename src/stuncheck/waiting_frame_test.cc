// A behaviour test's frame destroyed while it waits, for an answer, for a descriptor slot
// or for its server's name: nothing of it may run afterwards (the exchange's retransmission
// and time-out timer, the socket's watch, the budget's answer), and no descriptor slot
// stays taken.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/coro.h"
#include "net/event_loop.h"
#include "net/fd_budget.h"
#include "stuncheck/behavior_tests.h"
#include "stuncheck/host_resolver.h"
#include "stuncheck/stuncheck.h"
#include "support/block_on.h"
#include "support/fake_stun_server.h"
#include "support/loop_task.h"
#include "support/stun_blocking.h"

namespace kestrelix::stuncheck {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeStunServer;
using testing::KeptTask;
using testing::OnLoop;

// What the test's frame waits for when it is destroyed.
enum class WaitsFor { kExchange, kSlot, kLookup };

// 0 when a frame destroyed while its server's name is looked up on the blocking pool is
// not resumed when the lookup ends.
int DestroyWhileLookingUp() {
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, answer = false;
  SetHostResolver([&](std::string_view, AddressFamily, std::chrono::steady_clock::time_point) {
    std::unique_lock<std::mutex> lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return answer; });
    return base::Result<std::vector<base::IP>>{{*base::IP::Parse("127.0.0.1")}, {}};
  });
  net::EventLoop& loop = TestRuntime().NextLoop();
  KeptTask holder;
  OnLoop(loop, [&] {
    holder = testing::Keep(
        resolveOnLoop(loop, "udp4", "stun.test:3478", std::chrono::steady_clock::now() + 10s));
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, 5s, [&] { return asked; })) return 2;
  }
  OnLoop(loop, [&] { holder.h.destroy(); });
  {
    std::lock_guard<std::mutex> lock(mu);
    answer = true;
    cv.notify_all();
  }
  std::this_thread::sleep_for(100ms);  // the lookup ends and posts back
  OnLoop(loop, [] {});
  return 0;
}

// 0 when nothing of the destroyed frame ran afterwards (the sanitizer reports otherwise)
// and every slot is back in the budget.
int DestroyWhileWaiting(WaitsFor what) {
  constexpr auto kWait = 300ms;
  TestRuntime().stun_wait = kWait;
  TestRuntime().stun_rto = 50ms;  // the exchange's timer is a retransmission's when destroyed
  FakeStunServer s;
  s.SetHandler([](const FakeRequest&) { return std::vector<FakeReply>{}; });  // silent
  net::EventLoop& loop = TestRuntime().NextLoop();
  std::vector<net::FdSlot> held;
  if (what == WaitsFor::kSlot) {
    // Bounded by the budget's capacity.
    while (auto slot = net::ProcessFdBudget().TryAcquire({net::FdKind::kStun, 0}))
      held.push_back(std::move(slot));
  }
  detectState state{"ipv4", "", ""};
  TestInputs in{{&TestRuntime(), &loop, std::chrono::steady_clock::now() + 10 * kWait},
                &networkTypeOf("ipv4", s.Primary()),
                s.Endpoint(0),
                base::IP::Parse("127.0.0.1"),
                &state};
  MappedResult out;
  KeptTask holder;
  OnLoop(loop, [&] { holder = testing::Keep(mappingTestsRFC5389OnLoop(&in, &out)); });
  if (what == WaitsFor::kExchange) {
    // Bounded: the first request leaves within the pacing of one opening.
    // Bounded: the first request leaves within the pacing of one opening, the first
    // retransmission 50 ms later.
    for (int i = 0; i < 100 && s.requests() < 2; ++i) std::this_thread::sleep_for(5ms);
    if (s.requests() != 2) return 2;
  } else {
    for (int i = 0; i < 100 && net::ProcessFdBudget().waiting() == 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    if (net::ProcessFdBudget().waiting() != 1) return 2;
  }
  OnLoop(loop, [&] { holder.h.destroy(); });  // the test's frame goes with it
  held.clear();                               // a slot frees: the budget answers
  std::this_thread::sleep_for(20ms);          // a datagram sent before the destruction lands
  const int sent = s.requests();
  std::this_thread::sleep_for(2 * kWait);  // the exchange's wait would have ended
  if (s.requests() != sent) return 4;      // a retransmission after the frame was gone
  return net::ProcessFdBudget().in_use() == 0 ? 0 : 3;
}

TEST(WaitingFrameDeathTest, DestroyedWhileWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto what : {WaitsFor::kExchange, WaitsFor::kSlot, WaitsFor::kLookup}) {
    SCOPED_TRACE(what == WaitsFor::kExchange ? "exchange"
                 : what == WaitsFor::kSlot   ? "descriptor slot"
                                             : "server name lookup");
    EXPECT_EXIT(
        std::exit(what == WaitsFor::kLookup ? DestroyWhileLookingUp() : DestroyWhileWaiting(what)),
        ::testing::ExitedWithCode(0), "");
  }
}

// A server's name lookup that the pool does not answer (a busy pool, a resolver that hangs)
// ends at the caller's deadline with the resolver's own text.
TEST(WaitingFrameTest, ANameLookupEndsAtItsDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, left = false;
  SetHostResolver([&](std::string_view, AddressFamily, std::chrono::steady_clock::time_point) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 5s, [&] { return release; });
    left = true;
    cv.notify_all();
    return base::Result<std::vector<base::IP>>{{*base::IP::Parse("127.0.0.1")}, {}};
  });
  net::EventLoop& loop = TestRuntime().NextLoop();
  const auto start = std::chrono::steady_clock::now();
  auto r = testing::BlockOn<base::Result<UDPAddr>>(
      loop, [&] { return resolveOnLoop(loop, "udp4", "stun.test:3478", start + 100ms); });
  const auto took = std::chrono::steady_clock::now() - start;
  {
    std::unique_lock<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return left; });  // the pool thread is out of this frame
  }
  SetHostResolver(nullptr);
  EXPECT_EQ(r.err.text(), "lookup stun.test: timed out");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace kestrelix::stuncheck
