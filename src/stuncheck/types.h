// The records and vocabularies of NAT detection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelix::stuncheck {

// Behaviour texts (RFC 5780 terms), compared byte for byte.
inline constexpr const char* kNoNAT = "endpoint independent (no NAT)";
inline constexpr const char* kEndpointIndependent = "endpoint independent";
inline constexpr const char* kAddressDependent = "address dependent";
inline constexpr const char* kAddressPortDependent = "address and port dependent";
inline constexpr const char* kBehaviorInconclusive = "inconclusive";

// NAT type texts; CheckType also builds a combination text for other pairs.
inline constexpr const char* kFullCone = "Full Cone";
inline constexpr const char* kRestrictedCone = "Restricted Cone";
inline constexpr const char* kPortRestrictedCone = "Port Restricted Cone";
inline constexpr const char* kSymmetric = "Symmetric";
inline constexpr const char* kInconclusive = "Inconclusive";

// Method names, in the order DetectWithLocal tries them.
inline constexpr const char* kRFC5780 = "RFC5780";
inline constexpr const char* kRFC5389 = "RFC5389";
inline constexpr const char* kRFC3489 = "RFC3489";

// The state of one per-server detection. Each detection owns its own; never shared.
// The behaviours are views of texts that live as long as the process (the constants above,
// or literals): tens of thousands of detections hold one at once on a host with many links.
struct detectState {
  std::string IPVersion;  // "ipv4", "ipv6" or another word (selects the socket family)
  std::string_view NatMappingBehavior;
  std::string_view NatFilteringBehavior;
};

// How a vote went: the servers it asked, those that gave a usable verdict before it
// ended, those agreeing with the winner, and how many of the agreeing ones came from the
// RFC 5780 tests (the only ones that measure filtering, and mapping per address).
struct VoteCounts {
  std::int64_t servers = 0;
  std::int64_t usable = 0;
  std::int64_t agreeing = 0;
  std::int64_t rfc5780 = 0;
  bool operator==(const VoteCounts&) const = default;
};

// One detection against one server. A plain value.
struct DetectResult {
  std::string NATType;
  std::string ExternalIP;
  std::int64_t ExternalPort = 0;
  std::string MappingBehavior;
  std::string FilteringBehavior;
  std::string RFCMethod;
  std::string Server;
  std::vector<std::string> Errors;
  VoteCounts Vote;  // set on the record a vote returns; zero on a server's own
};

}  // namespace kestrelix::stuncheck
