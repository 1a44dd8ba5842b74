#include "net/http_async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/byte_budget.h"
#include "net/fd_budget.h"
#include "net/resolver.h"
#include "net/runtime.h"
#include "support/block_on.h"
#include "support/http_server.h"
#include "support/loop_task.h"

namespace kestrelix::net {
namespace {

using std::chrono::milliseconds;
using testing::LoopbackHttpServer;
using testing::ReceivedHttpRequest;
using Clock = std::chrono::steady_clock;
using Response = base::Result<HttpResponse>;

// A runtime of `loop` alone with the process's budgets and resolver.
struct LoopRuntime {
  explicit LoopRuntime(EventLoop& loop)
      : rt({&loop}, ProcessFdBudget(), ProcessBodyBudget(), ProcessResolver()) {}
  Runtime rt;
};

Response Fetch(EventLoop& loop, const HttpClient& client, const HttpRequest& req,
               base::ContextPtr ctx = nullptr) {
  LoopRuntime lr(loop);
  return testing::BlockOn<Response>(loop,
                                    [&] { return FetchOnLoop(lr.rt, loop, client, req, ctx); });
}

int ThreadsOfProcess() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class FetchOnLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = std::make_unique<LoopbackHttpServer>(
        [this](const ReceivedHttpRequest& s) { return testing::ClientTestRoute(s, port_); });
    port_ = srv_->port();
    ASSERT_NE(port_, 0);
  }
  std::string URL(const std::string& host, const std::string& path) const {
    return srv_->URL(host, path);
  }
  // Nothing of a request outlives it on the loop: no exchange, socket or slot.
  void ExpectLoopIdle() {
    HttpLoopStats stats;
    loop_.Post([&] { stats = HttpStatsOfThisLoop(); });
    testing::BlockOn<int>(loop_, [] { return [](int v) -> Task<int> { co_return v; }(0); });
    EXPECT_EQ(stats.exchanges, 0u);
    EXPECT_EQ(stats.sockets, 0u);
  }

  EventLoop loop_;
  LoopRuntime rt_{loop_};
  int port_ = 0;
  std::unique_ptr<LoopbackHttpServer> srv_;
};

// Every outcome of a request: answers, redirects, caps, policies and errors, with the
// texts callers log.
TEST_F(FetchOnLoopTest, EveryOutcome) {
  HttpClient plain;
  plain.timeout = milliseconds(5000);
  HttpClient follow = plain;
  follow.redirects.max = 3;
  HttpClient once = plain;
  once.redirects.max = 1;
  HttpClient sameHost = follow;
  sameHost.redirects.sameHost = true;
  HttpClient small = plain;
  small.maxBodyBytes = 10;
  HttpClient peer = sameHost;
  peer.urls = URLPolicy::kPeer;
  peer.errors = ErrorStyle::kPlainURL;
  HttpClient smallPeer = peer;
  smallPeer.maxBodyBytes = 10;
  HttpClient only200 = follow;
  only200.bodyOnlyFor200 = true;

  struct Case {
    const char* name;
    const HttpClient& client;
    std::string method, url, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string err, respBody, bodyErr;
  } cases[] = {
      {"an answer", plain, "GET", URL("127.0.0.1", "/a"), "", {}, 200, "", "/a", ""},
      {"POST sends its body",
       plain,
       "POST",
       URL("127.0.0.1", "/echo"),
       "k=v",
       {},
       200,
       "",
       "POST:k=v",
       ""},
      {"a name through the run's resolver",
       plain,
       "GET",
       URL("localhost", "/n"),
       "",
       {},
       200,
       "",
       "/n",
       ""},
      {"no redirects: the 302 is the answer",
       plain,
       "GET",
       URL("127.0.0.1", "/to-self"),
       "",
       {},
       302,
       "",
       "moved",
       ""},
      {"a followed redirect",
       follow,
       "GET",
       URL("127.0.0.1", "/to-self"),
       "",
       {},
       200,
       "",
       "GET:",
       ""},
      {"a redirect to a name",
       follow,
       "GET",
       URL("127.0.0.1", "/to-localhost"),
       "",
       {},
       200,
       "",
       "GET:",
       ""},
      {"one redirect too many",
       once,
       "GET",
       URL("localhost", "/to-localhost"),
       "",
       {},
       200,
       "",
       "GET:",
       ""},
      {"same host only",
       sameHost,
       "GET",
       URL("127.0.0.1", "/to-localhost"),
       "",
       {},
       0,
       "Get \"" + URL("localhost", "/echo") + "\": refused redirect to another host",
       "",
       ""},
      {"body cap",
       small,
       "GET",
       URL("127.0.0.1", "/big"),
       "",
       {},
       200,
       "",
       "",
       "response body larger than 10 bytes"},
      {"peer: the body cap fails the request",
       smallPeer,
       "GET",
       URL("127.0.0.1", "/big"),
       "",
       {},
       0,
       "response body exceeds 10 bytes",
       "",
       ""},
      {"peer: another scheme",
       peer,
       "GET",
       "file:///etc/hostname",
       "",
       {},
       0,
       "unsupported URL scheme: only http and https are fetched",
       "",
       ""},
      {"a name that does not resolve",
       plain,
       "GET",
       "http://nx.invalid/",
       "",
       {},
       0,
       "Get \"http://nx.invalid/\": Could not resolve host: nx.invalid",
       "",
       ""},
      {"nobody listens",
       plain,
       "GET",
       "http://127.0.0.1:1/",
       "",
       {},
       0,
       "Get \"http://127.0.0.1:1/\": Failed to connect to 127.0.0.1 port 1 after *",
       "",
       ""},
      {"a bad header name",
       plain,
       "GET",
       URL("127.0.0.1", "/h"),
       "",
       {{"bad name", "v"}},
       0,
       "Get \"" + URL("127.0.0.1", "/h") + "\": invalid header field name \"bad name\"",
       "",
       ""},
      {"another status, body not read",
       only200,
       "GET",
       URL("127.0.0.1", "/to-localhost"),
       "",
       {},
       200,
       "",
       "GET:",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = c.method;
    req.url = c.url;
    req.body = c.body;
    req.headers = c.headers;
    const Response got = Fetch(loop_, c.client, req);
    if (c.err.ends_with('*')) {  // the rest is libcurl's timing
      EXPECT_EQ(got.err.text().substr(0, c.err.size() - 1), c.err.substr(0, c.err.size() - 1));
    } else {
      EXPECT_EQ(got.err.text(), c.err);
    }
    EXPECT_EQ(got.value.status, c.status);
    EXPECT_EQ(got.value.body, c.respBody);
    EXPECT_EQ(got.value.bodyErr.text(), c.bodyErr);
  }
  ExpectLoopIdle();
}

// The client's time limit, the context's cancel and its deadline each end a request that
// waits for the peer, promptly and with the texts callers log; a done context sends nothing.
TEST_F(FetchOnLoopTest, TimeLimitAndContextEndTheRequest) {
  HttpClient limited;
  limited.timeout = milliseconds(300);
  HttpClient patient;
  patient.timeout = milliseconds(10000);
  const std::string url = URL("127.0.0.1", "/never");
  HttpRequest req;
  req.url = url;

  {
    const auto start = Clock::now();
    auto r = Fetch(loop_, limited, req);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text().rfind("Get \"" + url + "\": Operation timed out after ", 0), 0u)
        << r.err.text();
    EXPECT_GE(took, milliseconds(290));
    EXPECT_LT(took, milliseconds(1500));
  }
  {
    auto ctx = base::Context::WithTimeout(std::chrono::hours(1));
    std::thread canceler([&] {
      std::this_thread::sleep_for(milliseconds(200));
      ctx->Cancel();
    });
    const auto start = Clock::now();
    auto r = Fetch(loop_, patient, req, ctx);
    const auto took = Clock::now() - start;
    canceler.join();
    EXPECT_EQ(r.err.text(), "Get \"" + url + "\": context canceled");
    EXPECT_LT(took, milliseconds(1500));
  }
  {
    auto ctx = base::Context::WithTimeout(milliseconds(200));
    auto r = Fetch(loop_, patient, req, ctx);
    EXPECT_EQ(r.err.text(), "Get \"" + url + "\": context deadline exceeded");
    EXPECT_LT(Clock::now() - ctx->Deadline(), milliseconds(500));
  }
  {
    const auto sent = srv_->Requests().size();
    auto ctx = base::Context::WithTimeout(std::chrono::hours(1));
    ctx->Cancel();
    HttpRequest named;
    named.url = URL("localhost", "/x");
    auto r = Fetch(loop_, patient, named, ctx);
    EXPECT_EQ(r.err.text(), "Get \"" + named.url + "\": context canceled");
    EXPECT_EQ(srv_->Requests().size(), sent);
  }
  ExpectLoopIdle();
}

// Many requests at once ride on the one loop: no thread is started for them, and every
// socket and descriptor slot comes back.
TEST_F(FetchOnLoopTest, ManyAtOnceOnOneLoopWithoutThreads) {
  HttpClient client;
  client.timeout = milliseconds(20000);
  client.maxBodyBytes = 4096;  // each reserves its cap in the body budget: 48 fit at once
  HttpRequest warm;
  warm.url = URL("localhost", "/warm");  // starts the pools of the process
  ASSERT_FALSE(Fetch(loop_, client, warm).err);
  const std::size_t slotsBefore = ProcessFdBudget().in_use();
  const int threadsBefore = ThreadsOfProcess();

  constexpr int kN = 48;
  struct Shared {
    std::atomic<int> ok{0};
    std::atomic<int> left{kN};
    std::promise<void> all;
    int threadsInFlight = 0;
    std::size_t exchangesInFlight = 0;
  } s;
  loop_.Post([&] {
    for (int i = 0; i < kN; ++i) {
      HttpRequest req;
      // Half by name, half by address: both waits are in flight at once.
      req.url = URL(i % 2 == 0 ? "localhost" : "127.0.0.1", "/r" + std::to_string(i));
      const std::string want = "/r" + std::to_string(i);
      Spawn(FetchOnLoop(rt_.rt, loop_, client, req, nullptr), [&s, want](Response r) {
        if (!r.err && r.value.status == 200 && r.value.body == want) ++s.ok;
        if (--s.left == 0) s.all.set_value();
      });
    }
    s.threadsInFlight = ThreadsOfProcess();
    s.exchangesInFlight = HttpStatsOfThisLoop().exchanges;
  });
  ASSERT_EQ(s.all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(s.ok.load(), kN);
  EXPECT_EQ(s.threadsInFlight, threadsBefore);
  EXPECT_GE(s.exchangesInFlight, static_cast<std::size_t>(kN / 2));
  EXPECT_EQ(ThreadsOfProcess(), threadsBefore);
  EXPECT_EQ(ProcessFdBudget().in_use(), slotsBefore);
  ExpectLoopIdle();
}

// With every descriptor slot taken, a request waits for one inside its time limit: it
// goes ahead when a slot frees, and fails at the limit when none does.
TEST_F(FetchOnLoopTest, WaitsForAFreeDescriptor) {
  FdBudget& budget = ProcessFdBudget();
  const std::size_t free = budget.capacity() - budget.in_use();
  if (free > (std::size_t{1} << 22)) GTEST_SKIP() << "descriptor limit too large to fill";
  std::vector<FdSlot> held;
  held.reserve(free);
  const auto takeAll = [&] {
    // Bounded by the budget's capacity.
    while (FdSlot s = budget.TryAcquire({FdKind::kHttp, 0})) held.push_back(std::move(s));
  };
  takeAll();

  HttpClient client;
  client.timeout = milliseconds(400);
  HttpRequest req;
  req.url = URL("127.0.0.1", "/a");
  {
    const auto start = Clock::now();
    auto r = Fetch(loop_, client, req);
    EXPECT_EQ(r.err.text(), "Get \"" + req.url +
                                "\": Operation timed out after 400 milliseconds with no free "
                                "descriptor");
    EXPECT_GE(Clock::now() - start, milliseconds(390));
    EXPECT_TRUE(srv_->Requests().empty());
  }
  {
    std::thread release([&] {
      std::this_thread::sleep_for(milliseconds(100));
      held.pop_back();
    });
    auto r = Fetch(loop_, client, req);
    release.join();
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.body, "/a");
  }
  takeAll();  // again: the slot given back above is free once more
  {           // the context ends the wait for a slot
    auto ctx = base::Context::WithTimeout(std::chrono::hours(1));
    HttpClient patient;
    patient.timeout = milliseconds(10000);
    std::thread canceler([&] {
      std::this_thread::sleep_for(milliseconds(100));
      ctx->Cancel();
    });
    const auto start = Clock::now();
    auto r = Fetch(loop_, patient, req, ctx);
    canceler.join();
    EXPECT_EQ(r.err.text(), "Get \"" + req.url + "\": context canceled");
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
  }
  held.clear();
  ExpectLoopIdle();
}

// A body kept whole needs room in the body budget, waited for inside the time limit; one
// read as a stream needs none, and its reader may end the exchange early.
TEST_F(FetchOnLoopTest, BodiesKeptWholeWaitForRoomStreamedOnesDoNot) {
  ByteBudget& budget = ProcessBodyBudget();
  HeldBytes all = budget.TryAcquire(budget.capacity());
  ASSERT_TRUE(all);
  HttpClient client;
  client.timeout = milliseconds(300);
  HttpRequest req;
  req.url = URL("127.0.0.1", "/a");
  auto r = Fetch(loop_, client, req);
  EXPECT_EQ(r.err.text(), "Get \"" + req.url +
                              "\": Operation timed out after 300 milliseconds with no room for "
                              "the body");
  EXPECT_TRUE(srv_->Requests().empty());

  std::string streamed;
  HttpRequest sunk = req;
  sunk.sink = [&](std::string_view b) {
    streamed.append(b);
    return true;
  };
  r = Fetch(loop_, client, sunk);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.status, 200);
  EXPECT_EQ(r.value.body, "");
  EXPECT_EQ(streamed, "/a");
  sunk.sink = [](std::string_view) { return false; };  // has all it needs at once
  r = Fetch(loop_, client, sunk);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.status, 200);
  EXPECT_FALSE(r.value.bodyErr) << r.value.bodyErr.text();

  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(100));
    all.Reset();
  });
  r = Fetch(loop_, client, req);
  release.join();
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.body, "/a");
  EXPECT_EQ(budget.in_use(), 0u);
  ExpectLoopIdle();
}

enum class WaitsFor { kExchange, kSlot };

// 0 when nothing of a request whose frame was destroyed waiting runs afterwards (the
// sanitizer reports otherwise), its exchange left the multi handle and every slot is back.
int DestroyFetchWhileWaiting(WaitsFor what) {
  LoopbackHttpServer srv([](const std::string&) { return std::string(); });  // silent
  EventLoop loop;
  std::vector<FdSlot> held;
  if (what == WaitsFor::kSlot) {
    while (auto slot = ProcessFdBudget().TryAcquire({FdKind::kHttp, 0}))
      held.push_back(std::move(slot));
  }
  HttpClient client;
  client.timeout = milliseconds(3000);
  HttpRequest req;
  req.url = srv.URL("/d");
  testing::KeptTask holder;
  LoopRuntime lr(loop);
  testing::OnLoop(loop,
                  [&] { holder = testing::Keep(FetchOnLoop(lr.rt, loop, client, req, nullptr)); });
  // Bounded: 100 looks, 5 ms apart.
  for (int i = 0; i < 100; ++i) {
    if (what == WaitsFor::kSlot ? ProcessFdBudget().waiting() == 1 : srv.Requests().size() == 1)
      break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  testing::OnLoop(loop, [&] { holder.h.destroy(); });
  held.clear();  // a slot frees: the budget answers the wait that is gone
  std::this_thread::sleep_for(milliseconds(200));
  HttpLoopStats stats;
  testing::OnLoop(loop, [&] { stats = HttpStatsOfThisLoop(); });
  if (stats.exchanges != 0) return 3;
  if (ProcessFdBudget().in_use() != 0) return 4;
  return 0;
}

// A request's frame destroyed while it waits, for an exchange or for a descriptor slot:
// its exchange leaves the multi handle, a late slot goes back, nothing resumes the frame.
TEST(FetchOnLoopDeathTest, DestroyedWhileWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto what : {WaitsFor::kExchange, WaitsFor::kSlot}) {
    SCOPED_TRACE(what == WaitsFor::kExchange ? "exchange" : "descriptor slot");
    EXPECT_EXIT(std::exit(DestroyFetchWhileWaiting(what)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kestrelix::net
