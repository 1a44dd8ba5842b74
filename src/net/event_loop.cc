#include "net/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"

namespace kestrelix::net {
namespace {

// Events taken per epoll_wait; more stay ready for the next pass (level-triggered).
constexpr int kEventsPerWait = 256;
constexpr std::uint64_t kWakeToken = 0;

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "event loop: %s: %s\n", what, base::ErrnoText(errno).c_str());
  std::abort();
}

// epoll_pwait2 (Linux 5.11) waits to the nanosecond. An older kernel refuses it with
// ENOSYS, and a container's system-call filter that predates it with EPERM (a code the
// call itself never gives): the process then waits with epoll_wait, its timeout rounded
// up to the millisecond so that a wait never ends before the timer it waits for is due.
int WaitForEvents(int epfd, epoll_event* events, int max, const timespec* timeout) {
  static std::atomic<bool> nanosecond_wait{true};
  if (nanosecond_wait.load(std::memory_order_relaxed)) {
    const int n = epoll_pwait2(epfd, events, max, timeout, nullptr);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    nanosecond_wait.store(false, std::memory_order_relaxed);
  }
  int ms = -1;
  if (timeout != nullptr) {
    const long long rounded = static_cast<long long>(timeout->tv_sec) * 1000 +
                              (static_cast<long long>(timeout->tv_nsec) + 999999) / 1000000;
    ms = static_cast<int>(std::min<long long>(rounded, INT_MAX));
  }
  return epoll_wait(epfd, events, max, ms);
}

}  // namespace

struct EventLoop::State {
  int epfd = -1;
  int wakefd = -1;
  std::atomic<bool> stop{false};

  base::Mutex mu;
  std::deque<Callback> posted KX_GUARDED_BY(mu);

  struct Timer {
    Clock::time_point when;
    TimerId id;
    bool operator>(const Timer& o) const { return when > o.when || (when == o.when && id > o.id); }
  };
  // Cancelled timers leave their heap entry behind until it comes up; the heap holds at
  // most the timers added within the longest deadline in use.
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> heap;
  std::unordered_map<TimerId, Callback> timers;
  TimerId next_timer = 1;

  struct Watcher {
    int fd;
    FdCallback fn;
  };
  // Watchers are held by value (tens of thousands at once on a host with many links) and
  // run in place: a callback that unwatches itself stops its events at once, and its entry
  // goes when it returns (`running`), so nothing is copied per event.
  std::unordered_map<WatchId, Watcher> watches;
  WatchId running = 0;
  bool running_unwatched = false;
  WatchId next_watch = kWakeToken + 1;

  // Callbacks PostBack registered, until posted back and run, or withdrawn.
  std::unordered_map<std::uint64_t, Callback> backs;
  std::uint64_t next_back = 1;

  std::atomic<std::uint64_t> dispatched{0};
};

EventLoop::EventLoop() : s_(std::make_unique<State>()) {
  s_->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (s_->epfd < 0) Fatal("epoll_create1");
  s_->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s_->wakefd < 0) Fatal("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (epoll_ctl(s_->epfd, EPOLL_CTL_ADD, s_->wakefd, &ev) != 0) Fatal("epoll_ctl");
  try {
    thread_ = std::thread([this] { Run(); });
    thread_id_ = thread_.get_id();
  } catch (const std::system_error&) {
    // A host that lets no thread start (a pids limit): the loop runs on the thread that
    // waits for its work (RunUntil).
  }
}

EventLoop::~EventLoop() {
  s_->stop = true;
  const std::uint64_t one = 1;
  (void)!write(s_->wakefd, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(s_->wakefd);
  close(s_->epfd);
}

void EventLoop::Post(Callback fn) {
  bool wake;
  {
    base::MutexLock lock(s_->mu);
    wake = s_->posted.empty();
    s_->posted.push_back(std::move(fn));
  }
  if (wake) {
    const std::uint64_t one = 1;
    (void)!write(s_->wakefd, &one, sizeof one);
  }
}

EventLoop::TimerId EventLoop::AddTimer(Clock::time_point when, Callback fn) {
  const TimerId id = s_->next_timer++;
  s_->timers.emplace(id, std::move(fn));
  s_->heap.push({when, id});
  return id;
}

void EventLoop::CancelTimer(TimerId id) { s_->timers.erase(id); }

Registration EventLoop::Timer(Clock::time_point when, Callback fn) {
  return Registration(this, AddTimer(when, std::move(fn)),
                      [](void* loop, std::uint64_t id) noexcept {
                        static_cast<EventLoop*>(loop)->CancelTimer(id);
                      });
}

base::Result<Registration> EventLoop::WatchFd(int fd, std::uint32_t events, FdCallback fn) {
  auto id = Watch(fd, events, std::move(fn));
  if (id.err) return {Registration(), id.err};
  return {Registration(this, id.value,
                       [](void* loop, std::uint64_t w) noexcept {
                         static_cast<EventLoop*>(loop)->Unwatch(w);
                       }),
          {}};
}

std::pair<Registration, EventLoop::Callback> EventLoop::PostBack(Callback fn) {
  const std::uint64_t id = s_->next_back++;
  s_->backs.emplace(id, std::move(fn));
  Registration reg(this, id, [](void* loop, std::uint64_t b) noexcept {
    static_cast<EventLoop*>(loop)->s_->backs.erase(b);
  });
  Callback post = [this, id] {
    Post([this, id] {
      auto it = s_->backs.find(id);
      if (it == s_->backs.end()) return;  // withdrawn, or already run
      Callback run = std::move(it->second);
      s_->backs.erase(it);
      run();
    });
  };
  return {std::move(reg), std::move(post)};
}

base::Result<EventLoop::WatchId> EventLoop::Watch(int fd, std::uint32_t events, FdCallback fn) {
  const WatchId id = s_->next_watch++;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (epoll_ctl(s_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return {0, base::Error::New("epoll_ctl: " + base::ErrnoText(errno))};
  }
  s_->watches.emplace(id, State::Watcher{fd, std::move(fn)});
  return {id, {}};
}

void EventLoop::Unwatch(WatchId id) {
  auto it = s_->watches.find(id);
  if (it == s_->watches.end()) return;
  epoll_ctl(s_->epfd, EPOLL_CTL_DEL, it->second.fd, nullptr);
  if (id == s_->running) {
    s_->running_unwatched = true;  // erased when its callback returns
    return;
  }
  s_->watches.erase(it);
}

std::uint64_t EventLoop::dispatched() const { return s_->dispatched.load(); }

// The loop's own thread. It must not look at `thread_`, which the constructor may still be
// assigning while this runs.
void EventLoop::Run() {
  thread_id_ = std::this_thread::get_id();
  Drive([this] { return s_->stop.load(); });
}

void EventLoop::RunUntil(const std::function<bool()>& done) {
  if (!threaded()) thread_id_ = std::this_thread::get_id();
  Drive(done);
}

void EventLoop::Drive(const std::function<bool()>& done) {
  std::vector<epoll_event> events(kEventsPerWait);
  std::deque<Callback> batch;
  // Bounded by `done`: each pass runs what is due or waits for the next event.
  while (!done()) {
    const auto now = Clock::now();
    // Timers due now; a pass runs at most the timers queued when it began.
    for (std::size_t left = s_->heap.size();
         left > 0 && !s_->heap.empty() && s_->heap.top().when <= now; --left) {
      const TimerId id = s_->heap.top().id;
      s_->heap.pop();
      auto it = s_->timers.find(id);
      if (it == s_->timers.end()) continue;
      Callback fn = std::move(it->second);
      s_->timers.erase(it);
      ++s_->dispatched;
      fn();
    }
    while (!s_->heap.empty() && !s_->timers.contains(s_->heap.top().id)) s_->heap.pop();
    // A timer's callback may have ended what the caller waits for; the wait below could
    // then last forever (nothing else left to run, no timer to end it).
    if (done()) break;
    // The wait ends at the next timer, to the nanosecond where the kernel can
    // (WaitForEvents): timers that pace work microseconds apart fire apart, not in a burst
    // at the next millisecond.
    timespec wait{};
    timespec* timeout = nullptr;  // none: until an event or a post
    {
      base::MutexLock lock(s_->mu);
      if (!s_->posted.empty()) timeout = &wait;
    }
    if (timeout == nullptr && !s_->heap.empty()) {
      const auto left = std::max(Clock::duration::zero(), s_->heap.top().when - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &wait;
    }
    const int n = WaitForEvents(s_->epfd, events.data(), kEventsPerWait, timeout);
    if (n < 0 && errno != EINTR) Fatal("epoll_wait");
    for (int i = 0; i < n; ++i) {
      const std::uint64_t token = events[i].data.u64;
      if (token == kWakeToken) {
        std::uint64_t count;
        (void)!read(s_->wakefd, &count, sizeof count);
        continue;
      }
      auto it = s_->watches.find(token);
      if (it == s_->watches.end()) continue;  // unwatched by an earlier callback
      ++s_->dispatched;
      // The node stays where it is while its callback runs (other watches added meanwhile
      // may rehash the table, which moves no node).
      s_->running = token;
      it->second.fn(events[i].events);
      s_->running = 0;
      if (std::exchange(s_->running_unwatched, false)) s_->watches.erase(token);
    }
    {
      base::MutexLock lock(s_->mu);
      batch.swap(s_->posted);
    }
    // Only what was posted before this pass: a callback that posts again runs next pass.
    for (auto& fn : batch) {
      ++s_->dispatched;
      fn();
    }
    batch.clear();
  }
}

namespace {

struct Loops {
  std::vector<EventLoop*> loops;
  std::atomic<std::size_t> next{0};
};

Loops& ProcessLoops() {
  // Never destroyed: loops serve detached work until the process ends.
  static Loops* const loops = [] {
    auto* l = new Loops;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t n = std::min<std::size_t>(kMaxLoops, cores);
    // Only loops with a thread of their own serve; with none at all, one loop that the
    // waiting thread drives (RunUntil).
    for (std::size_t i = 0; i < n; ++i) {
      auto* loop = new EventLoop;
      if (loop->threaded() || l->loops.empty()) {
        l->loops.push_back(loop);
      } else {
        delete loop;
      }
    }
    if (l->loops.size() > 1 && !l->loops.front()->threaded()) {
      std::swap(l->loops.front(), l->loops.back());
      delete l->loops.back();
      l->loops.pop_back();
    }
    return l;
  }();
  return *loops;
}

// The blocking pool: a queue served by kBlockingThreads detached threads.
struct BlockingPool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  int threads = 0;
};

BlockingPool& Pool() {
  static BlockingPool* const pool = [] {
    auto* p = new BlockingPool;
    for (int i = 0; i < kBlockingThreads; ++i) {
      try {
        std::thread([p] {
          for (;;) {
            std::function<void()> job;
            {
              std::unique_lock<std::mutex> lock(p->mu);
              p->cv.wait(lock, [p] { return !p->jobs.empty(); });
              job = std::move(p->jobs.front());
              p->jobs.pop_front();
            }
            job();
          }
        }).detach();
        ++p->threads;
      } catch (const std::system_error&) {
        break;  // a capped host: fewer threads, or none (then work runs on the caller)
      }
    }
    return p;
  }();
  return *pool;
}

}  // namespace

EventLoop& NextLoop() {
  auto& l = ProcessLoops();
  return *l.loops[l.next++ % l.loops.size()];
}

std::size_t LoopCount() { return ProcessLoops().loops.size(); }

void RunBlocking(std::function<void()> job) {
  BlockingPool& pool = Pool();
  if (pool.threads == 0) {
    job();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    pool.jobs.push_back(std::move(job));
  }
  pool.cv.notify_one();
}

}  // namespace kestrelix::net
