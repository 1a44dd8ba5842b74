// The host-wide SSDP search for one search target (UDA 1.1 section 1.3.2).
//
// One socket per IPv4 address of every interface that is up, multicast-capable and not
// loopback, each sending from its own interface and each holding a slot of the process's
// descriptor budget. Every socket sends the M-SEARCH three times, 5 ms apart (UDP is
// unreliable; UDA recommends repeating), then all sockets are read on the caller's event
// loop until the window, counted from the start, has passed, or until kMaxSearchAnswers
// answers count (nothing after them would be used).
//
// An answer counts only when its LOCATION host is a literal IPv4 address inside the
// subnet of the address whose socket received it: the search reaches every link on
// purpose, but each gateway is then spoken to only through the link it answered on.
//
// Searches in flight are shared: every probe of a many-link host asks the same question
// at about the same time, and one search per probe would open probes x addresses sockets
// (16,384 at 128 links). A call for a target that a search in the same network namespace
// is already answering joins that search instead of starting one (see SharedSearches).
//
// Thread-safety: every function and SharedSearches' methods are safe for concurrent use;
// the coroutines run on the loop they are given, and callers on different loops may share
// one search.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/mutex.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/runtime.h"
#include "upnp/link.h"

namespace kestrelix::upnp {

inline constexpr std::chrono::milliseconds kSearchWindow{2000};
inline constexpr int kSearchSends = 3;
inline constexpr std::chrono::milliseconds kSearchSendGap{5};
inline constexpr std::size_t kSearchAnswerBuffer = 2048;  // bytes; longer answers are cut
// Distinct answers (by LOCATION text) kept from one search.
inline constexpr std::size_t kMaxSearchAnswers = 8;

struct SearchAnswer {
  std::string location;  // absolute, in net::ParsePeerURL's normal form, admitted by `via`
  std::string usn;
  Link via;  // the link of the socket that received it
};

// Where a search puts what its sockets read. Safe for concurrent use.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // One datagram received on `via`'s socket.
  virtual void Take(std::string_view datagram, const Link& via) = 0;
  // True once kMaxSearchAnswers answers count: nothing read later would be used.
  [[nodiscard]] virtual bool Full() const = 0;
};

// Sends the search for `st` on `loop` and gives `*sink` every datagram read until `end` or
// until the sink is full. The error is why the search could not run (no socket, no send,
// a failed wait); the sink keeps what was read before it. The sink outlives the task.
// `host` lists the host's interfaces (link.h).
using SearchRunner = std::function<net::Task<base::Error>(
    const net::Runtime& rt, net::EventLoop& loop, std::shared_ptr<const HostInterfaces> host,
    std::string st, std::chrono::steady_clock::time_point end, AnswerSink* sink)>;

// The real search: one socket per link of SearchLinks(*host), each sending kSearchSends times
// and holding a slot of rt.fds().
// A link whose socket cannot be opened (no descriptor slot free before `end`, say) or
// cannot send is left out; an error only when no link is left.
[[nodiscard]] net::Task<base::Error> RunSearch(const net::Runtime& rt, net::EventLoop& loop,
                                               std::shared_ptr<const HostInterfaces> host,
                                               std::string st,
                                               std::chrono::steady_clock::time_point end,
                                               AnswerSink* sink);

// Searches in flight, one per target and network namespace, shared by the callers that
// ask while it runs.
//
// A call joins the search in flight for its target when that search's window is at least
// the call's own, or when it ends no earlier than the call's window does: the devices had
// as long to answer as a search of the call's own would give them. Otherwise the call
// starts a search of its own (which later callers join). A caller that joined waits for
// the search's end but never past its own window; it then has the answers counted so far.
// The caller that started a search runs it on its own loop and returns at its end; a
// caller that joined waits on its own loop, without a thread. A search that ended is
// never joined: a later call starts anew.
class SharedSearches {
 public:
  explicit SharedSearches(SearchRunner run) : run_(std::move(run)) {}
  SharedSearches(const SharedSearches&) = delete;
  SharedSearches& operator=(const SharedSearches&) = delete;

  // The answers of the search for `st` that this call started or joined, as SearchHostWide
  // describes them; the search's error when it failed before the call's window ended. A
  // search this call starts opens its sockets on the links of `host`; one it joins has
  // those of the call that started it (one run hands every probe the same host).
  [[nodiscard]] net::Task<base::Result<std::vector<SearchAnswer>>> Search(
      const net::Runtime& rt, net::EventLoop& loop, std::shared_ptr<const HostInterfaces> host,
      std::string st, std::chrono::milliseconds window);

  // Calls so far that started a search, and calls that joined one.
  struct Counts {
    std::uint64_t started = 0;
    std::uint64_t joined = 0;
  };
  [[nodiscard]] Counts counts() const;

 private:
  struct Flight;
  struct Joiner;
  struct AwaitEnd;
  // Network namespace of the loop's thread, where the search's sockets are opened (device
  // and inode of its /proc entry), and search target.
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::string>;

  // The search in flight for `key` that a call with `window` (ending at `end`) may join
  // (*joined), or a new one that it starts.
  std::shared_ptr<Flight> StartOrJoin(const Key& key, std::chrono::steady_clock::time_point end,
                                      std::chrono::milliseconds window, bool* joined);
  // A joined search's answers once it ends, or what it has at `end`.
  net::Task<base::Result<std::vector<SearchAnswer>>> Joined(
      net::EventLoop& loop, std::shared_ptr<Flight> flight,
      std::chrono::steady_clock::time_point end);
  // Ends a started search with `err`: its joiners are woken, its answers returned.
  base::Result<std::vector<SearchAnswer>> Ended(const Key& key,
                                                const std::shared_ptr<Flight>& flight,
                                                base::Error err);

  const SearchRunner run_;
  mutable base::Mutex mu_;
  // One entry per search running.
  std::map<Key, std::shared_ptr<Flight>> inFlight_ KX_GUARDED_BY(mu_);
  Counts counts_ KX_GUARDED_BY(mu_);
};

// Answers with status 200, ST equal to `st` and a LOCATION that parses as an absolute
// URL on the receiving link, in arrival order, each LOCATION text once, at most
// kMaxSearchAnswers. Answers passed over are summed up in one log line at the end of the
// search. A failure to open a socket or to send on every address, or a failed wait,
// fails the search. Shared with the calls of the process that ask at the same time
// (SharedSearches over RunSearch).
[[nodiscard]] net::Task<base::Result<std::vector<SearchAnswer>>> SearchHostWide(
    const net::Runtime& rt, net::EventLoop& loop, std::shared_ptr<const HostInterfaces> host,
    std::string st, std::chrono::milliseconds window = kSearchWindow);

}  // namespace kestrelix::upnp
