// Ownership of the system's interface address list (getifaddrs(3)).
//
// Thread-safety: an IfaddrsPtr is one list with one owner; getifaddrs itself may be
// called from any thread.
#pragma once

#include <ifaddrs.h>

#include <memory>

namespace kestrelix::net {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
// A list from getifaddrs, freed with it on every way out.
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

}  // namespace kestrelix::net
