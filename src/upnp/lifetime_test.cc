// The lifetime rule of net/coro.h for the UPnP awaiters: a frame destroyed while suspended
// in AcquireSlot, ReadUntil or a joined host-wide search (AwaitEnd) is never resumed,
// whatever the awaiter registered fires afterwards. Each row runs in a child process under
// the address sanitizer: a use after free fails that row alone.
#include "support/lifetime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "net/fd_budget.h"
#include "net/runtime.h"
#include "net/udp_socket.h"
#include "upnp/host_search.h"
#include "upnp/loop_io.h"

namespace kestrelix::upnp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::SuspendedFrameCase;

int Row(int index) {
  net::EventLoop loop;
  std::atomic<bool> suspended{false};
  net::FdBudget fds(1);
  net::FdSlot held = fds.TryAcquire({net::FdKind::kSsdp, 0});  // AcquireSlot waits for it
  net::Runtime rt({&loop}, fds, net::ProcessBodyBudget(), net::ProcessResolver());
  const base::IP localhost = *base::IP::Parse("127.0.0.1");
  auto sock = net::UdpSocket::Bind(localhost, 0);
  auto peer = net::UdpSocket::Bind(localhost, 0);
  if (sock.err || peer.err) return 3;
  // A search that lasts its whole window; callers with a window no longer than it join it.
  SharedSearches searches([](const net::Runtime&, net::EventLoop& l,
                             std::shared_ptr<const HostInterfaces>, std::string,
                             Clock::time_point end, AnswerSink*) -> net::Task<base::Error> {
    net::SleepUntil nap(l, end);
    co_await nap;
    co_return base::Error();
  });
  const auto host = std::make_shared<const HostInterfaces>();

  const std::vector<SuspendedFrameCase> rows = {
      {"AcquireSlot",
       [&](net::EventLoop& l) {
         return [](net::EventLoop& lp, net::FdBudget* b, std::atomic<bool>* s) -> net::Task<void> {
           AcquireSlot acquire{lp, *b, Clock::now() + 100ms, {net::FdKind::kSsdp, 0}};
           *s = true;
           (void)co_await acquire;
           std::abort();  // never resumed
         }(l, &fds, &suspended);
       },
       [&] { return suspended.load(); },
       [&] {
         held = {};  // the slot frees, then the deadline passes
         std::this_thread::sleep_for(150ms);
       }},
      {"ReadUntil",
       [&](net::EventLoop& l) {
         return [](net::EventLoop& lp, int fd, std::atomic<bool>* s) -> net::Task<void> {
           ReadUntil reads{lp,
                           {fd},
                           Clock::now() + 100ms,
                           kMaxReadBuffer,
                           false,
                           [](std::size_t, std::string_view) { return false; }};
           *s = true;
           co_await reads;
           std::abort();
         }(l, sock.value.fd(), &suspended);
       },
       [&] { return suspended.load(); },
       [&] {
         // A datagram arrives, then the end passes.
         (void)peer.value.SendTo("x", localhost, sock.value.LocalPort());
         std::this_thread::sleep_for(150ms);
       }},
      {"AwaitEnd (a joined host-wide search)",
       [&](net::EventLoop& l) {
         net::Spawn(searches.Search(rt, l, host, "st", 150ms),
                    std::function<void(base::Result<std::vector<SearchAnswer>>)>(
                        [](base::Result<std::vector<SearchAnswer>>) {}));
         return
             [](net::EventLoop& lp, const net::Runtime* r, SharedSearches* ss,
                std::shared_ptr<const HostInterfaces> h, std::atomic<bool>* s) -> net::Task<void> {
               *s = true;
               (void)co_await ss->Search(*r, lp, std::move(h), "st", 100ms);
               std::abort();
             }(l, &rt, &searches, host, &suspended);
       },
       [&] { return suspended.load() && searches.counts().joined == 1; },
       [] { std::this_thread::sleep_for(200ms); }},  // the window, then the search, ends
  };
  return testing::DestroyWhileSuspended(rows.at(static_cast<std::size_t>(index)), loop);
}

TEST(UpnpLifetimeDeathTest, FrameDestroyedWhileSuspendedIsNeverResumed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* names[] = {"AcquireSlot", "ReadUntil", "AwaitEnd"};
  for (int i = 0; i < static_cast<int>(std::size(names)); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EXIT(std::exit(Row(i)), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kestrelix::upnp
