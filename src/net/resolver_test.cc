#include "net/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrelix::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A lookup that blocks until released and counts its calls, standing in for a nameserver.
class GatedLookup {
 public:
  Resolver::LookupFn Fn() {
    return [this](const std::string& host, Family) -> base::Result<std::vector<base::IP>> {
      ++calls;
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return open_; });
      if (host == "missing.example") return {{}, base::Error::New("lookup missing.example: nope")};
      return {{*base::IP::Parse("198.51.100.7")}, {}};
    };
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(Resolver, ConcurrentCallersShareOneLookupAndTheOutcomeIsKept) {
  GatedLookup gate;
  Resolver r(gate.Fn(), 2);
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto a = r.Resolve("gw.example", Family::kV4, Clock::now() + std::chrono::seconds(10));
      if (!a.err && a.value.size() == 1 && a.value[0].String() == "198.51.100.7") ++ok;
    });
  }
  std::this_thread::sleep_for(milliseconds(100));
  gate.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(gate.calls, 1);

  // A failure is an outcome too, once retried: asked again, it is answered from the run's
  // memory.
  auto miss1 = r.Resolve("missing.example", Family::kV4, Clock::now() + std::chrono::seconds(5));
  auto miss2 = r.Resolve("MISSING.example", Family::kV4, Clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(miss1.err.text(), "lookup missing.example: nope");
  EXPECT_EQ(miss2.err.text(), "lookup missing.example: nope");
  EXPECT_EQ(gate.calls, 3);
  // Another family is another question.
  EXPECT_FALSE(r.Resolve("gw.example", Family::kV6, Clock::now() + std::chrono::seconds(5)).err);
  EXPECT_EQ(gate.calls, 4);
}

// A failed lookup is tried once more inside the caller's deadline: a lost answer followed
// by a good one is a success kept for the run; a second failure is kept; a retry that
// outlasts the caller's deadline leaves it the first failure, not a bare time-out.
TEST(Resolver, AFailureIsRetriedOnceBeforeItIsKept) {
  struct Case {
    const char* name;
    std::vector<bool> answers;  // per attempt: true answers, false fails
    milliseconds retry_takes;   // how long the second attempt takes
    std::string want;           // "" for the address
    int attempts;               // lookups made, the later caller included
  };
  const Case cases[] = {
      {"lost answer, then the address", {false, true}, milliseconds(0), "", 2},
      {"fails twice", {false, false}, milliseconds(0), "lookup gw.example: try 2", 2},
      {"retry outlasts the deadline",
       {false, true},
       milliseconds(400),
       "lookup gw.example: try 1",
       2},
  };
  for (const auto& c : cases) {
    std::atomic<int> calls{0};
    Resolver r(
        [&](const std::string& host, Family) -> base::Result<std::vector<base::IP>> {
          const int n = calls++;
          if (n == 1) std::this_thread::sleep_for(c.retry_takes);
          if (n < static_cast<int>(c.answers.size()) && c.answers[n])
            return {{*base::IP::Parse("198.51.100.7")}, {}};
          return {{}, base::Error::New("lookup " + host + ": try " + std::to_string(n + 1))};
        },
        1);
    const auto got = r.Resolve("gw.example", Family::kV4, Clock::now() + milliseconds(200));
    EXPECT_EQ(got.err.text(), c.want) << c.name;
    // The kept outcome, once the retry is done, serves a later caller without a lookup.
    std::this_thread::sleep_for(c.retry_takes + milliseconds(50));
    const auto later = r.Resolve("gw.example", Family::kV4, Clock::now() + milliseconds(500));
    EXPECT_EQ(later.err.text(), c.want == "lookup gw.example: try 1" ? "" : c.want) << c.name;
    EXPECT_EQ(calls.load(), c.attempts) << c.name;
  }
}

TEST(Resolver, DeadlineAndContextEndTheWaitWhileTheLookupHangs) {
  GatedLookup gate;
  Resolver r(gate.Fn(), 1);
  auto t0 = Clock::now();
  auto late = r.Resolve("slow.example", Family::kAny, t0 + milliseconds(200));
  EXPECT_EQ(late.err.text(), "lookup slow.example: timed out");
  EXPECT_LT(Clock::now() - t0, milliseconds(1000));

  // The run context's deadline counts when it comes first.
  auto ctx = base::Context::WithTimeout(milliseconds(150));
  t0 = Clock::now();
  auto expired = r.Resolve("slow.example", Family::kAny, t0 + std::chrono::seconds(30), ctx);
  EXPECT_TRUE(expired.err.Is(base::Context::DeadlineExceededError())) << expired.err.text();
  EXPECT_LT(Clock::now() - t0, milliseconds(1000));

  // A cancel (a stop signal) ends the wait at once.
  auto run = base::Context::Background();
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    run->Cancel();
  });
  t0 = Clock::now();
  auto stopped = r.Resolve("slow.example", Family::kAny, t0 + std::chrono::seconds(30), run);
  stopper.join();
  EXPECT_TRUE(stopped.err.Is(base::Context::CanceledError())) << stopped.err.text();
  EXPECT_LT(Clock::now() - t0, milliseconds(1000));
  // A done context fails at once, without asking.
  EXPECT_TRUE(r.Resolve("other.example", Family::kAny, Clock::now() + std::chrono::seconds(30), run)
                  .err.Is(base::Context::CanceledError()));

  EXPECT_EQ(gate.calls, 1);  // the one lookup still hangs; nobody asked twice
  gate.Open();
  auto later = r.Resolve("slow.example", Family::kAny, Clock::now() + std::chrono::seconds(5));
  EXPECT_FALSE(later.err) << later.err.text();
}

TEST(Resolver, LiteralsNeverReachThePool) {
  Resolver r(
      [](const std::string&, Family) -> base::Result<std::vector<base::IP>> {
        ADD_FAILURE() << "lookup of a literal";
        return {};
      },
      1);
  const auto past = Clock::now() - milliseconds(1);
  auto v4 = r.Resolve("198.51.100.1", Family::kV4, past);
  ASSERT_FALSE(v4.err);
  EXPECT_EQ(v4.value[0].String(), "198.51.100.1");
  EXPECT_FALSE(r.Resolve("2001:db8::1", Family::kAny, past).err);
  EXPECT_EQ(r.Resolve("2001:db8::1", Family::kV4, past).err.text(),
            "lookup 2001:db8::1: no suitable address found");
}

TEST(Resolver, NoThreadMeansAnErrorNotAHang) {
  Resolver r([](const std::string&, Family) -> base::Result<std::vector<base::IP>> { return {}; },
             0);
  const auto t0 = Clock::now();
  auto a = r.Resolve("gw.example", Family::kAny, t0 + std::chrono::seconds(30));
  EXPECT_EQ(a.err.text(), "lookup gw.example: no resolver thread could start");
  EXPECT_LT(Clock::now() - t0, milliseconds(500));
}

TEST(Resolve, TheRunResolverAsksTheSystem) {
  auto a = Resolve("localhost", Family::kV4, Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(a.err) << a.err.text();
  EXPECT_TRUE(a.value[0].IsLoopback());
}

}  // namespace
}  // namespace kestrelix::net
