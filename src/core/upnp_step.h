// The UPnP step's view of the run's one interface enumeration.
//
// Thread-safety: a pure function.
#pragma once

#include <vector>

#include "core/interfaces.h"
#include "upnp/link.h"

namespace kestrelix::core {

// Every interface of `all` with its IPv4 addresses (an IPv4-mapped IPv6 address is not
// one) and, on a point-to-point link, its IPv4 peers, in the enumeration's order.
upnp::HostInterfaces UPnPHostOf(const std::vector<NetInterface>& all);

}  // namespace kestrelix::core
