#include "upnp/fetch.h"

#include <coroutine>
#include <system_error>
#include <thread>
#include <utility>

#include "net/http_async.h"

namespace kestrelix::upnp {
namespace {

// co_await OffLoop{...}: the blocking request on a thread of its own, the answer back on
// `loop`. The thread ends with the request, which the client's time limit bounds; the
// awaiting coroutine outlives it, as it resumes only from the thread's last post. Where no
// thread can start (a pids limit), the wait does not suspend and `started` stays false.
struct OffLoop {
  net::EventLoop& loop;
  net::HttpClient client;
  net::HttpRequest req;
  base::Result<net::HttpResponse> out{};
  bool started = false;

  bool await_ready() const { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    started = true;
    try {
      std::thread([this, h] {
        auto r = net::Do(nullptr, client, req);
        loop.Post([this, h, r = std::move(r)]() mutable {
          out = std::move(r);
          h.resume();
        });
      }).detach();
    } catch (const std::system_error&) {
      started = false;
      return false;
    }
    return true;
  }
  base::Result<net::HttpResponse> await_resume() { return std::move(out); }
};

net::Task<base::Result<net::HttpResponse>> FetchOnThread(net::EventLoop& loop,
                                                         net::HttpClient client,
                                                         net::HttpRequest req) {
  OffLoop off{loop, std::move(client), std::move(req)};
  auto out = co_await off;
  if (off.started) co_return out;
  // No thread: the request goes on the loop's multi handle instead.
  auto onLoop = net::FetchOnLoop(loop, std::move(off.client), std::move(off.req), nullptr);
  co_return co_await onLoop;
}

// The probe takes no context: each request is bounded by its client's time limit, cut to
// what is left of the probe's own limit.
net::Task<base::Result<net::HttpResponse>> FetchOnMulti(net::EventLoop& loop,
                                                        net::HttpClient client,
                                                        net::HttpRequest req) {
  return net::FetchOnLoop(loop, std::move(client), std::move(req), nullptr);
}

}  // namespace

Fetcher ThreadFetcher() { return &FetchOnThread; }
Fetcher MultiFetcher() { return &FetchOnMulti; }
Fetcher DefaultFetcher() { return ThreadFetcher(); }

}  // namespace kestrelix::upnp
