#include "upnp/fetch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/fd_budget.h"
#include "net/runtime.h"
#include "support/block_on.h"
#include "support/http_server.h"
#include "support/refuse_calls.h"
#include "upnp/client.h"
#include "upnp/soap.h"

namespace kestrelix::upnp {
namespace {

// In a child process: a loopback server (its thread started first), then no thread may
// start, as under a pids limit. The default fetcher's request must still be answered, on
// the one loop the waiting thread drives. Exits 0 on the server's answer; a wait that goes
// on dies of SIGALRM.
[[noreturn]] void FetchWhereNoThreadStarts() {
  testing::LoopbackHttpServer srv([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  if (!testing::RefuseThreads()) _exit(2);
  alarm(10);
  auto req = net::NewRequest("GET", srv.URL("/desc.xml"));
  if (req.err) _exit(3);
  net::HttpClient client;
  client.timeout = std::chrono::seconds(5);
  const net::Runtime& rt = net::Runtime::Process();
  net::EventLoop& loop = rt.NextLoop();
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool answered = false;
  loop.Post([&] {
    net::Spawn(MultiFetcher(rt)(loop, client, req.value), [&](base::Result<net::HttpResponse> r) {
      std::lock_guard<std::mutex> lock(mu);
      answered = !r.err && r.value.status == 200 && r.value.body == "ok";
      finished = true;
      cv.notify_all();
    });
  });
  rt.Wait([&] { return finished; }, mu, cv);
  _exit(answered ? 0 : 1);
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

base::Result<net::HttpResponse> FetchWithDefault(net::EventLoop& loop, const net::HttpClient& c,
                                                 const net::HttpRequest& r) {
  return testing::BlockOn<base::Result<net::HttpResponse>>(
      loop, [&] { return MultiFetcher(net::Runtime::Process())(loop, c, r); });
}

// Digits vary with timing ("timed out after 1501 milliseconds"): compared as one mark.
std::string WithoutNumbers(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (out.empty() || out.back() != '#') out += '#';
    } else {
      out += c;
    }
  }
  return out;
}

// What a hostile gateway sends, as the default fetcher reads it for a description GET and a
// SOAP call: each ends in an error or in an answer the caller refuses, within the limit.
TEST(MultiFetcherTest, HostileGatewayReadings) {
  const std::string big(kMaxDescriptionBody + 1, ' ');
  const std::string kGet = "GET http://#.#.#.#:#/d.xml: ", kPost = "POST http://#.#.#.#:#/ctl: ";
  const std::string kTooBig = "response body exceeds # bytes";
  struct Reading {
    std::string err;  // digits as one '#'
    int status;
    std::size_t body;
  };
  struct Case {
    const char* name;
    std::string reply;  // empty: the connection is held without an answer
    Reading description, soap;
  } cases[] = {
      {"404", testing::HttpReply(404, "x"), {"", 404, 0}, {"", 404, 1}},
      {"redirect to another host",
       testing::HttpReply(302, "", "Location: http://127.0.0.2:9/x\r\n"),
       {kGet + "redirect to http://#.#.#.#:#/x refused: only http and https on the same host", 0,
        0},
       {"", 302, 0}},
      {"redirect to file",
       testing::HttpReply(301, "", "Location: file:///etc/hostname\r\n"),
       {kGet + "redirect to file:///etc/hostname refused: only http and https on the same host", 0,
        0},
       {"", 301, 0}},
      {"redirect to https on another port",
       testing::HttpReply(302, "", "Location: https://127.0.0.1:1/x\r\n"),
       {"GET https://#.#.#.#:#/x: Failed to connect to #.#.#.# port # after # ms: Couldn't "
        "connect to server",
        0, 0},
       {"", 302, 0}},
      {"body over the cap", testing::HttpReply(200, big), {kTooBig, 0, 0}, {kTooBig, 0, 0}},
      {"chunked body over the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + big + "\r\n0\r\n\r\n",
       {kTooBig, 0, 0},
       {kTooBig, 0, 0}},
      {"body until close over the cap",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big,
       {kTooBig, 0, 0},
       {kTooBig, 0, 0}},
      {"header block over the cap",
       "HTTP/1.1 200 OK\r\nX: " + std::string(300 * 1024, 'h') + "\r\n\r\n",
       {kGet + "Out of memory", 0, 0},
       {kPost + "Out of memory", 0, 0}},
      {"garbage",
       "SSH-2.0-x\r\n",
       {kGet + "Received HTTP/#.# when not allowed", 0, 0},
       {kPost + "Received HTTP/#.# when not allowed", 0, 0}},
      {"short body",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc",
       {kGet + "transfer closed with # bytes remaining to read", 0, 0},
       {kPost + "transfer closed with # bytes remaining to read", 0, 0}},
      {"silent",
       "",
       {kGet + "Operation timed out after # milliseconds with # bytes received", 0, 0},
       {kPost + "Operation timed out after # milliseconds with # bytes received", 0, 0}},
  };
  net::EventLoop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackHttpServer srv([&](const std::string&) { return c.reply; });
    for (bool soap : {false, true}) {
      SCOPED_TRACE(soap ? "SOAP" : "description");
      const net::HttpClient client = soap ? ActionClient(milliseconds(800), nullptr)
                                          : DescriptionClient(nullptr, milliseconds(800));
      const net::HttpRequest req =
          soap ? ActionRequest(srv.URL("/ctl"), "urn:x", "GetExternalIPAddress")
               : DescriptionRequest(srv.URL("/d.xml"));
      const Reading& want = soap ? c.soap : c.description;
      const auto got = FetchWithDefault(loop, client, req);
      EXPECT_EQ(WithoutNumbers(got.err.text()), want.err);
      EXPECT_EQ(got.value.status, want.status);
      EXPECT_EQ(got.value.body.size(), want.body);
      EXPECT_FALSE(got.value.bodyErr);
    }
  }
}

// A request that first waits for a descriptor slot still ends by the deadline the probe
// gives it (what is left of its 15 s): description fetches and SOAP calls of the real
// client, to a gateway that accepts and never answers.
TEST(MultiFetcherTest, WaitForASlotCountsAgainstTheProbesDeadline) {
  testing::LoopbackHttpServer srv([](const std::string&) { return std::string(); });  // silent
  net::EventLoop loop;
  net::FdBudget budget(4);  // every slot taken below
  net::Runtime rt({&loop}, budget, net::ProcessBodyBudget(), net::ProcessResolver());
  Link via;
  via.ifname = "lo";
  via.local = *base::IP::Parse("127.0.0.1");
  auto client = NewClient(rt);
  constexpr milliseconds kLeft{1000};
  for (const char* op : {"description", "soap"}) {
    SCOPED_TRACE(op);
    std::vector<net::FdSlot> held;
    while (net::FdSlot s = budget.TryAcquire({net::FdKind::kHttp, 0}))
      held.push_back(std::move(s));  // bounded
    std::thread release([&] {
      std::this_thread::sleep_for(kLeft * 8 / 10);
      held.clear();
    });
    const auto start = Clock::now();
    const Deadline deadline = start + kLeft;
    const auto err = testing::BlockOn<base::Error>(loop, [&]() -> net::Task<base::Error> {
      return [](Client* c, net::EventLoop* loop, std::string op, std::string url, Link via,
                Deadline d) -> net::Task<base::Error> {
        if (op == "soap") {
          ConnectionClient conn{"urn:x", url, url, via};
          auto r = co_await c->GetExternalIPAddress(*loop, conn, d);
          co_return r.err;
        }
        auto r = co_await c->FetchRootDevice(*loop, url, via, d);
        co_return r.err;
      }(client.get(), &loop, op, srv.URL("/x"), via, deadline);
    });
    const auto end = Clock::now();
    release.join();
    EXPECT_TRUE(err);
    EXPECT_LT(end - deadline, milliseconds(250))
        << std::chrono::duration_cast<milliseconds>(end - deadline).count()
        << " ms past the deadline: " << err.text();
  }
}

TEST(MultiFetcherTest, AnswersWhereNoThreadStarts) {
  if (!kestrelix::testing::FiltersAllowed())
    GTEST_SKIP() << "system-call filters are forbidden here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FetchWhereNoThreadStarts(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrelix::upnp
