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
    // same files; the clients' own roots are added to each handshake's store, and must
    // not reach the handshakes of clients with other roots through that cache.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
      attached_.erase(easy);
      return false;
    }
    return true;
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
    auto id = m->loop_.Watch(fd, events, [m, fd](std::uint32_t ev) {
      int flags = 0;
      if ((ev & EPOLLIN) != 0) flags |= CURL_CSELECT_IN;
      if ((ev & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
      if ((ev & (EPOLLERR | EPOLLHUP)) != 0) flags |= CURL_CSELECT_ERR;
      m->Act(fd, flags);
    });
    // A socket the loop cannot watch is left to libcurl's timer: the exchange ends at
    // its time limit at the latest.
    if (!id.err) m->watches_[fd] = id.value;
    return 0;
  }

  static int OnTimer(CURLM*, long ms, void* self) {
    auto* m = static_cast<LoopMulti*>(self);
    if (m->closing_) return 0;
    if (m->timer_ != 0) m->loop_.CancelTimer(m->timer_);
    m->timer_ = 0;
    if (ms < 0) return 0;
    // libcurl forbids driving it from inside this callback: the timer runs it later.
    m->timer_ = m->loop_.AddTimer(Clock::now() + std::chrono::milliseconds(ms), [m] {
      m->timer_ = 0;
      m->Act(CURL_SOCKET_TIMEOUT, 0);
    });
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

  void Unwatch(int fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    loop_.Unwatch(it->second);
    watches_.erase(it);
  }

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
  EventLoop::TimerId timer_ = 0;
  // Bounded by the exchanges attached and the sockets each holds (two at most while it
  // tries both families).
  std::unordered_map<CURL*, Attached> attached_;
  std::unordered_map<int, EventLoop::WatchId> watches_;
  std::unordered_map<int, FdSlot> slots_;
};

thread_local std::unique_ptr<LoopMulti> t_multi;

LoopMulti& MultiOf(EventLoop& loop) {
  if (!t_multi) t_multi = std::make_unique<LoopMulti>(loop);
  return *t_multi;
}

// What a request waits for, shared with the callbacks that end the wait: the context's,
// the pool's, the budget's, libcurl's. All of them run on the loop; each carries the
// generation of the wait it was made for, so one that comes late finds a newer wait (or
// none) and does nothing.
struct Wait {
  std::coroutine_handle<> h;      // the suspended request, while it waits
  std::function<void()> cleanup;  // undoes what the wait set up, however it ends
  std::uint64_t gen = 0;
  bool arming = false;  // inside await_suspend: a resume then only marks the wait over
  bool early = false;

  // What the wait brought.
  base::Result<std::vector<base::IP>> addrs;
  FdSlot slot;
  HeldBytes bytes;
  std::optional<CURLcode> code;

  bool Current(std::uint64_t g) const { return h && gen == g; }

  // The request is over without this wait ending (its frame destroyed while it waits):
  // what the wait set up is undone, a slot it holds goes back, and callbacks that come
  // later find no current wait.
  void Forget() {
    if (auto c = std::exchange(cleanup, nullptr)) c();
    ++gen;
    h = {};
    slot.Reset();
    bytes.Reset();
  }

  void Resume() {
    if (!h) return;
    if (auto c = std::exchange(cleanup, nullptr)) c();
    ++gen;
    auto waiting = std::exchange(h, {});
    if (arming) {
      early = true;  // await_suspend does not suspend
      return;
    }
    waiting.resume();
  }
};

// co_await Suspend{w, arm}: `arm` starts what will call w.Resume() (possibly at once).
struct Suspend {
  Wait& w;
  std::function<void(std::uint64_t gen)> arm;
  bool await_ready() const { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    w.h = h;
    w.early = false;
    w.arming = true;
    arm(w.gen);
    w.arming = false;
    return !w.early;
  }
  void await_resume() const {}
};

// co_await ToLoop{loop}: continues on `loop`'s thread.
struct ToLoop {
  EventLoop& loop;
  bool await_ready() const { return loop.InLoop(); }
  void await_suspend(std::coroutine_handle<> h) {
    loop.Post([h] { h.resume(); });
  }
  void await_resume() const {}
};

}  // namespace

HttpLoopStats HttpStatsOfThisLoop() { return t_multi ? t_multi->Stats() : HttpLoopStats{}; }

Task<base::Result<HttpResponse>> FetchOnLoop(const Runtime& rt, EventLoop& loop, HttpClient client,
                                             HttpRequest req, base::ContextPtr ctx) {
  if (!loop.InLoop()) {
    ToLoop hop{loop};
    co_await hop;
  }
  const base::ContextPtr run = ctx ? ctx : base::Context::Background();
  HttpTransfer t(client, req);
  if (auto err = run->Err()) t.Abort(err);
  LoopMulti& multi = MultiOf(loop);
  if (!multi.ok()) t.Abort(base::Error::New("out of memory"));
  if (t.phase() == HttpTransfer::Phase::kDone) co_return std::move(t.result());

  // The context ends whatever the request waits for: a cancel through its callback, the
  // deadline through a timer.
  auto w = std::make_shared<Wait>();
  const std::uint64_t cancelId = run->OnCancel([w, &loop] { loop.Post([w] { w->Resume(); }); });
  EventLoop::TimerId ctxTimer = 0;
  if (run->Deadline() != Clock::time_point::max()) {
    ctxTimer = loop.AddTimer(run->Deadline(), [w] { w->Resume(); });
  }
  // However the request ends - at its end, or with its frame destroyed while it waits - the
  // wait and the context's callback and timer go with it.
  struct Settle {
    EventLoop& loop;
    const base::ContextPtr& run;
    const std::shared_ptr<Wait>& w;
    std::uint64_t cancelId;
    EventLoop::TimerId ctxTimer;
    bool done = false;
    void Now() {
      if (std::exchange(done, true)) return;
      w->Forget();
      run->RemoveOnCancel(cancelId);
      if (ctxTimer != 0) loop.CancelTimer(ctxTimer);
    }
    ~Settle() { Now(); }
  };
  Settle settle{loop, run, w, cancelId, ctxTimer};
  const auto timeLimit = [&] {
    if (client.errors == ErrorStyle::kPlainURL) return base::Error::New("time limit reached");
    return base::Error::New("Operation timed out after " + std::to_string(client.timeout.count()) +
                            " milliseconds with no free descriptor");
  };

  // A body kept whole takes room in the process's body budget for the whole request,
  // reserved before anything else, inside the request's own bounds; one read as a stream
  // takes none.
  HeldBytes bodyRoom;
  if (!req.sink && t.phase() != HttpTransfer::Phase::kDone) {
    bodyRoom = rt.bodies().TryAcquire(client.maxBodyBytes);
    if (!bodyRoom) {
      const Clock::time_point deadline = std::min(t.deadline(), run->Deadline());
      Suspend room{*w, [&, deadline](std::uint64_t g) {
                     rt.bodies().AcquireAsync(loop, client.maxBodyBytes, deadline,
                                              [w, g](HeldBytes b) {
                                                if (!w->Current(g))
                                                  return;  // late room goes back at once
                                                w->bytes = std::move(b);
                                                w->Resume();
                                              });
                   }};
      co_await room;
      bodyRoom = std::move(w->bytes);
      if (auto err = run->Err()) {
        t.Abort(err);
      } else if (!bodyRoom) {
        t.Abort(client.errors == ErrorStyle::kPlainURL
                    ? base::Error::New("time limit reached")
                    : base::Error::New("Operation timed out after " +
                                       std::to_string(client.timeout.count()) +
                                       " milliseconds with no room for the body"));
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
      const Family family = t.family();
      const Clock::time_point deadline = t.deadline();
      Suspend lookup{*w, [&, host, family, deadline](std::uint64_t g) {
                       auto out = std::make_shared<base::Result<std::vector<base::IP>>>();
                       RunBlocking(
                           loop,
                           [out, host, family, deadline, run, &rt] {
                             *out = rt.resolver().Resolve(host, family, deadline, run);
                           },
                           [w, g, out] {
                             if (!w->Current(g)) return;
                             w->addrs = std::move(*out);
                             w->Resume();
                           });
                       // The pool may be busy with other lookups: the time limit still holds.
                       if (deadline == Clock::time_point::max()) return;
                       const auto timer = loop.AddTimer(deadline, [w, g, host] {
                         if (!w->Current(g)) return;
                         w->addrs = {{},
                                     base::Error::New("lookup " + std::string(base::CutUTF8(host)) +
                                                      ": timed out")};
                         w->Resume();
                       });
                       w->cleanup = [&loop, timer] { loop.CancelTimer(timer); };
                     }};
      w->addrs = {{}, base::Error()};
      co_await lookup;
      if (auto err = run->Err()) continue;  // the context ended the wait
      t.OnResolved(std::move(w->addrs));
      continue;
    }

    // A descriptor for the exchange's connection, inside the request's own bounds.
    const FdUse use{FdKind::kHttp, client.localAddr.empty() ? 0 : FdGroup(client.localAddr)};
    w->slot = rt.fds().TryAcquire(use);
    if (!w->slot) {
      const Clock::time_point deadline = std::min(t.deadline(), run->Deadline());
      Suspend acquire{*w, [&, deadline, use](std::uint64_t g) {
                        rt.fds().AcquireAsync(loop, deadline, use, [w, g](FdSlot s) {
                          if (!w->Current(g)) return;  // a late slot goes back at once
                          w->slot = std::move(s);
                          w->Resume();
                        });
                      }};
      co_await acquire;
      if (run->Err()) continue;
      if (!w->slot) {
        t.Abort(timeLimit());
        break;
      }
    }

    CURL* easy = static_cast<CURL*>(t.easy());
    // libcurl counts its time limit from the moment the exchange joins the multi handle:
    // what the wait for a slot took comes off it, so the request ends at its own deadline.
    if (t.deadline() != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.deadline() - Clock::now());
      if (left.count() <= 0) {
        t.Abort(timeLimit());
        break;
      }
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    w->code.reset();
    Suspend exchange{*w, [&, easy](std::uint64_t g) {
                       const bool added =
                           multi.Add(easy, rt.fds(), std::move(w->slot), [w, g](CURLcode code) {
                             if (!w->Current(g)) return;
                             w->code = code;
                             w->Resume();
                           });
                       if (!added) {
                         w->code = CURLE_OUT_OF_MEMORY;
                         w->Resume();
                         return;
                       }
                       w->cleanup = [&multi, easy] { multi.Remove(easy); };
                     }};
    co_await exchange;
    if (!w->code) {
      // Only the context ends an exchange early.
      t.Abort(run->Err() ? run->Err() : base::Error::New("context canceled"));
      break;
    }
    t.OnExchangeDone(*w->code);
  }

  settle.Now();
  co_return std::move(t.result());
}

}  // namespace kestrelix::net
