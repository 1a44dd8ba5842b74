#include "upnp/fetch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "support/http_server.h"
#include "support/refuse_calls.h"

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
  net::EventLoop& loop = net::NextLoop();
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool answered = false;
  loop.Post([&] {
    net::Spawn(DefaultFetcher()(loop, client, req.value), [&](base::Result<net::HttpResponse> r) {
      std::lock_guard<std::mutex> lock(mu);
      answered = !r.err && r.value.status == 200 && r.value.body == "ok";
      finished = true;
      cv.notify_all();
    });
  });
  net::WaitForLoops([&] { return finished; }, mu, cv);
  _exit(answered ? 0 : 1);
}

TEST(DefaultFetcherTest, AnswersWhereNoThreadStarts) {
  if (!kestrelix::testing::FiltersAllowed())
    GTEST_SKIP() << "system-call filters are forbidden here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FetchWhereNoThreadStarts(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrelix::upnp
