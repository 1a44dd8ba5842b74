// The run's machinery, handed down from main to every module that waits or opens
// descriptors: the event loops, the descriptor budget, the body budget, the resolver, the
// pacing of STUN openings and the wait for one STUN answer.
//
// One object instead of process globals, passed by reference the way a database passes its
// environment in its options: main builds the process's own (Runtime::Process()) and hands
// it down; a test builds its own from its own loops, a small budget or a resolver that
// fails on purpose, without touching anything of the process. A module keeps a pointer,
// never a copy; the Runtime outlives every task started with it.
//
// Thread-safety: immutable once detections start (pacing, stun_wait and stun_rto are set
// before); NextLoop() and the parts it hands out are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/byte_budget.h"
#include "net/event_loop.h"
#include "net/fd_budget.h"
#include "net/resolver.h"

namespace kestrelix::net {

// Pacing of STUN association openings per loop: a loop lets `burst` openings through at
// once, then one per `interval`. The default spreads the 29,696 first requests of 1,024
// links x 29 servers over about 0.75 s instead of one burst that overflows the socket
// buffers of a NAT or a server; a zero interval turns pacing off.
struct Pacing {
  std::chrono::microseconds interval{50};
  int burst = 16;
};

// The wait for one STUN answer; the request is retransmitted inside it.
inline constexpr std::chrono::milliseconds kStunWait{3000};
// The first retransmission time-out of a STUN request over UDP (RFC 5389 section 7.2.1:
// RTO 500 ms, doubled after each send). Inside kStunWait that gives sends at 0, 0.5 and
// 1.5 s: three datagrams at most per exchange; the next one (3.5 s) is past the wait.
inline constexpr std::chrono::milliseconds kStunRto{500};

class Runtime {
 public:
  // The process's own: its loops (started on first use, never stopped), its descriptor
  // budget (sized from RLIMIT_NOFILE at first use), its body budget, its resolver
  // (getaddrinfo on kResolverThreads threads), the default pacing and kStunWait. Built at
  // first call; never destroyed (loop threads may still run when the process exits).
  static Runtime& Process();

  // A runtime of the caller's parts, which outlive it. `loops` is not empty.
  Runtime(std::vector<EventLoop*> loops, FdBudget& fds, ByteBudget& bodies, Resolver& resolver);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // One of the loops, in turn. Any thread.
  EventLoop& NextLoop() const;
  std::size_t loop_count() const { return loops_.size(); }
  FdBudget& fds() const { return *fds_; }
  ByteBudget& bodies() const { return *bodies_; }
  Resolver& resolver() const { return *resolver_; }

  // Waits on the calling thread (never a loop's) until `done()` holds, checked under `mu`:
  // on `cv` while the loops have threads of their own; when the system gave the first
  // loop none, by driving that loop on this thread. Work whose completion makes `done()`
  // true notifies `cv` under `mu`.
  void Wait(const std::function<bool()>& done, std::mutex& mu, std::condition_variable& cv) const;

  Pacing pacing;
  std::chrono::milliseconds stun_wait = kStunWait;
  // The first retransmission interval of a STUN exchange, doubled after each send while
  // the exchange waits; zero or less: each request is sent once.
  std::chrono::milliseconds stun_rto = kStunRto;

 private:
  std::vector<EventLoop*> loops_;
  FdBudget* fds_;
  ByteBudget* bodies_;
  Resolver* resolver_;
  mutable std::atomic<std::size_t> next_{0};
};

}  // namespace kestrelix::net
