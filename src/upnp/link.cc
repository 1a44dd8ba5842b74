/*
 * Decides which IPv4 addresses a UPnP exchange may reach and ties its HTTP client to one device.
 * LinkOf and SearchLinks turn interface records into Link values; Admits reduces a URL to its
 * literal host and leaves the verdict to Contains. HttpClientThrough takes only the address and
 * device from the link and does not test URLs, so admitting a URL is a separate step for the
 * caller.
 */
#include "upnp/link.h"

#include <net/if.h>

#include <algorithm>

#include "base/strings.h"
#include "net/bind_device.h"
#include "net/url.h"

namespace kestrelix::upnp {
namespace {

bool InSubnet(const base::IP& ip, const base::CIDR& net) {
  if (!ip.Is4() || !net.ip.Is4() || net.prefix_len < 0 || net.prefix_len > 32) return false;
  const auto a = ip.V4Bytes();
  const auto b = net.ip.V4Bytes();
  // The first octet is widened before the shift, since 128 << 24 does not fit a signed int.
  const std::uint32_t x = (std::uint32_t{a[0]} << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
  const std::uint32_t y = (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  const std::uint32_t mask = net.prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - net.prefix_len);
  return (x & mask) == (y & mask);
}

}  // namespace

bool Link::Contains(const base::IP& ip) const {
  if (!ip.Valid() || !ip.Is4()) return false;
  // Must come first: the host's own address normally lies inside its own subnet and would be
  // admitted below.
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

// A name, an IPv6 host or an unparsable URL becomes an invalid address, which Contains rejects.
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

base::Result<Link> LinkOf(const base::IP& local, const HostInterfaces& host) {
  // Bounded by the host's interfaces and their addresses.
  for (const HostInterface& iface : host) {
    const bool owns = std::any_of(iface.ipv4.begin(), iface.ipv4.end(),
                                  [&](const base::CIDR& a) { return a.ip == local; });
    if (!owns) continue;
    Link link;
    link.ifname = iface.name;
    link.local = local;
    for (const base::CIDR& a : iface.ipv4) {
      // Holds this interface's addresses only, whereas SearchLinks excludes those of the whole
      // host.
      link.own.push_back(a.ip);
      link.subnets.push_back(a);
    }
    if (iface.flags & IFF_POINTOPOINT) link.peers = iface.peers;
    return {std::move(link), {}};
  }
  return {{}, base::Error::New("no interface owns " + local.String())};
}

std::vector<Link> SearchLinks(const HostInterfaces& host) {
  // Gathered before the filter below, so addresses of loopback and down interfaces are excluded as
  // well.
  std::vector<base::IP> own;
  for (const HostInterface& iface : host) {
    for (const base::CIDR& a : iface.ipv4) own.push_back(a.ip);
  }
  std::vector<Link> out;
  // Bounded by the host's interfaces and their addresses.
  for (const HostInterface& iface : host) {
    const unsigned f = iface.flags;
    if (!(f & IFF_UP) || !(f & IFF_MULTICAST) || (f & IFF_LOOPBACK)) continue;
    // An interface with two addresses yields two links, each with its own local address and single
    // subnet.
    for (const base::CIDR& a : iface.ipv4) {
      Link l;
      l.ifname = iface.name;
      l.local = a.ip;
      l.subnets.push_back(a);
      l.own = own;
      if (f & IFF_POINTOPOINT) l.peers = iface.peers;
      out.push_back(std::move(l));
    }
  }
  return out;
}

}  // namespace kestrelix::upnp
