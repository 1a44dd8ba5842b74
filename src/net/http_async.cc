#include "net/http_async.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <coroutine>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "net/byte_budget.h"
#include "net/curl_handles.h"
#include "net/fd_budget.h"

namespace kestrelix::net {
namespace {

using Clock = std::chrono::steady_clock;

// The multi handle of one loop, driven by libcurl's socket and timer callbacks. Lives on
// the loop's thread (one per loop thread) and is touched from there only.
class LoopMulti {
 public:
  using Done = std::function<void(CURLcode)>;

  explicit LoopMulti(EventLoop& loop) : loop_(loop) {
    curl::GlobalInit();
    multi_.reset(curl_multi_init());
    if (!multi_) return;
    CURLM* m = multi_.get();
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &OnSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &OnTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    // No request rides on a connection another one holds (HTTP/2 multiplexing).
    curl_multi_setopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  }
  // At the end of the loop's thread: requests still attached were abandoned with it.
  ~LoopMulti() {
    closing_ = true;
    for (auto& [easy, a] : attached_) curl_multi_remove_handle(multi_.get(), easy);
    attached_.clear();
    multi_.reset();  // while the maps its callbacks touch are still there
  }
  LoopMulti(const LoopMulti&) = delete;
  LoopMulti& operator=(const LoopMulti&) = delete;

  bool ok() const { return multi_ != nullptr; }

  // Carries `easy` until it ends (then `done` runs with libcurl's result, the handle
  // already off the multi handle) or until Remove. `reserved` is the descriptor slot of
  // its first socket. False when libcurl refused the handle.
  bool Add(CURL* easy, FdBudget& budget, FdSlot reserved, Done done) {
    auto [it, fresh] = attached_.try_emplace(easy);
    if (!fresh) return false;
    Attached& a = it->second;
    a.multi = this;
    a.budget = &budget;
    a.reserved = std::move(reserved);
    a.done = std::move(done);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &a);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    // One connection per exchange, closed when it ends: never reused by a request that
    // leaves from another address or device, and its slot comes back at once.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // libcurl keeps a certificate store per multi handle for the handles that load the
    // same files; the clients' own store of roots replaces each handshake's, and must
    // not reach the handshakes of clients with other roots through that cache.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
      attached_.erase(easy);
      return false;
    }
    return true;
  }

  // The registration of an attached exchange: withdrawing it takes `easy` off (its
  // connections close) unless it has ended already.
  Registration Holding(CURL* easy) {
    return Registration(this, reinterpret_cast<std::uintptr_t>(easy),
                        [](void* m, std::uint64_t e) noexcept {
                          static_cast<LoopMulti*>(m)->Remove(
                              reinterpret_cast<CURL*>(static_cast<std::uintptr_t>(e)));
                        });
  }

  // Takes `easy` off (its connections close); nothing when it is not attached.
  void Remove(CURL* easy) {
    auto it = attached_.find(easy);
    if (it == attached_.end()) return;
    curl_multi_remove_handle(multi_.get(), easy);
    attached_.erase(it);
  }

  HttpLoopStats Stats() const { return {attached_.size(), slots_.size()}; }

 private:
  struct Attached {
    LoopMulti* multi = nullptr;
    FdBudget* budget = nullptr;  // the request's, for a second socket
    FdSlot reserved;
    Done done;
  };

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* m = static_cast<LoopMulti*>(self);
    if (m->closing_) return 0;
    m->Unwatch(fd);
    if (what == CURL_POLL_REMOVE) return 0;
    std::uint32_t events = 0;
    if ((what & CURL_POLL_IN) != 0) events |= EPOLLIN;
    if ((what & CURL_POLL_OUT) != 0) events |= EPOLLOUT;
    auto watch = m->loop_.WatchFd(fd, events, [m, fd](std::uint32_t ev) {
      int flags = 0;
      if ((ev & EPOLLIN) != 0) flags |= CURL_CSELECT_IN;
      if ((ev & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
      if ((ev & (EPOLLERR | EPOLLHUP)) != 0) flags |= CURL_CSELECT_ERR;
      m->Act(fd, flags);
    });
    // A socket the loop cannot watch is left to libcurl's timer: the exchange ends at
    // its time limit at the latest.
    if (!watch.err) m->watches_[fd] = std::move(watch.value);
    return 0;
  }

  static int OnTimer(CURLM*, long ms, void* self) {
    auto* m = static_cast<LoopMulti*>(self);
    if (m->closing_) return 0;
    m->timer_.Reset();
    if (ms < 0) return 0;
    // libcurl forbids driving it from inside this callback: the timer runs it later.
    m->timer_ = m->loop_.Timer(Clock::now() + std::chrono::milliseconds(ms),
                               [m] { m->Act(CURL_SOCKET_TIMEOUT, 0); });
    return 0;
  }

  static curl_socket_t OpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
    auto* a = static_cast<Attached*>(p);
    FdSlot slot = a->reserved ? std::move(a->reserved) : a->budget->TryAcquire({FdKind::kHttp, 0});
    if (!slot) return CURL_SOCKET_BAD;  // libcurl tries the next address, or fails
    const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    a->multi->slots_[fd] = std::move(slot);
    return fd;
  }

  static int CloseSocket(void* self, curl_socket_t fd) {
    auto* m = static_cast<LoopMulti*>(self);
    if (!m->closing_) m->Unwatch(fd);
    const int rc = ::close(fd);
    m->slots_.erase(fd);
    return rc;
  }

  void Unwatch(int fd) { watches_.erase(fd); }

  // Lets libcurl work on `fd` (or its timers), then reports every ended exchange.
  void Act(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_.get(), fd, flags, &running);
    std::vector<std::pair<Done, CURLcode>> ended;
    int queued = 0;
    // Bounded by the exchanges attached: each ends once.
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;  // `msg` dies with the handle's removal
      auto it = attached_.find(easy);
      if (it == attached_.end()) continue;
      Done done = std::move(it->second.done);
      curl_multi_remove_handle(multi_.get(), easy);
      attached_.erase(it);
      ended.emplace_back(std::move(done), code);
    }
    // Run after the reading: an owner may attach its next exchange at once.
    for (auto& [done, code] : ended) done(code);
  }

  EventLoop& loop_;
  curl::MultiPtr multi_;
  bool closing_ = false;
  Registration timer_;
  // Bounded by the exchanges attached and the sockets each holds (two at most while it
  // tries both families).
  std::unordered_map<CURL*, Attached> attached_;
  std::unordered_map<int, Registration> watches_;
  std::unordered_map<int, FdSlot> slots_;
};

thread_local std::unique_ptr<LoopMulti> t_multi;

LoopMulti& MultiOf(EventLoop& loop) {
  if (!t_multi) t_multi = std::make_unique<LoopMulti>(loop);
  return *t_multi;
}

// What wakes a request: the end of the one thing it waits for (a lookup, a descriptor slot,
// body room, an exchange) or the end of its context, whichever comes first. It lives in the
// request's frame and holds the registrations of the current wait, so that waking - or
// the frame's destruction - withdraws them all (the lifetime rule of coro.h).
struct Waker {
  std::coroutine_handle<> h;        // the suspended request, while it waits
  std::vector<Registration> waits;  // the current wait's; at most three
  bool ctxDone = false;

  void Wake() {
    waits.clear();
    if (h) std::exchange(h, {}).resume();
  }
  void EndContext() {
    ctxDone = true;
    Wake();
  }
};

// co_await Sleep{w}: suspends until w.Wake(). What wakes it is registered in w.waits before;
// none of it runs inside the registering call.
struct Sleep {
  Waker& w;
  bool await_ready() const { return w.ctxDone; }
  void await_suspend(std::coroutine_handle<> h) { w.h = h; }
  void await_resume() const {}
};

// The context's cancel callback, removed however the request ends.
struct CancelHook {
  const base::ContextPtr& run;
  std::uint64_t id;
  ~CancelHook() { run->RemoveOnCancel(id); }
};

}  // namespace

HttpLoopStats HttpStatsOfThisLoop() { return t_multi ? t_multi->Stats() : HttpLoopStats{}; }

Task<base::Result<HttpResponse>> FetchOnLoop(const Runtime& rt, EventLoop& loop, HttpClient client,
                                             HttpRequest req, base::ContextPtr ctx) {
  const base::ContextPtr run = ctx ? ctx : base::Context::Background();
  HttpTransfer t(client, req);
  if (!loop.InLoop()) t.Abort(base::Error::New("request started off its loop"));
  if (auto err = run->Err()) t.Abort(err);
  LoopMulti& multi = MultiOf(loop);
  if (!multi.ok()) t.Abort(base::Error::New("out of memory"));
  if (t.phase() == HttpTransfer::Phase::kDone) co_return std::move(t.result());

  // The context ends whatever the request waits for: a cancel through its callback (from
  // the cancelling thread, back on the loop), the deadline through a timer. Declared after
  // the waker: destroyed first, so neither can wake a request that is gone.
  Waker w;
  auto [cancelled, onCancel] = loop.PostBack([&w] { w.EndContext(); });
  const CancelHook hook{run, run->OnCancel(std::move(onCancel))};
  Registration ctxTimer;
  if (run->Deadline() != Clock::time_point::max()) {
    ctxTimer = loop.Timer(run->Deadline(), [&w] { w.EndContext(); });
  }
  const auto timeLimit = [&](const char* lacking) {
    if (client.errors == ErrorStyle::kPlainURL) return base::Error::New("time limit reached");
    return base::Error::New("Operation timed out after " + std::to_string(client.timeout.count()) +
                            " milliseconds with " + lacking);
  };

  // A body kept whole takes room in the body budget for the whole request, reserved before
  // anything else, inside the request's own bounds; one read as a stream takes none.
  HeldBytes bodyRoom;
  if (!req.sink) {
    bodyRoom = rt.bodies().TryAcquire(client.maxBodyBytes);
    if (!bodyRoom) {
      const Clock::time_point deadline = std::min(t.deadline(), run->Deadline());
      w.waits.push_back(rt.bodies().AcquireAsync(loop, client.maxBodyBytes, deadline,
                                                 [&w, &bodyRoom](HeldBytes b) {
                                                   bodyRoom = std::move(b);
                                                   w.Wake();
                                                 }));
      Sleep room{w};
      co_await room;
      if (auto err = run->Err()) {
        t.Abort(err);
      } else if (!bodyRoom) {
        t.Abort(timeLimit("no room for the body"));
      }
    }
  }

  // One wait per pass: a lookup, a descriptor slot or an exchange. Bounded by the
  // redirects the client follows; each wait ends at the time limit or the context.
  while (t.phase() != HttpTransfer::Phase::kDone) {
    if (auto err = run->Err()) {
      t.Abort(err);
      break;
    }
    if (t.phase() == HttpTransfer::Phase::kResolve) {
      const std::string host = t.host();
      const Clock::time_point deadline = t.deadline();
      base::Result<std::vector<base::IP>> addrs{{}, base::Error()};
      auto out = std::make_shared<base::Result<std::vector<base::IP>>>();
      auto [looked, back] = loop.PostBack([&w, &addrs, out] {
        addrs = std::move(*out);
        w.Wake();
      });
      w.waits.push_back(std::move(looked));
      RunBlocking([out, host, family = t.family(), deadline, run, &rt, back = std::move(back)] {
        *out = rt.resolver().Resolve(host, family, deadline, run);
        back();
      });
      // The pool may be busy with other lookups: the time limit still holds.
      if (deadline != Clock::time_point::max()) {
        w.waits.push_back(loop.Timer(deadline, [&w, &addrs, host] {
          addrs = {{},
                   base::Error::New("lookup " + std::string(base::CutUTF8(host)) + ": timed out")};
          w.Wake();
        }));
      }
      Sleep lookup{w};
      co_await lookup;
      if (run->Err()) continue;  // the context ended the wait
      t.OnResolved(std::move(addrs));
      continue;
    }

    // A descriptor for the exchange's connection, inside the request's own bounds.
    const FdUse use{FdKind::kHttp, client.localAddr.empty() ? 0 : FdGroup(client.localAddr)};
    FdSlot slot = rt.fds().TryAcquire(use);
    if (!slot) {
      const Clock::time_point deadline = std::min(t.deadline(), run->Deadline());
      w.waits.push_back(rt.fds().AcquireAsync(loop, deadline, use, [&w, &slot](FdSlot s) {
        slot = std::move(s);
        w.Wake();
      }));
      Sleep acquire{w};
      co_await acquire;
      if (run->Err()) continue;
      if (!slot) {
        t.Abort(timeLimit("no free descriptor"));
        break;
      }
    }

    CURL* easy = static_cast<CURL*>(t.easy());
    // libcurl counts its time limit from the moment the exchange joins the multi handle:
    // what the wait for a slot took comes off it, so the request ends at its own deadline.
    if (t.deadline() != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.deadline() - Clock::now());
      if (left.count() <= 0) {
        t.Abort(timeLimit("no free descriptor"));
        break;
      }
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    std::optional<CURLcode> code;
    if (!multi.Add(easy, rt.fds(), std::move(slot), [&w, &code](CURLcode c) {
          code = c;
          w.Wake();
        })) {
      t.OnExchangeDone(CURLE_OUT_OF_MEMORY);
      continue;
    }
    w.waits.push_back(multi.Holding(easy));
    Sleep exchange{w};
    co_await exchange;
    if (!code) {
      // Only the context ends an exchange early.
      t.Abort(run->Err() ? run->Err() : base::Error::New("context canceled"));
      break;
    }
    t.OnExchangeDone(*code);
  }
  co_return std::move(t.result());
}

}  // namespace kestrelix::net
