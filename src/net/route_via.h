// Whether the routing tables send IPv4 traffic to a destination through one interface.
//
// A socket bound to an interface (SO_BINDTODEVICE) whose tables have no route for it still
// sends over IPv4: the kernel then takes the destination for a neighbour on that link and
// asks for it by ARP (the on-link fallback of ip_route_output). For a public server that
// is no path of the link's own, and the exchange would only time out. IPv6 has no such
// fallback: its send fails with ENETUNREACH. This asks the kernel which route a datagram
// would take (RTM_GETROUTE with RTM_F_FIB_MATCH, rtnetlink(7)), honouring source rules,
// so that an IPv4 probe can fail the same way.
//
// Linux-only. Thread-safety: none needed; each call opens and closes its own netlink
// socket (one descriptor for the length of the call).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/ip.h"

namespace kestrelix::net {

enum class RouteAnswer {
  kRoute,    // a route through the interface matches (or, before Linux 4.13, which
             // ignores the flag, the on-link fallback was reported)
  kNoRoute,  // the kernel found none (ENETUNREACH, EHOSTUNREACH)
  kUnknown,  // no answer to rely on: netlink refused, or no descriptor was free
};

// The route from `src` (when given) to the IPv4 address `dst` through interface `device`.
// Only kNoRoute is an answer to act on: callers treat kUnknown as kRoute.
RouteAnswer IPv4RouteVia(std::string_view device, const base::IP& dst,
                         const std::optional<base::IP>& src);

// Reads the kernel's reply to the query numbered `seq`: a route message is kRoute, an
// error message of ENETUNREACH or EHOSTUNREACH is kNoRoute, and anything else (cut short,
// a length past what arrived, another sequence number, another error) is kUnknown.
RouteAnswer ReadRouteReply(std::span<const char> reply, std::uint32_t seq);

}  // namespace kestrelix::net
