// Lookup clients whose connections leave through one network interface.
//
// Name resolution is not bound to the interface (it goes through the run's resolver).
//
// Thread-safety: the returned client may be used from any thread.
#pragma once

#include <string>

#include "geolocation/ipinfo.h"

namespace kestrelix::geolocation {

// A copy of `base` (its roots, limits and redirect policy) with connections of its own:
// from local address `localIP` with a system-chosen port when that parses as an IP
// address, otherwise from no set address; bound to interface `name` when it is non-empty.
HTTPClient InterfaceBoundClient(const HTTPClient& base, const std::string& name,
                                const std::string& localIP);

}  // namespace kestrelix::geolocation
