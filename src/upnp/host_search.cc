#include "upnp/host_search.h"

#include <sys/stat.h>

#include <memory>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "net/fd_budget.h"
#include "net/udp_socket.h"
#include "net/url.h"
#include "upnp/loop_io.h"
#include "upnp/ssdp.h"

namespace kestrelix::upnp {
namespace {

using Clock = std::chrono::steady_clock;

// What a search passed over, said once at its end instead of once per datagram.
struct Ignored {
  long malformed = 0;   // not an HTTP answer
  long status = 0;      // a status other than 200
  long otherST = 0;     // another search target
  long offLink = 0;     // no usable LOCATION on the receiving link
  std::string example;  // the first malformed answer's error, or an off-link LOCATION

  void Log(std::string_view st) const {
    // Repeats are not worth a line: devices answer each of the three sends.
    if (malformed + status + otherST + offLink == 0) return;
    base::log::Info("ssdp: search answers ignored", {{"st", st},
                                                     {"malformed", malformed},
                                                     {"status", status},
                                                     {"other_st", otherST},
                                                     {"off_link", offLink},
                                                     {"example", base::CutUTF8(example)}});
  }
};

// One link's search socket, bound to the link's address and sending its multicast there,
// and its descriptor slot.
struct SearchSocket {
  Link link;
  net::FdSlot slot;
  net::UdpSocket sock;
};

// A socket for every link that can have one, each with a slot of the runtime's budget
// (waiting for one until `end`). A link whose socket fails (no slot before `end`, an odd
// address) is left out: one bad link must not cost the others their gateway. An error
// only when no link has a socket.
net::Task<base::Result<std::vector<SearchSocket>>> OpenSearchSockets(net::FdBudget& fds,
                                                                     net::EventLoop& loop,
                                                                     std::vector<Link> links,
                                                                     Clock::time_point end) {
  std::vector<SearchSocket> out;
  base::Error first;
  // Bounded by the host's addresses; each pass waits for a slot at most until `end`.
  for (Link& link : links) {
    const base::IP ip = link.local;
    AcquireSlot acquire{loop, fds, end, {net::FdKind::kSsdp, net::FdGroup(ip.String())}};
    net::FdSlot slot = co_await acquire;
    base::Error err;
    net::UdpSocket sock;
    if (!slot) {
      err = base::Error::New("no descriptor free before the end of the search");
    } else {
      auto s = net::UdpSocket::Bind(ip, 0);
      err = s.err ? s.err : s.value.SetMulticastInterface(ip);
      sock = std::move(s.value);
    }
    if (err) {
      if (!first) first = base::Error::New("ssdp search from " + ip.String() + ": " + err.text());
      continue;
    }
    out.push_back({std::move(link), std::move(slot), std::move(sock)});
  }
  if (out.empty() && first) co_return base::Result<std::vector<SearchSocket>>{{}, first};
  co_return base::Result<std::vector<SearchSocket>>{std::move(out), {}};
}

// kSearchSends rounds of the search request from every socket, kSearchSendGap apart. A
// socket whose send fails (a firewall rule on that link, say) is dropped from the search;
// an error only when every socket failed.
net::Task<base::Error> SendSearches(net::EventLoop& loop, std::vector<SearchSocket>* socks,
                                    std::string st, Clock::time_point end) {
  base::Error first;
  for (int round = 0; round < kSearchSends && !socks->empty(); ++round) {
    if (round > 0) {
      net::SleepUntil gap(loop, Clock::now() + kSearchSendGap);  // a named awaiter (coro.h)
      co_await gap;
    }
    // MX: the whole seconds left of the window, at least 1 (UDA: 1 to 5).
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now());
    const std::string req =
        BuildSearchRequest(st, std::max<int>(1, static_cast<int>(left.count())));
    for (auto it = socks->begin(); it != socks->end();) {
      if (base::Error err = SendSearch(it->sock, req)) {
        if (!first) {
          first =
              base::Error::New("ssdp search from " + it->link.local.String() + ": " + err.text());
        }
        it = socks->erase(it);
      } else {
        ++it;
      }
    }
  }
  co_return socks->empty() ? first : base::Error();
}

// The answers a search keeps, and the count of those it passed over.
class AnswerCollector {
 public:
  explicit AnswerCollector(std::string st) : st_(std::move(st)) {}

  bool Full() const { return answers_.size() >= kMaxSearchAnswers; }

  // Takes one datagram received on `via`'s socket.
  void Take(std::string_view datagram, const Link& via) {
    if (Full()) return;
    auto ans = ParseSsdpAnswer(datagram);
    if (ans.err) {
      if (ignored_.example.empty()) ignored_.example = ans.err.text();
      ++ignored_.malformed;
      return;
    }
    if (ans.value.status != 200) {
      ++ignored_.status;
      return;
    }
    if (ans.value.Header("ST") != st_) {
      ++ignored_.otherST;
      return;
    }
    const std::string location = ans.value.Header("LOCATION");
    auto loc = net::ParsePeerURL(location);
    if (loc.err || !net::IsFetchableURL(loc.value) || !via.Admits(loc.value)) {
      if (ignored_.example.empty()) ignored_.example = location;
      ++ignored_.offLink;
      return;
    }
    if (!seen_.insert(loc.value).second) return;
    answers_.push_back({std::move(loc.value), ans.value.Header("USN"), via});
  }

  const std::vector<SearchAnswer>& answers() const { return answers_; }
  void LogIgnored() const { ignored_.Log(st_); }

 private:
  const std::string st_;
  std::vector<SearchAnswer> answers_;
  // LOCATION texts kept, at most kMaxSearchAnswers (one per answer). Not the USN: the same
  // URL gives the same description, and a device varying its USN must not take more than
  // one slot.
  std::set<std::string> seen_;
  Ignored ignored_;
};

// The network namespace of the calling thread (threads of one process may be in
// different ones): searches are shared only inside one. Zeros when it cannot be told,
// as in a process that never changes namespaces.
std::pair<std::uint64_t, std::uint64_t> NetnsOfThisThread() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

net::Task<base::Error> RunSearch(const net::Runtime& rt, net::EventLoop& loop,
                                 std::shared_ptr<const HostInterfaces> host, std::string st,
                                 Clock::time_point end, AnswerSink* sink) {
  auto socks = co_await OpenSearchSockets(rt.fds(), loop, SearchLinks(*host), end);
  if (socks.err) co_return socks.err;
  if (base::Error err = co_await SendSearches(loop, &socks.value, st, end)) co_return err;
  if (socks.value.empty() || sink->Full()) co_return base::Error();

  std::vector<int> fds;
  for (const SearchSocket& s : socks.value) fds.push_back(s.sock.fd());
  // Bounded by the window; what the sink keeps is bounded by kMaxSearchAnswers. A socket
  // that breaks is left out; the others go on.
  ReadUntil reads{loop,
                  std::move(fds),
                  end,
                  kSearchAnswerBuffer,
                  /*dropOnError=*/true,
                  [&socks, sink](std::size_t i, std::string_view datagram) {
                    sink->Take(datagram, socks.value[i].link);
                    return !sink->Full();
                  }};
  co_await reads;
  if (reads.err) co_return base::Error::New("ssdp search: " + reads.err.text());
  co_return base::Error();
}

// One caller waiting on a search it joined, on its own loop. The search's end and the
// caller's own window race to resume it, and only the first does.
struct SharedSearches::Joiner {
  bool resumed = false;
  // Runs the waiter's resumption on its loop, unless the waiter withdrew it (any thread;
  // a PostBack function).
  std::function<void()> wake;
};

// One search and the callers waiting on it.
struct SharedSearches::Flight final : AnswerSink {
  Flight(std::string st, Clock::time_point e, std::chrono::milliseconds w)
      : end(e), window(w), collector(std::move(st)) {}

  void Take(std::string_view datagram, const Link& via) override {
    base::MutexLock lock(mu);
    collector.Take(datagram, via);
  }
  bool Full() const override {
    base::MutexLock lock(mu);
    return collector.Full();
  }

  mutable base::Mutex mu;
  const Clock::time_point end;
  const std::chrono::milliseconds window;
  AnswerCollector collector KX_GUARDED_BY(mu);
  bool done KX_GUARDED_BY(mu) = false;
  base::Error err KX_GUARDED_BY(mu);
  // Bounded by the callers that join during the window; never shrinks, so an index names
  // one caller.
  std::vector<Joiner> joiners KX_GUARDED_BY(mu);
};

// co_await AwaitEnd{...}: resumes on `loop` at the flight's end or at `end`, whichever
// comes first. Its timer and the search end's way back to `loop` are registrations of the
// awaiter: a frame destroyed while waiting here is never resumed.
struct SharedSearches::AwaitEnd {
  std::shared_ptr<Flight> flight;
  net::EventLoop& loop;
  Clock::time_point end;
  net::Registration timer{};
  net::Registration back{};

  bool await_ready() {
    base::MutexLock lock(flight->mu);
    return flight->done || Clock::now() >= end;
  }
  bool await_suspend(std::coroutine_handle<> h) {
    auto [reg, wake] = loop.PostBack([this, h] {
      timer.Reset();
      h.resume();
    });
    back = std::move(reg);
    std::size_t index = 0;
    {
      base::MutexLock lock(flight->mu);
      if (flight->done) {
        back.Reset();
        return false;
      }
      index = flight->joiners.size();
      flight->joiners.push_back({false, std::move(wake)});
    }
    timer = loop.Timer(end, [this, index, h] {
      {
        base::MutexLock lock(flight->mu);
        Joiner& j = flight->joiners[index];
        if (j.resumed) return;  // the search's end is on its way back
        j.resumed = true;
      }
      back.Reset();
      h.resume();
    });
    return true;
  }
  void await_resume() const {}
};

namespace {

using Answers = base::Result<std::vector<SearchAnswer>>;

}  // namespace

net::Task<base::Result<std::vector<SearchAnswer>>> SharedSearches::Search(
    const net::Runtime& rt, net::EventLoop& loop, std::shared_ptr<const HostInterfaces> host,
    std::string st, std::chrono::milliseconds window) {
  const Clock::time_point end = Clock::now() + window;
  const auto [dev, ino] = NetnsOfThisThread();
  const Key key{dev, ino, st};
  bool joined = false;
  std::shared_ptr<Flight> flight = StartOrJoin(key, end, window, &joined);
  if (joined) co_return co_await Joined(loop, std::move(flight), end);
  base::Error err = co_await run_(rt, loop, std::move(host), st, end, flight.get());
  co_return Ended(key, flight, std::move(err));
}

std::shared_ptr<SharedSearches::Flight> SharedSearches::StartOrJoin(
    const Key& key, Clock::time_point end, std::chrono::milliseconds window, bool* joined) {
  base::MutexLock lock(mu_);
  auto it = inFlight_.find(key);
  if (it != inFlight_.end() && (it->second->window >= window || it->second->end >= end)) {
    *joined = true;
    ++counts_.joined;
    return it->second;
  }
  // A search that ends too early for this call goes on for its own callers; later callers
  // find this one.
  auto flight = std::make_shared<Flight>(std::get<2>(key), end, window);
  inFlight_[key] = flight;
  ++counts_.started;
  return flight;
}

net::Task<base::Result<std::vector<SearchAnswer>>> SharedSearches::Joined(
    net::EventLoop& loop, std::shared_ptr<Flight> flight, Clock::time_point end) {
  // Bounded by this call's window: the search's end wakes it earlier.
  AwaitEnd wait{flight, loop, end};
  co_await wait;
  base::MutexLock lock(flight->mu);
  if (flight->done && flight->err) co_return Answers{{}, flight->err};
  co_return Answers{flight->collector.answers(), {}};
}

base::Result<std::vector<SearchAnswer>> SharedSearches::Ended(const Key& key,
                                                              const std::shared_ptr<Flight>& flight,
                                                              base::Error err) {
  std::vector<SearchAnswer> answers;
  std::vector<std::function<void()>> wake;
  {
    // First out of the table, so that no later call joins it.
    base::MutexLock lock(mu_);
    if (auto it = inFlight_.find(key); it != inFlight_.end() && it->second == flight) {
      inFlight_.erase(it);
    }
  }
  {
    base::MutexLock lock(flight->mu);
    flight->done = true;
    flight->err = err;
    for (Joiner& j : flight->joiners) {
      if (j.resumed) continue;
      j.resumed = true;
      wake.push_back(j.wake);
    }
    answers = flight->collector.answers();
    // Done: nothing changes the collector any more.
    if (!err) flight->collector.LogIgnored();
  }
  // Each joiner resumes on its own loop, unless it went meanwhile.
  for (const auto& w : wake) w();
  if (err) return {{}, err};
  return {std::move(answers), {}};
}

SharedSearches::Counts SharedSearches::counts() const {
  base::MutexLock lock(mu_);
  return counts_;
}

net::Task<base::Result<std::vector<SearchAnswer>>> SearchHostWide(
    const net::Runtime& rt, net::EventLoop& loop, std::shared_ptr<const HostInterfaces> host,
    std::string st, std::chrono::milliseconds window) {
  // Never destroyed: a probe may still be searching while the process exits.
  static SharedSearches* const searches = new SharedSearches(&RunSearch);
  co_return co_await searches->Search(rt, loop, std::move(host), std::move(st), window);
}

}  // namespace kestrelix::upnp
