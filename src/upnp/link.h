// The link a UPnP exchange is confined to: one interface, one local address, and the
// IPv4 subnets on which a gateway of that link can sit.
//
// Everything a LAN device names (a LOCATION, a URLBase, a control URL) is fetched only
// when its host is a literal IPv4 address inside one of the link's subnets and is not
// one of the host's own addresses there, and only through that interface: a device on
// the LAN must not make the host reach its own loopback services, another LAN, a
// metadata address or the Internet, nor make it ask the system resolver for a name.
//
// Thread-safety: plain values; the lookups are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "net/http.h"

namespace kestrelix::upnp {

struct Link {
  std::string ifname;               // sockets are bound to this device (SO_BINDTODEVICE)
  base::IP local;                   // and to this address
  std::vector<base::CIDR> subnets;  // where a gateway of this link may be
  std::vector<base::IP> own;        // the host's addresses on it, never fetched
  std::vector<base::IP> peers;      // point-to-point peers, admitted as well

  // True when `ip` is an IPv4 address inside a subnet (or a peer) and not one of ours.
  [[nodiscard]] bool Contains(const base::IP& ip) const;
  // True when `url` parses and its host is a literal IPv4 address that Contains admits.
  [[nodiscard]] bool Admits(std::string_view url) const;
};

// One interface of the host as the caller's enumeration lists it. upnp enumerates nothing
// itself: the run enumerates the host once (core's rtnetlink dump) and hands the probe
// these plain records.
struct HostInterface {
  std::string name;              // the device, never an address label ("eth0", not "eth0:1")
  unsigned flags = 0;            // IFF_* bits
  std::vector<base::CIDR> ipv4;  // its IPv4 addresses with their prefix lengths, in order
  std::vector<base::IP> peers;   // point-to-point peers; used only with IFF_POINTOPOINT
};
using HostInterfaces = std::vector<HostInterface>;

// The link of the interface in `host` that owns `local`: every IPv4 address of that
// interface with its prefix. An error when no interface owns it.
[[nodiscard]] base::Result<Link> LinkOf(const base::IP& local, const HostInterfaces& host);

// One link per IPv4 address of every interface in `host` that is up, multicast-capable and
// not loopback, in `host`'s order; each link's subnet is that one address's, as an answer
// to a search from it counts only inside it. `own` holds all of the host's IPv4 addresses.
[[nodiscard]] std::vector<Link> SearchLinks(const HostInterfaces& host);

// The literal IPv4 host of an absolute URL, after the URL parser's normalisation
// (so "http://2130706433/" is 127.0.0.1); invalid when the host is a name or IPv6.
[[nodiscard]] base::IP LiteralIPv4Host(std::string_view url);

// The HTTP client of one UPnP exchange through `via` (null: not tied to an interface, for
// tests on loopback): peer URLs of http and https only, no proxy, `timeout` for the whole
// request with its redirects, a body of at most `maxBody` bytes (a longer one fails the
// request), redirects (at most net::kMaxRedirects) only when `followRedirects` and only on the
// same host, "Accept: */*", header names as written, and errors that read
// `GET <url>: <cause>` (peer URLs cut at base::kMaxPeerTextBytes). Through a link, every
// connection leaves from its local address and is bound to its device; a refused binding
// fails the connection.
[[nodiscard]] net::HttpClient HttpClientThrough(const Link* via, std::chrono::milliseconds timeout,
                                                std::size_t maxBody, bool followRedirects);

}  // namespace kestrelix::upnp
