#include "upnp/host_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/coro.h"
#include "net/event_loop.h"

namespace kestrelix::upnp {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kST[] = "urn:schemas-upnp-org:service:WANIPConnection:1";

Link Eth0() {
  Link l;
  l.ifname = "eth0";
  l.local = *base::IP::Parse("10.0.0.2");
  l.subnets = {{*base::IP::Parse("10.0.0.2"), 24}};
  l.own = {*base::IP::Parse("10.0.0.2")};
  return l;
}

std::string Answer(int host) {
  return std::string("HTTP/1.1 200 OK\r\nST: ") + kST + "\r\nUSN: uuid:" + std::to_string(host) +
         "\r\nLOCATION: http://10.0.0." + std::to_string(host) + ":5000/d.xml\r\n\r\n";
}

// A search the test ends: each run hands the sink `early` at once, then waits until the
// test ends it (or its window does), hands it `late` and returns `err`.
class FakeSearch {
 public:
  std::vector<std::string> early, late;
  base::Error err;

  SearchRunner Runner() {
    return [this](const net::Runtime&, net::EventLoop& loop, std::shared_ptr<const HostInterfaces>,
                  std::string, Clock::time_point end, AnswerSink* sink) -> net::Task<base::Error> {
      ++runs_;
      for (const std::string& d : early) sink->Take(d, Eth0());
      // Bounded by the window: a look every 2 ms.
      while (!ended_ && Clock::now() < end) {
        net::SleepUntil look(loop, std::min(end, Clock::now() + milliseconds(2)));
        co_await look;
      }
      // Bounded by `late`; as the real search, no read once the sink is full.
      for (const std::string& d : late) {
        if (!sink->Full()) sink->Take(d, Eth0());
      }
      co_return err;
    };
  }
  void End() { ended_ = true; }
  int runs() const { return runs_; }

 private:
  std::atomic<int> runs_{0};
  std::atomic<bool> ended_{false};
};

using Answers = base::Result<std::vector<SearchAnswer>>;

// Starts a search on `loop`; its answers arrive in the future.
std::future<Answers> StartSearch(net::EventLoop& loop, SharedSearches& searches, std::string st,
                                 milliseconds window) {
  auto done = std::make_shared<std::promise<Answers>>();
  auto got = done->get_future();
  loop.Post([&loop, &searches, st, window, done] {
    net::Spawn(searches.Search(net::Runtime::Process(), loop,
                               std::make_shared<const HostInterfaces>(), st, window),
               [done](Answers a) { done->set_value(a); });
  });
  return got;
}

// Waits (at most 5 s) until `done` holds.
template <typename F>
bool Eventually(F done) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// A first call starts a search; a second asks while it runs, from another loop. The test
// ends the search once the second call has joined it, started its own or (when
// `secondLeavesFirst`) come back at the end of its own window.
TEST(SharedSearchesTest, SecondCallWhileASearchRuns) {
  struct Case {
    const char* name;
    milliseconds firstWindow, secondWindow;
    std::string secondST;
    int early, late;  // distinct answers before and after the second call came back
    bool fails;
    bool joins;              // else: a second search runs beside the first
    bool secondLeavesFirst;  // its window ends while the search goes on
    std::size_t firstGets, secondGets;
  } cases[] = {
      // Same window: one search, the same answers for both.
      {"shared", milliseconds(5000), milliseconds(5000), kST, 1, 1, false, true, false, 2, 2},
      // A shorter window joins and leaves at its end with what was counted by then.
      {"leaves at its own end", milliseconds(5000), milliseconds(200), kST, 1, 1, false, true, true,
       2, 1},
      // A search too short for the second call's window is not joined.
      {"too short to join", milliseconds(300), milliseconds(5000), kST, 1, 1, false, false, false,
       2, 2},
      // Another search target is another search.
      {"other target", milliseconds(5000), milliseconds(5000),
       "urn:schemas-upnp-org:service:WANPPPConnection:1", 1, 1, false, false, false, 2, 0},
      // The cap holds for every caller.
      {"cap", milliseconds(5000), milliseconds(5000), kST, 10, 5, false, true, false,
       kMaxSearchAnswers, kMaxSearchAnswers},
      // A failed search fails every caller still waiting on it.
      {"failure", milliseconds(5000), milliseconds(5000), kST, 1, 0, true, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSearch fake;
    for (int i = 0; i < c.early; ++i) fake.early.push_back(Answer(10 + i));
    for (int i = 0; i < c.late; ++i) fake.late.push_back(Answer(100 + i));
    if (c.fails) fake.err = base::Error::New("ssdp search: poll: boom");
    SharedSearches searches(fake.Runner());
    net::EventLoop loopA, loopB;

    auto firstDone = StartSearch(loopA, searches, kST, c.firstWindow);
    ASSERT_TRUE(Eventually([&] { return fake.runs() == 1; }));
    auto secondDone = StartSearch(loopB, searches, c.secondST, c.secondWindow);
    if (c.joins) {
      ASSERT_TRUE(Eventually([&] { return searches.counts().joined == 1; }));
    } else {
      ASSERT_TRUE(Eventually([&] { return fake.runs() == 2; }));
    }
    if (c.secondLeavesFirst) {
      ASSERT_EQ(secondDone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    fake.End();
    const Answers first = firstDone.get();
    const Answers second = secondDone.get();

    EXPECT_EQ(fake.runs(), c.joins ? 1 : 2);
    EXPECT_EQ(searches.counts().started, c.joins ? 1u : 2u);
    if (c.fails) {
      EXPECT_EQ(first.err.text(), "ssdp search: poll: boom");
      EXPECT_EQ(second.err.text(), "ssdp search: poll: boom");
      continue;
    }
    ASSERT_FALSE(first.err);
    ASSERT_FALSE(second.err);
    EXPECT_EQ(first.value.size(), c.firstGets);
    ASSERT_EQ(second.value.size(), c.secondGets);
    // Whoever shares a search sees its answers in the one arrival order, each on the link
    // that received it.
    for (std::size_t i = 0; i < second.value.size() && c.secondST == kST; ++i) {
      EXPECT_EQ(second.value[i].location, first.value[i].location);
      EXPECT_EQ(second.value[i].via.ifname, "eth0");
    }
  }
}

TEST(SharedSearchesTest, ASearchThatEndedIsNotJoined) {
  FakeSearch fake;
  fake.early = {Answer(1)};
  fake.End();  // every run ends at once
  SharedSearches searches(fake.Runner());
  net::EventLoop loop;
  for (int i = 0; i < 3; ++i) {
    auto r = StartSearch(loop, searches, kST, milliseconds(5000)).get();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.size(), 1u);
  }
  EXPECT_EQ(fake.runs(), 3);
  EXPECT_EQ(searches.counts().joined, 0u);
}

}  // namespace
}  // namespace kestrelix::upnp
