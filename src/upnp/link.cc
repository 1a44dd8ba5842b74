#include "upnp/link.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>

#include "base/strings.h"
#include "net/bind_device.h"
#include "net/if_addrs.h"
#include "net/url.h"

namespace kestrelix::upnp {
namespace {

bool InSubnet(const base::IP& ip, const base::CIDR& net) {
  if (!ip.Is4() || !net.ip.Is4() || net.prefix_len < 0 || net.prefix_len > 32) return false;
  const auto a = ip.V4Bytes();
  const auto b = net.ip.V4Bytes();
  const std::uint32_t x = (std::uint32_t{a[0]} << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
  const std::uint32_t y = (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  const std::uint32_t mask = net.prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - net.prefix_len);
  return (x & mask) == (y & mask);
}

int PrefixLen(const sockaddr* mask) {
  auto m = mask ? base::FromSockaddr(mask) : std::nullopt;
  if (!m || !m->Is4()) return 32;
  int n = 0;
  for (std::uint8_t byte : m->V4Bytes()) {
    for (int bit = 7; bit >= 0 && (byte >> bit & 1); --bit) ++n;
  }
  return n;
}

}  // namespace

bool Link::Contains(const base::IP& ip) const {
  if (!ip.Valid() || !ip.Is4()) return false;
  for (const base::IP& o : own) {
    if (o == ip) return false;
  }
  for (const base::IP& p : peers) {
    if (p == ip) return true;
  }
  for (const base::CIDR& n : subnets) {
    if (InSubnet(ip, n)) return true;
  }
  return false;
}

bool Link::Admits(std::string_view url) const { return Contains(LiteralIPv4Host(url)); }

base::IP LiteralIPv4Host(std::string_view url) {
  auto parts = net::SplitPeerURL(url);
  if (parts.err) return {};
  // An IPv6 host or a name is not an IPv4 literal.
  if (parts.value.host.find(':') != std::string::npos) return {};
  auto ip = base::IP::Parse(parts.value.host);
  return ip && ip->Is4() ? *ip : base::IP();
}

net::HttpClient HttpClientThrough(const Link* via, std::chrono::milliseconds timeout,
                                  std::size_t maxBody, bool followRedirects) {
  net::HttpClient c;
  c.timeout = timeout;
  c.maxBodyBytes = maxBody;
  c.redirects = {followRedirects ? net::kMaxRedirects : 0, /*sameHost=*/true};
  c.accept = "*/*";
  c.canonicalHeaderNames = false;
  c.urls = net::URLPolicy::kPeer;
  c.errors = net::ErrorStyle::kPlainURL;
  if (via) {
    c.localAddr = via->local.String();
    c.control = net::BindToDeviceOrFail(via->ifname);
  }
  return c;
}

namespace {

// The device an address entry belongs to. getifaddrs(3) names an entry by its address
// label ("eth1:lan" for an address added with `label eth1:lan`); device names never hold
// a ':' (the kernel refuses them), so the device is what precedes it. SO_BINDTODEVICE
// and the link's other addresses need the device, not the label.
std::string DeviceOf(const char* entryName) {
  const std::string_view name(entryName);
  return std::string(name.substr(0, name.find(':')));
}

}  // namespace

base::Result<Link> LinkOf(const base::IP& local) {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {{}, base::Error::New(base::ErrnoText(errno))};
  net::IfaddrsPtr list(raw);
  Link link;
  // First the interface that owns the address, then all of its IPv4 addresses. Both
  // walks are bounded by the system's address list.
  for (ifaddrs* a = raw; a && link.ifname.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (base::FromSockaddr(a->ifa_addr) == local) link.ifname = DeviceOf(a->ifa_name);
  }
  if (link.ifname.empty()) {
    return {{}, base::Error::New("no interface owns " + local.String())};
  }
  link.local = local;
  for (ifaddrs* a = raw; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (link.ifname != DeviceOf(a->ifa_name)) continue;
    auto ip = base::FromSockaddr(a->ifa_addr);
    if (!ip) continue;
    link.own.push_back(*ip);
    link.subnets.push_back({*ip, PrefixLen(a->ifa_netmask)});
    if ((a->ifa_flags & IFF_POINTOPOINT) && a->ifa_dstaddr) {
      if (auto peer = base::FromSockaddr(a->ifa_dstaddr)) link.peers.push_back(*peer);
    }
  }
  return {std::move(link), {}};
}

base::Result<std::vector<Link>> SearchLinks() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {{}, base::Error::New(base::ErrnoText(errno))};
  net::IfaddrsPtr list(raw);
  std::vector<base::IP> own;
  for (ifaddrs* a = raw; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (auto ip = base::FromSockaddr(a->ifa_addr)) own.push_back(*ip);
  }
  std::vector<Link> out;
  for (ifaddrs* a = raw; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    const unsigned f = a->ifa_flags;
    if (!(f & IFF_UP) || !(f & IFF_MULTICAST) || (f & IFF_LOOPBACK)) continue;
    auto ip = base::FromSockaddr(a->ifa_addr);
    if (!ip) continue;
    Link l;
    l.ifname = DeviceOf(a->ifa_name);
    l.local = *ip;
    l.subnets.push_back({*ip, PrefixLen(a->ifa_netmask)});
    l.own = own;
    if ((f & IFF_POINTOPOINT) && a->ifa_dstaddr) {
      if (auto peer = base::FromSockaddr(a->ifa_dstaddr)) l.peers.push_back(*peer);
    }
    out.push_back(std::move(l));
  }
  return {std::move(out), {}};
}

}  // namespace kestrelix::upnp
