// The probe's waits on an event loop: a descriptor slot from a budget, and the
// reading of SSDP sockets until a point in time. Each holds what it registered in
// net::Registration members, so a frame destroyed while suspended in it is never resumed
// (net/coro.h).
//
// Thread-safety: both awaitables belong to the coroutine that awaits them and to the loop
// it runs on; they are resumed on that loop.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/event_loop.h"
#include "net/fd_budget.h"

namespace kestrelix::upnp {

// co_await AcquireSlot{loop, budget, deadline, use}: a descriptor slot for `use`, or an empty one
// at the deadline.
struct AcquireSlot {
  net::EventLoop& loop;
  net::FdBudget& budget;
  std::chrono::steady_clock::time_point deadline;
  net::FdUse use{};
  net::FdSlot slot{};
  net::Registration wait{};

  bool await_ready() {
    slot = budget.TryAcquire(use);
    return static_cast<bool>(slot) || std::chrono::steady_clock::now() >= deadline;
  }
  void await_suspend(std::coroutine_handle<> h) {
    wait = budget.AcquireAsync(loop, deadline, use, [this, h](net::FdSlot got) {
      slot = std::move(got);
      h.resume();
    });
  }
  net::FdSlot await_resume() { return std::move(slot); }
};

// The largest datagram any reader here keeps; longer ones are cut to a reader's own size.
inline constexpr std::size_t kMaxReadBuffer = 2048;

// co_await ReadUntil{...}: reads datagrams from `fds` (watched on `loop`) and hands each,
// cut to `bufferBytes`, to `take` with the index of its socket, until `end` or until
// `take` returns false. A socket whose read fails with anything but "no datagram
// waiting" goes on being read when `dropOnError` is false, and is left out otherwise.
// `err` is set, and nothing read, when a socket cannot be watched; the wait still lasts
// until `end`.
class ReadUntil {
 public:
  using Take = std::function<bool(std::size_t socket, std::string_view datagram)>;
  ReadUntil(net::EventLoop& l, std::vector<int> f, std::chrono::steady_clock::time_point e,
            std::size_t buffer, bool drop, Take t)
      : loop(l),
        fds(std::move(f)),
        end(e),
        bufferBytes(buffer),
        dropOnError(drop),
        take(std::move(t)) {}
  ReadUntil(const ReadUntil&) = delete;
  ReadUntil& operator=(const ReadUntil&) = delete;

  net::EventLoop& loop;
  std::vector<int> fds;
  std::chrono::steady_clock::time_point end;
  std::size_t bufferBytes;  // at most kMaxReadBuffer
  bool dropOnError;
  Take take;
  base::Error err{};

  bool await_ready() const { return std::chrono::steady_clock::now() >= end; }

  void await_suspend(std::coroutine_handle<> h) {
    h_ = h;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      auto w = loop.WatchFd(fds[i], EPOLLIN, [this, i](std::uint32_t) { OnReadable(i); });
      if (w.err) {
        err = w.err;
        watches_.clear();
        break;
      }
      watches_.push_back(std::move(w.value));
    }
    timer_ = loop.Timer(end, [this] { Finish(); });
  }
  void await_resume() const {}

 private:
  // Datagrams read per readiness callback; more wait for the next pass of the loop
  // (level-triggered), so one flooded socket cannot hold the loop.
  static constexpr int kReadsPerWake = 32;

  void OnReadable(std::size_t i) {
    std::array<char, kMaxReadBuffer> buf;
    const std::size_t size = bufferBytes < buf.size() ? bufferBytes : buf.size();
    for (int k = 0; k < kReadsPerWake; ++k) {
      const ssize_t n = ::recv(fds[i], buf.data(), size, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        if (dropOnError) watches_[i].Reset();
        // A pending socket error is reported once and cleared; the next wake reads on.
        return;
      }
      if (!take(i, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
        Finish();  // last: the coroutine may end and free this awaiter
        return;
      }
    }
  }
  // Withdraws every registration, then resumes: nothing of this awaiter runs afterwards.
  void Finish() {
    watches_.clear();
    timer_.Reset();
    h_.resume();
  }

  std::coroutine_handle<> h_;
  // The registrations: destroying a frame suspended here withdraws them.
  std::vector<net::Registration> watches_;
  net::Registration timer_;
};

}  // namespace kestrelix::upnp
