#include "upnp/host_search.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <set>
#include <thread>

#include "base/log.h"
#include "upnp/ssdp_answer.h"
#include "upnp/udp_socket.h"
#include "upnp/url.h"

namespace kestrelix::upnp {
namespace {

using Clock = std::chrono::steady_clock;

// SSDP multicast group and port (UDA 1.1 section 1.1.2).
const base::IP kGroup = base::IP::V4(239, 255, 255, 250);
constexpr int kSsdpPort = 1900;

struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

}  // namespace

std::string BuildSearchRequest(std::string_view st, int mx) {
  std::string r = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n";
  r += "MX: " + std::to_string(mx) + "\r\nST: ";
  r += st;
  r += "\r\n\r\n";
  return r;
}

base::Result<std::vector<base::IP>> SearchAddresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {{}, base::Error::New(ErrnoText(errno))};
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  std::vector<base::IP> out;
  for (ifaddrs* a = raw; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const unsigned f = a->ifa_flags;
    if (!(f & IFF_UP) || !(f & IFF_MULTICAST) || (f & IFF_LOOPBACK)) continue;
    if (auto ip = base::FromSockaddr(a->ifa_addr)) out.push_back(*ip);
  }
  return {std::move(out), {}};
}

base::Result<std::vector<SearchAnswer>> SearchHostWide(std::string_view st,
                                                       std::chrono::milliseconds window) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + window;
  auto addrs = SearchAddresses();
  if (addrs.err) return {{}, addrs.err};

  std::vector<UdpSocket> socks;
  for (const base::IP& ip : addrs.value) {
    auto s = UdpSocket::Bind(ip, 0);
    if (s.err)
      return {{}, base::Error::New("ssdp search from " + ip.String() + ": " + s.err.text())};
    if (base::Error err = s.value.SetMulticastInterface(ip)) {
      return {{}, base::Error::New("ssdp search from " + ip.String() + ": " + err.text())};
    }
    socks.push_back(std::move(s.value));
  }

  for (int round = 0; round < kSearchSends; ++round) {
    if (round > 0) std::this_thread::sleep_for(kSearchSendGap);
    // MX: the whole seconds left of the window, at least 1 (UDA: 1 to 5).
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now());
    const std::string req =
        BuildSearchRequest(st, std::max<int>(1, static_cast<int>(left.count())));
    for (std::size_t i = 0; i < socks.size(); ++i) {
      if (base::Error err = socks[i].SendTo(req, kGroup, kSsdpPort)) {
        return {
            {},
            base::Error::New("ssdp search from " + addrs.value[i].String() + ": " + err.text())};
      }
    }
  }

  std::vector<pollfd> fds;
  for (const UdpSocket& s : socks) fds.push_back({s.fd(), POLLIN, 0});
  std::vector<SearchAnswer> answers;
  std::set<std::string> seen;  // LOCATION "\0" USN
  char buf[kSearchAnswerBuffer];
  while (!fds.empty()) {
    const auto now = Clock::now();
    if (now >= end) break;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(ms));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, base::Error::New("ssdp search: poll: " + ErrnoText(errno))};
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
      const ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return {{},
                base::Error::New("ssdp search from " + addrs.value[i].String() + ": " +
                                 ErrnoText(errno))};
      }
      auto ans = ParseSsdpAnswer(std::string_view(buf, static_cast<std::size_t>(got)));
      if (ans.err) {
        base::log::Info("ssdp: ignoring a malformed search answer", {{"error", ans.err}});
        continue;
      }
      if (ans.value.status != 200) {
        base::log::Info("ssdp: ignoring a search answer with status " +
                        std::to_string(ans.value.status));
        continue;
      }
      if (ans.value.Header("ST") != st) continue;
      auto loc = ParseURL(ans.value.Header("LOCATION"));
      if (loc.err) continue;  // no usable location
      std::string usn = ans.value.Header("USN");
      if (!seen.insert(loc.value + '\0' + usn).second) continue;
      answers.push_back({std::move(loc.value), std::move(usn)});
    }
  }
  return {std::move(answers), {}};
}

}  // namespace kestrelix::upnp
