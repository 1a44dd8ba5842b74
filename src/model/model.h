// STUN settings: the built-in STUN server lists (the wait for one STUN answer is the
// runtime's, net/runtime.h).
//
// They are read-only during a run. The lists can be replaced through the environment (read at every
// GetDefaultServers call):
//   KESTRELIX_STUN_SERVERS_IPV4, KESTRELIX_STUN_SERVERS_IPV6
// each a comma-separated list of endpoints ("host:port", an IPv6 host in brackets) that
// replaces the built-in list of its family when set and non-empty. Entries are used as
// given (surrounding blanks and empty entries are dropped); an entry that does not
// resolve fails like any unresolvable server.
//
// Thread-safety: every function is safe for concurrent access (the environment must not be
// changed while detections run).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kestrelix::model {

// "ipv4" gives the IPv4 list, "ipv6" the IPv6 list (exact, case-sensitive); every other
// word the IPv4 list followed by the IPv6 list. The caller owns the copy.
std::vector<std::string> GetDefaultServers(const std::string& IPVersion);

// The built-in lists (29 IPv4 and 16 IPv6 endpoints, UDP port 3478).
const std::vector<std::string>& BuiltinIPv4Servers();
const std::vector<std::string>& BuiltinIPv6Servers();

// Environment variable names of the two list overrides.
inline constexpr const char* kServersIPv4Env = "KESTRELIX_STUN_SERVERS_IPV4";
inline constexpr const char* kServersIPv6Env = "KESTRELIX_STUN_SERVERS_IPV6";

}  // namespace kestrelix::model
