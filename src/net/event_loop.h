// Event loops: epoll for descriptors, a timer heap for deadlines, and a cross-thread
// post queue woken through an eventfd.
//
// The process runs a small fixed number of loops (kMaxLoops, fewer on a single core),
// started on first use and never stopped: work of every vote and every interface is
// spread over them, so the thread count does not grow with servers or links. A loop's
// thread is detached: work still pending when the process exits never delays its end.
//
// Every callback registered with a loop (a timer, a descriptor watch, a callback posted
// back from another thread) is held by a Registration: destroying it, or Reset(), on the
// loop's thread withdraws the callback, which never runs afterwards. This is the lifetime
// rule of every wait (net/coro.h).
//
// Thread-safety: Post(), InLoop() and the function PostBack returns are safe from any
// thread. Everything else (timers, watches, registrations) belongs to the loop's own
// thread: call it from a callback running on the loop or from a function given to Post().
// Callbacks run one at a time on the loop thread and must not block.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/error.h"

namespace kestrelix::net {

// Loops of the process: two are enough to keep 2 cores busy with tens of thousands of
// associations, whose work is a receive and an ID compare each.
inline constexpr std::size_t kMaxLoops = 2;
// Threads of the process's pool for blocking work that cannot join a loop (name
// resolution through the system resolver).
inline constexpr int kBlockingThreads = 2;

// One registered callback, withdrawn when the handle is destroyed or Reset: once that has
// returned (on the thread the callback would run on: the loop's), the callback will not
// run. Move-only; an empty handle withdraws nothing. Withdrawing a callback that already
// ran is allowed and does nothing, so an owner never has to know whether it fired.
class Registration {
 public:
  using Withdraw = void (*)(void* owner, std::uint64_t id) noexcept;
  Registration() = default;
  Registration(void* owner, std::uint64_t id, Withdraw withdraw) noexcept
      : owner_(owner), id_(id), withdraw_(withdraw) {}
  Registration(Registration&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_), withdraw_(o.withdraw_) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Reset();
      owner_ = std::exchange(o.owner_, nullptr);
      id_ = o.id_;
      withdraw_ = o.withdraw_;
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }

  void Reset() noexcept {
    if (void* owner = std::exchange(owner_, nullptr)) withdraw_(owner, id_);
  }
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  void* owner_ = nullptr;
  std::uint64_t id_ = 0;
  Withdraw withdraw_ = nullptr;
};

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;
  // Called with the epoll event bits (EPOLLIN, EPOLLERR, ...).
  using FdCallback = std::function<void(std::uint32_t events)>;
  using TimerId = std::uint64_t;
  using WatchId = std::uint64_t;

  // Starts the loop's thread. Errors abort: a loop is created once, at first use.
  EventLoop();
  // Stops and joins the thread; callbacks not yet run are dropped. Only for loops a
  // test owns: the process's loops are never destroyed.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `fn` on the loop thread, after the callbacks already queued. Any thread.
  void Post(Callback fn);
  // True on the loop's own thread (for a loop without one: the thread driving it).
  bool InLoop() const { return std::this_thread::get_id() == thread_id_; }
  // False when the system refused the loop its thread: the loop then runs only inside
  // RunUntil, on the caller's thread.
  bool threaded() const { return thread_.joinable(); }
  // Runs the loop on the calling thread until `done()` holds (checked before each pass
  // and again after its timers, before it waits for the next event): for a loop without
  // a thread of its own.
  void RunUntil(const std::function<bool()>& done);

  // Loop thread only. `fn` runs once, at or after `when`, unless the registration is
  // withdrawn first.
  [[nodiscard]] Registration Timer(Clock::time_point when, Callback fn);

  // Loop thread only. `fn` runs whenever `fd` reports `events` (level-triggered) until the
  // registration is withdrawn; `fn` may withdraw it and close `fd` itself. Withdraw before
  // closing `fd` (epoll forgets a closed descriptor only when no copy of it stays open).
  // Errors: epoll_ctl's.
  [[nodiscard]] base::Result<Registration> WatchFd(int fd, std::uint32_t events, FdCallback fn);

  // Loop thread only. The bridge back from other threads: returns the registration and a
  // function that any thread may call (at most once counts; later calls do nothing) to
  // run `fn` on the loop, unless the registration was withdrawn first. The function holds
  // the loop, not `fn`'s captures; the loop outlives every call of it.
  [[nodiscard]] std::pair<Registration, Callback> PostBack(Callback fn);

  // Callbacks run so far (timers, watches and posts); for tests and benchmarks.
  std::uint64_t dispatched() const;

 private:
  struct State;
  // The raw forms behind Timer and WatchFd.
  TimerId AddTimer(Clock::time_point when, Callback fn);
  void CancelTimer(TimerId id);
  base::Result<WatchId> Watch(int fd, std::uint32_t events, FdCallback fn);
  void Unwatch(WatchId id);
  void Run();
  void Drive(const std::function<bool()>& done);
  std::unique_ptr<State> s_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
};

// One of the process's loops, in turn; started on first use. Any thread. Only
// Runtime::Process() reaches for them; everything else takes its loops from a Runtime.
EventLoop& NextLoop();
// The number of the process's loops: min(kMaxLoops, cores), at least 1.
std::size_t LoopCount();

// Runs `work` on the process's fixed pool of kBlockingThreads threads (started on first
// use, detached, never stopped): for blocking calls that have their own bound (a resolver
// deadline); work waits its turn while the pool is busy. To come back to a loop, `work`
// ends by calling a function from EventLoop::PostBack (which the waiting coroutine can
// withdraw). With no pool thread at all, `work` runs on the calling thread.
void RunBlocking(std::function<void()> work);

}  // namespace kestrelix::net
