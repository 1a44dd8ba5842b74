#include "stuncheck/vote.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "model/model.h"
#include "net/event_loop.h"
#include "net/fd_budget.h"
#include "stuncheck/detect.h"
#include "support/fake_stun_server.h"
#include "support/stun_blocking.h"

namespace kestrelix::stuncheck {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A scripted per-server verdict: type ("" = failed), delay, own error lines, method.
struct Verdict {
  std::string type;
  std::chrono::milliseconds delay{0};
  std::vector<std::string> errors{};
  std::string method = kRFC5780;
};

// Detector over a script keyed by server; `finished` counts detections that ended (late
// ones included), so tests can wait for them before the script goes away.
net::Task<base::Result<DetectResult>> ScriptedDetection(
    std::shared_ptr<const std::map<std::string, Verdict>> script,
    std::shared_ptr<std::atomic<int>> finished, LoopEnv env, std::string server,
    std::string localIP) {
  const Verdict v = script->at(server);
  net::SleepUntil delay(*env.loop, Clock::now() + v.delay);  // a named awaiter (net/coro.h)
  co_await delay;
  DetectResult r;
  r.Server = server;
  r.ExternalIP = localIP;
  r.Errors = v.errors;
  r.RFCMethod = v.method;
  base::Error err;
  if (v.type.empty()) {
    r.NATType = kInconclusive;
    err = base::Error::New("inconclusive");
  } else {
    r.NATType = v.type;
  }
  ++*finished;
  co_return base::Result<DetectResult>{r, err};
}

Detector Scripted(std::shared_ptr<const std::map<std::string, Verdict>> script,
                  std::shared_ptr<std::atomic<int>> finished) {
  return [script, finished](LoopEnv env, std::string server, std::string localIP, std::string) {
    return ScriptedDetection(script, finished, env, std::move(server), std::move(localIP));
  };
}

struct VoteRun {
  base::Result<DetectResult> got;
  std::chrono::milliseconds took;
};

VoteRun RunVote(const std::vector<std::pair<std::string, Verdict>>& servers,
                std::chrono::milliseconds bound = 5s) {
  auto script = std::make_shared<std::map<std::string, Verdict>>();
  std::vector<std::string> names;
  for (const auto& [name, v] : servers) {
    (*script)[name] = v;
    names.push_back(name);
  }
  auto finished = std::make_shared<std::atomic<int>>(0);
  const auto start = Clock::now();
  auto got = Vote(names, "10.0.0.2", "ipv4", Scripted(script, finished), bound);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return {got, took};
}

TEST(VoteTest, Tally) {
  // One vote suffices.
  auto one = RunVote({{"a:1", {kFullCone}}});
  EXPECT_FALSE(one.got.err);
  EXPECT_EQ(one.got.value.NATType, kFullCone);
  EXPECT_EQ(one.got.value.Server, "a:1");

  // Majority; the winner's first record to arrive, not the first in list order.
  auto major =
      RunVote({{"a:1", {kFullCone, 60ms}}, {"b:1", {kSymmetric}}, {"c:1", {kFullCone, 20ms}}});
  EXPECT_FALSE(major.got.err);
  EXPECT_EQ(major.got.value.NATType, kFullCone);
  EXPECT_EQ(major.got.value.Server, "c:1");
  EXPECT_EQ(major.got.value.ExternalIP, "10.0.0.2");

  // A tie goes to the type an RFC 5780 result backs, although the fallback arrived first.
  auto tie = RunVote({{"a:1", {kFullCone, 40ms}}, {"b:1", {kSymmetric, 0ms, {}, kRFC5389}}});
  EXPECT_FALSE(tie.got.err);
  EXPECT_EQ(tie.got.value.NATType, kFullCone);

  // A combination text is tallied like any type and can win.
  const std::string combo =
      "address dependent[NatMappingBehavior] address dependent[NatFilteringBehavior]\n";
  auto c = RunVote({{"a:1", {combo}}, {"b:1", {combo}}, {"c:1", {kSymmetric}}});
  EXPECT_FALSE(c.got.err);
  EXPECT_EQ(c.got.value.NATType, combo);
}

// Most votes first; among the types tied for them, one that an RFC 5780 result backs,
// then the one whose first record arrived first.
TEST(VoteTest, ElectionAndTies) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> arrived;  // type, method
    std::size_t record;
    std::int64_t votes, rfc5780;
  };
  const Case cases[] = {
      {"one vote", {{kFullCone, kRFC5780}}, 0, 1, 1},
      {"tie: the RFC 5780 one, although later",
       {{kSymmetric, kRFC5389}, {kFullCone, kRFC5780}},
       1,
       1,
       1},
      {"tie, no RFC 5780 result: the earliest",
       {{kSymmetric, kRFC5389}, {kFullCone, kRFC3489}},
       0,
       1,
       0},
      {"tie, both backed: the earliest", {{kSymmetric, kRFC5780}, {kFullCone, kRFC5780}}, 0, 1, 1},
      {"a majority of fallbacks still wins",
       {{kSymmetric, kRFC5389}, {kSymmetric, kRFC3489}, {kFullCone, kRFC5780}},
       0,
       2,
       0},
      {"tie 2:2, one backed",
       {{kSymmetric, kRFC3489},
        {kPortRestrictedCone, kRFC5389},
        {kPortRestrictedCone, kRFC5780},
        {kSymmetric, kRFC5389}},
       1,
       2,
       1},
      {"tie 2:2, both backed: the earliest",
       {{kSymmetric, kRFC5389},
        {kFullCone, kRFC5780},
        {kSymmetric, kRFC5780},
        {kFullCone, kRFC5389}},
       0,
       2,
       1},
      {"nothing usable", {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<DetectResult> valid;
    for (const auto& [type, method] : c.arrived) {
      DetectResult r;
      r.NATType = type;
      r.RFCMethod = method;
      valid.push_back(r);
    }
    const Election e = Elect(valid);
    EXPECT_EQ(e.record, c.record) << c.name;
    EXPECT_EQ(e.votes, c.votes) << c.name;
    EXPECT_EQ(e.rfc5780, c.rfc5780) << c.name;
  }
}

// An untranslated path with open filtering (reported as OpenInternet) and a translated
// Full Cone share CheckType's name but are different answers: neither counts as agreeing
// with the other.
TEST(VoteTest, OpenPathAndFullConeAreTalliedApart) {
  const auto record = [](const char* mapping, const char* method) {
    DetectResult r;
    r.NATType = kFullCone;
    r.MappingBehavior = mapping;
    r.FilteringBehavior = kEndpointIndependent;
    r.RFCMethod = method;
    return r;
  };
  const std::vector<DetectResult> valid = {record(kNoNAT, kRFC5780),
                                           record(kEndpointIndependent, kRFC5780),
                                           record(kEndpointIndependent, kRFC3489)};
  const Election e = Elect(valid);
  EXPECT_EQ(e.record, 1u);
  EXPECT_EQ(e.votes, 2);
  EXPECT_EQ(e.rfc5780, 1);
}

// The counts a vote returns: servers asked, usable verdicts, agreeing with the winner, and
// RFC 5780 results among those; on a failed vote only the servers asked.
TEST(VoteTest, Counts) {
  auto won = RunVote({{"a:1", {kFullCone, 0ms, {}, kRFC5780}},
                      {"b:1", {kSymmetric, 0ms, {}, kRFC5389}},
                      {"c:1", {"", 0ms, {}}},
                      {"d:1", {kFullCone, 20ms, {}, kRFC5389}}});
  ASSERT_FALSE(won.got.err);
  EXPECT_EQ(won.got.value.Vote, (VoteCounts{4, 3, 2, 1}));

  auto failed = RunVote({{"a:1", {"", 0ms, {}}}, {"b:1", {"", 0ms, {}}}});
  EXPECT_TRUE(failed.got.err);
  EXPECT_EQ(failed.got.value.Vote, (VoteCounts{2, 0, 0, 0}));

  // A server still running at the bound is asked but gave nothing usable.
  auto bound = RunVote({{"a:1", {kSymmetric, 0ms, {}, kRFC5389}}, {"b:1", {kFullCone, 1s}}}, 200ms);
  EXPECT_FALSE(bound.got.err);
  EXPECT_EQ(bound.got.value.Vote, (VoteCounts{2, 1, 1, 0}));

  EXPECT_EQ(Vote({}, "", "ipv4", nullptr, 1s).value.Vote, VoteCounts{});
}

TEST(VoteTest, ErrorLines) {
  // Failures of every server are kept, also those of servers whose verdict did not count.
  auto mixed = RunVote({{"a:1", {"", 0ms, {"RFC5780/a:1: x", "RFC5389/a:1: y", "RFC3489/a:1: z"}}},
                        {"b:1", {kSymmetric, 50ms, {"RFC5780/b:1: w"}}}});
  EXPECT_FALSE(mixed.got.err);
  EXPECT_EQ(mixed.got.value.NATType, kSymmetric);
  EXPECT_EQ(mixed.got.value.Errors,
            (std::vector<std::string>{"a:1: inconclusive", "RFC5780/a:1: x", "RFC5389/a:1: y",
                                      "RFC3489/a:1: z", "RFC5780/b:1: w"}));

  // Nobody usable: the lines of every server in arrival order.
  auto none = RunVote({{"a:1", {"", 40ms, {"RFC3489/a:1: q"}}}, {"b:1", {"", 0ms, {}}}});
  EXPECT_EQ(none.got.err.text(), "inconclusive: no valid results");
  EXPECT_EQ(none.got.value.NATType, kInconclusive);
  EXPECT_EQ(none.got.value.Server, "");
  EXPECT_EQ(none.got.value.Errors,
            (std::vector<std::string>{"b:1: inconclusive", "a:1: inconclusive", "RFC3489/a:1: q"}));

  auto empty = Vote({}, "", "ipv4", nullptr, 1s);
  EXPECT_EQ(empty.err.text(), "no servers available");
  EXPECT_EQ(empty.value.NATType, kInconclusive);
  EXPECT_EQ(empty.value.Errors, std::vector<std::string>{"no servers available"});
}

TEST(VoteTest, TimeBoundLeavesLateTasksRunning) {
  auto script = std::make_shared<std::map<std::string, Verdict>>(
      std::map<std::string, Verdict>{{"a:1", {kFullCone, 1500ms}}, {"b:1", {kSymmetric, 1500ms}}});
  auto finished = std::make_shared<std::atomic<int>>(0);
  const auto start = Clock::now();
  auto got = Vote({"a:1", "b:1"}, "", "ipv4", Scripted(script, finished), 100ms);
  const auto took = Clock::now() - start;
  EXPECT_EQ(got.err.text(), "inconclusive: no valid results");
  EXPECT_TRUE(got.value.Errors.empty());
  EXPECT_GE(took, 100ms);
  EXPECT_EQ(*finished, 0) << "the vote must return at its bound, not wait for its servers";
  script.reset();  // the tasks own their copy; the vote's caller has moved on
  while (*finished < 2) std::this_thread::sleep_for(10ms);
}

// The bound fires while real detections are in their exchanges: the vote returns then,
// its late results are dropped, and each late detection still closes its associations
// (their descriptor slots come back) once its own time-outs have run.
TEST(VoteTest, BoundFiresWithAssociationsInFlight) {
  TestRuntime().stun_wait = 200ms;
  testing::FakeStunServer silent;
  const std::vector<std::string> servers(8, silent.Primary());
  const auto start = Clock::now();
  auto r = Vote(servers, "127.0.0.1", "ipv4", DetectOnLoop, 100ms);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.err.text(), "inconclusive: no valid results");
  EXPECT_TRUE(r.value.Errors.empty());
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 200ms) << "the vote ends at its bound, not with its exchanges";
  EXPECT_GT(net::ProcessFdBudget().in_use(), 0u) << "the detections are still in flight";
  // Each late detection waits out four time-outs of 200 ms.
  const auto until = Clock::now() + 3s;
  while (net::ProcessFdBudget().in_use() > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(net::ProcessFdBudget().in_use(), 0u);
  TestRuntime().stun_wait = net::kStunWait;
}

// The process ends promptly after a vote returned at its bound, its late tasks still in
// real exchanges (each waiting out its time-outs); nothing crashes on the way out.
TEST(VoteDeathTest, ExitWithLateTasksRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = Clock::now();
  EXPECT_EXIT(
      {
        TestRuntime().stun_wait = 2s;
        testing::FakeStunServer silent;
        std::vector<std::string> servers(20, silent.Primary());
        auto r = Vote(servers, "127.0.0.1", "ipv4", DetectOnLoop, 100ms);
        std::exit(r.err.text() == "inconclusive: no valid results" ? 7 : 1);
      },
      ::testing::ExitedWithCode(7), "");
  // Each late task needs 8 s (four time-outs of 2 s).
  EXPECT_LT(Clock::now() - start, 4s) << "late tasks must not hold the process";
}

// Many links at once in a process whose descriptor limit leaves room for only a fraction
// of the associations they need together: associations wait for free slots inside their
// votes' bounds, every vote is won, and no text carries the system's descriptor error.
// Runs in the child of the test below; 7 when all went well.
int ManyLinksAtASmallDescriptorLimit() {
  constexpr int kLinks = 16, kServers = 6, kSlots = 24;  // 96 detections at once
  std::vector<std::unique_ptr<testing::FakeStunServer>> servers;
  std::string list;
  for (int i = 0; i < kServers; ++i) {
    servers.push_back(std::make_unique<testing::FakeStunServer>());
    servers.back()->SetHandler(testing::NatHandler(
        servers.back().get(), {testing::Mapping::kEndpointIndependent,
                               testing::Filtering::kAddressPortDependent, true, true}));
    list += (i ? "," : "") + servers.back()->Primary();
  }
  setenv(model::kServersIPv4Env, list.c_str(), 1);
  net::LoopCount();  // the loops' own descriptors are open before the limit is set
  int open = 0;
  for (int fd = 0; fd < 4096; ++fd) open += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  std::size_t limit = static_cast<std::size_t>(open) + kSlots;
  while (net::FdBudgetSlots(limit, static_cast<std::size_t>(open)) < kSlots) ++limit;  // < 100
  rl.rlim_cur = static_cast<rlim_t>(limit);
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
  if (net::ProcessFdBudget().capacity() > static_cast<std::size_t>(kSlots) + 2) return 3;
  TestRuntime().stun_wait = 200ms;  // after the budget is sized at the lowered limit

  std::mutex mu;
  std::condition_variable cv;
  int done = 0, won = 0;
  bool emfile = false;
  for (int i = 0; i < kLinks; ++i) {
    DetectDefaultServersAsync(TestRuntime(), "127.0.0." + std::to_string(2 + i), "ipv4",
                              [&](base::Result<DetectResult> r) {
                                std::lock_guard<std::mutex> lock(mu);
                                ++done;
                                if (!r.err && r.value.NATType == kPortRestrictedCone) ++won;
                                for (const auto& e : r.value.Errors) {
                                  if (e.find("Too many open files") != std::string::npos)
                                    emfile = true;
                                }
                                cv.notify_all();
                              });
  }
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done == kLinks; });
  return won == kLinks && !emfile ? 7 : 1;
}

TEST(VoteDeathTest, ManyLinksAtASmallDescriptorLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ManyLinksAtASmallDescriptorLimit()), ::testing::ExitedWithCode(7), "");
}

TEST(VoteTest, AllServersAtOnce) {
  std::vector<std::pair<std::string, Verdict>> servers;
  for (int i = 0; i < 40; ++i)
    servers.push_back({"s" + std::to_string(i) + ":1", {kFullCone, 200ms}});
  auto r = RunVote(servers);
  EXPECT_FALSE(r.got.err);
  // One after another would take 8 s.
  EXPECT_LT(r.took, 3s) << "servers must be asked in parallel";
}

// The default bound: every server's wait plus the slack, but never past the longest
// detection of one server (and its name's resolution).
TEST(VoteTest, DefaultBoundIsTheLongestDetectionAtMost) {
  TestRuntime().stun_wait = 3000ms;
  struct Case {
    std::vector<std::string> servers;
    std::chrono::milliseconds bound;
  };
  const std::vector<std::string> literals(29, "198.51.100.1:3478");
  std::vector<std::string> named = literals;
  named[3] = "stun.example.net:3478";
  const Case cases[] = {
      {{"198.51.100.1:3478", "198.51.100.2:3478"}, 11000ms},  // 2 x 3 + 5
      {std::vector<std::string>(8, "198.51.100.1:3478"), 29000ms},
      {literals, 31000ms},  // 30 + 1
      {named, 34000ms},     // 3 + 30 + 1
  };
  for (const auto& c : cases)
    EXPECT_EQ(DefaultBound(c.servers, TestRuntime().stun_wait), c.bound) << c.servers.size();
  TestRuntime().stun_wait = net::kStunWait;
}

// With every slot of the associations' share held by other work, the vote still ends by
// its bound, and every server it could not ask says why.
TEST(VoteTest, NoFreeDescriptorEndsByTheBoundAndSaysSo) {
  TestRuntime().stun_wait = 200ms;
  std::vector<std::unique_ptr<testing::FakeStunServer>> servers;
  std::string list;
  for (int i = 0; i < 12; ++i) {
    servers.push_back(std::make_unique<testing::FakeStunServer>());
    list += (i ? "," : "") + servers.back()->Primary();
  }
  setenv(model::kServersIPv4Env, list.c_str(), 1);
  std::vector<net::FdSlot> held;
  // Bounded by the budget's capacity.
  while (auto s = net::ProcessFdBudget().TryAcquire({net::FdKind::kStun, 1}))
    held.push_back(std::move(s));
  const auto start = Clock::now();
  auto r = DetectDefaultServersWithLocal("127.0.0.1", "ipv4");
  const auto took = Clock::now() - start;
  unsetenv(model::kServersIPv4Env);
  held.clear();
  TestRuntime().stun_wait = net::kStunWait;

  EXPECT_EQ(r.err.text(), "inconclusive: no valid results");
  EXPECT_LE(took, 3000ms + 100ms) << "min(12 x 0.2 + 5, 10 x 0.2 + 1) s";
  ASSERT_FALSE(r.value.Errors.empty());
  for (const auto& e : r.value.Errors) {
    EXPECT_NE(e.find("no descriptor free"), std::string::npos) << e;
  }
  EXPECT_EQ(r.value.Errors.size(), 12u * 4) << "each server and its three methods";
}

// The whole vote over the environment's server list against fake servers on loopback.
TEST(VoteTest, DefaultServersFromEnvironment) {
  TestRuntime().stun_wait = 200ms;
  using testing::FakeStunServer;
  using testing::Filtering;
  using testing::Mapping;
  FakeStunServer a, b, c;
  a.SetHandler(
      testing::NatHandler(&a, {Mapping::kEndpointIndependent, Filtering::kAddressDependent}));
  b.SetHandler(
      testing::NatHandler(&b, {Mapping::kAddressPortDependent, Filtering::kAddressPortDependent}));
  c.SetHandler(
      testing::NatHandler(&c, {Mapping::kEndpointIndependent, Filtering::kAddressDependent}));
  const std::string list = a.Primary() + "," + b.Primary() + ",stun.example.net," + c.Primary();
  setenv(model::kServersIPv4Env, list.c_str(), 1);
  auto r = DetectDefaultServersWithLocal("127.0.0.1", "ipv4");
  unsetenv(model::kServersIPv4Env);
  TestRuntime().stun_wait = net::kStunWait;

  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value.NATType, kRestrictedCone);
  EXPECT_EQ(r.value.RFCMethod, kRFC5780);
  EXPECT_EQ(r.value.ExternalIP, "203.0.113.5");
  EXPECT_EQ(r.value.ExternalPort, 40000);
  ASSERT_EQ(r.value.Errors.size(), 4u);
  // An entry without a port fails like an unresolvable server (and sends nothing).
  const std::string why = ": address stun.example.net: missing port in address";
  EXPECT_EQ(r.value.Errors,
            (std::vector<std::string>{"stun.example.net" + why, "RFC5780/stun.example.net" + why,
                                      "RFC5389/stun.example.net" + why,
                                      "RFC3489/stun.example.net" + why}));
}

// Three silent servers and two good ones, and a sender elsewhere that answers every
// request it sees with datagrams that are not the answer: the verdict, the external
// address and the error lines come from the good servers and the silent ones alone, and
// the spray does not stretch any wait.
TEST(VoteTest, OffPathSprayDecidesNothing) {
  using testing::FakeStunServer;
  using testing::Sprayer;
  constexpr auto kWait = 200ms;
  struct Case {
    const char* name;
    unsigned kinds;
  };
  const Case cases[] = {
      {"zero transaction IDs", Sprayer::kZeroID},
      {"wrong transaction IDs", Sprayer::kWrongID},
      {"garbage and short datagrams", Sprayer::kGarbage},
      {"the request reflected", Sprayer::kOwnRequest},
      {"all at once",
       Sprayer::kZeroID | Sprayer::kWrongID | Sprayer::kGarbage | Sprayer::kOwnRequest},
  };
  TestRuntime().stun_wait = kWait;
  for (const auto& c : cases) {
    Sprayer sprayer(c.kinds);
    FakeStunServer good1, good2, silent1, silent2, silent3;
    // The good answers come after the spray.
    const testing::NatOptions prc{testing::Mapping::kEndpointIndependent,
                                  testing::Filtering::kAddressPortDependent, true, true, 30ms};
    good1.SetHandler(sprayer.Watch(&good1, testing::NatHandler(&good1, prc)));
    good2.SetHandler(sprayer.Watch(&good2, testing::NatHandler(&good2, prc)));
    std::string list;
    for (FakeStunServer* s : {&silent1, &silent2, &silent3}) {
      s->SetHandler(sprayer.Watch(s, nullptr));
      list += s->Primary() + ",";
    }
    list += good1.Primary() + "," + good2.Primary();
    setenv(model::kServersIPv4Env, list.c_str(), 1);
    const auto start = Clock::now();
    auto r = DetectDefaultServersWithLocal("127.0.0.1", "ipv4");
    const auto took = Clock::now() - start;
    unsetenv(model::kServersIPv4Env);

    EXPECT_GT(sprayer.sent(), 0) << c.name;
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.text();
    EXPECT_EQ(r.value.NATType, kPortRestrictedCone) << c.name;
    EXPECT_TRUE(r.value.Server == good1.Primary() || r.value.Server == good2.Primary()) << c.name;
    EXPECT_EQ(r.value.ExternalIP, "203.0.113.5") << c.name;
    EXPECT_EQ(r.value.ExternalPort, 40000) << c.name;
    // Four lines per silent server, each a time-out; none from the good servers.
    EXPECT_EQ(r.value.Errors.size(), 12u) << c.name;
    for (const auto& e : r.value.Errors) {
      EXPECT_NE(e.find("timed out waiting for response"), std::string::npos) << c.name << ": " << e;
    }
    // A silent server's detection waits out four time-outs, spray or not; the good ones
    // finish at once, so the vote ends with the silent ones.
    EXPECT_LT(took, 4 * kWait + 2s) << c.name;
  }
  TestRuntime().stun_wait = net::kStunWait;
}

}  // namespace
}  // namespace kestrelix::stuncheck
