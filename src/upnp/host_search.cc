#include "upnp/host_search.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "net/udp_socket.h"
#include "net/url.h"
#include "upnp/ssdp_answer.h"

namespace kestrelix::upnp {
namespace {

using Clock = std::chrono::steady_clock;

// SSDP multicast group and port (UDA 1.1 section 1.1.2).
const base::IP kGroup = base::IP::V4(239, 255, 255, 250);
constexpr int kSsdpPort = 1900;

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

}  // namespace

std::string BuildSearchRequest(std::string_view st, int mx) {
  std::string r = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n";
  r += "MX: " + std::to_string(mx) + "\r\nST: ";
  r += st;
  r += "\r\n\r\n";
  return r;
}

namespace {

// One link's search socket, bound to the link's address and sending its multicast there.
struct SearchSocket {
  Link link;
  net::UdpSocket sock;
};

// A socket for every link that can have one. A link whose socket fails (no descriptor
// left, an odd address) is left out: one bad link must not cost the others their
// gateway. An error only when no link has a socket.
base::Result<std::vector<SearchSocket>> OpenSearchSockets(std::vector<Link> links) {
  std::vector<SearchSocket> out;
  base::Error first;
  for (Link& link : links) {
    const base::IP ip = link.local;
    auto s = net::UdpSocket::Bind(ip, 0);
    base::Error err = s.err ? s.err : s.value.SetMulticastInterface(ip);
    if (err) {
      if (!first) first = base::Error::New("ssdp search from " + ip.String() + ": " + err.text());
      continue;
    }
    out.push_back({std::move(link), std::move(s.value)});
  }
  if (out.empty() && first) return {{}, first};
  return {std::move(out), {}};
}

// kSearchSends rounds of the search request from every socket, kSearchSendGap apart. A
// socket whose send fails (a firewall rule on that link, say) is dropped from the search;
// an error only when every socket failed.
base::Error SendSearches(std::vector<SearchSocket>& socks, std::string_view st,
                         Clock::time_point end) {
  base::Error first;
  for (int round = 0; round < kSearchSends && !socks.empty(); ++round) {
    if (round > 0) std::this_thread::sleep_for(kSearchSendGap);
    // MX: the whole seconds left of the window, at least 1 (UDA: 1 to 5).
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now());
    const std::string req =
        BuildSearchRequest(st, std::max<int>(1, static_cast<int>(left.count())));
    for (auto it = socks.begin(); it != socks.end();) {
      if (base::Error err = it->sock.SendTo(req, kGroup, kSsdpPort)) {
        if (!first) {
          first =
              base::Error::New("ssdp search from " + it->link.local.String() + ": " + err.text());
        }
        it = socks.erase(it);
      } else {
        ++it;
      }
    }
  }
  return socks.empty() ? first : base::Error();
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

base::Error RunSearch(std::string_view st, Clock::time_point end, AnswerSink& sink) {
  auto links = SearchLinks();
  if (links.err) return links.err;
  auto socks = OpenSearchSockets(std::move(links.value));
  if (socks.err) return socks.err;
  if (base::Error err = SendSearches(socks.value, st, end)) return err;

  std::vector<pollfd> fds;
  for (const SearchSocket& s : socks.value) fds.push_back({s.sock.fd(), POLLIN, 0});
  char buf[kSearchAnswerBuffer];
  // Bounded by the window; each pass reads at most one datagram per socket, and the
  // state the sink keeps is bounded by kMaxSearchAnswers.
  while (!fds.empty() && !sink.Full()) {
    const auto now = Clock::now();
    if (now >= end) break;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(ms));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New("ssdp search: poll: " + base::ErrnoText(errno));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
      const ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        // This link's socket broke: the others go on (poll skips a negative descriptor).
        fds[i].fd = -1;
        continue;
      }
      sink.Take(std::string_view(buf, static_cast<std::size_t>(got)), socks.value[i].link);
    }
  }
  return {};
}

// One search and the callers waiting on it. Everything but the constants is guarded by
// the owning SharedSearches' mutex.
struct SharedSearches::Flight final : AnswerSink {
  Flight(std::mutex& m, std::string st, Clock::time_point e, std::chrono::milliseconds w)
      : mu(m), end(e), window(w), collector(std::move(st)) {}

  void Take(std::string_view datagram, const Link& via) override {
    std::lock_guard<std::mutex> lock(mu);
    collector.Take(datagram, via);
  }
  bool Full() const override {
    std::lock_guard<std::mutex> lock(mu);
    return collector.Full();
  }

  std::mutex& mu;
  const Clock::time_point end;
  const std::chrono::milliseconds window;
  AnswerCollector collector;
  bool done = false;
  base::Error err;
  std::condition_variable ended;
};

base::Result<std::vector<SearchAnswer>> SharedSearches::Search(std::string_view st,
                                                               std::chrono::milliseconds window) {
  const Clock::time_point end = Clock::now() + window;
  const auto [dev, ino] = NetnsOfThisThread();
  Key key{dev, ino, std::string(st)};
  std::shared_ptr<Flight> flight;
  bool joined = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = inFlight_.find(key);
    if (it != inFlight_.end() && (it->second->window >= window || it->second->end >= end)) {
      flight = it->second;
      joined = true;
      ++counts_.joined;
    } else {
      // A search that ends too early for this call goes on for its own callers; later
      // callers find this one.
      flight = std::make_shared<Flight>(mu_, std::string(st), end, window);
      inFlight_[key] = flight;
      ++counts_.started;
    }
  }
  if (joined) {
    std::unique_lock<std::mutex> lock(mu_);
    // Bounded by this call's window: the search's end wakes it earlier.
    flight->ended.wait_until(lock, end, [&] { return flight->done; });
    if (flight->done && flight->err) return {{}, flight->err};
    return {flight->collector.answers(), {}};
  }
  base::Error err = run_(st, end, *flight);
  std::vector<SearchAnswer> answers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    flight->done = true;
    flight->err = err;
    if (auto it = inFlight_.find(key); it != inFlight_.end() && it->second == flight) {
      inFlight_.erase(it);
    }
    flight->ended.notify_all();
    answers = flight->collector.answers();
  }
  if (err) return {{}, err};
  // Done: nothing changes the collector any more.
  flight->collector.LogIgnored();
  return {std::move(answers), {}};
}

SharedSearches::Counts SharedSearches::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

base::Result<std::vector<SearchAnswer>> SearchHostWide(std::string_view st,
                                                       std::chrono::milliseconds window) {
  // Never destroyed: a probe thread may still be searching while the process exits.
  static SharedSearches* const searches = new SharedSearches(&RunSearch);
  return searches->Search(st, window);
}

}  // namespace kestrelix::upnp
