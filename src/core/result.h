// The result document: one run's outcome, rendered by the entry on standard output.
//
// Field order and names are those of the document; the JSON form (key order, omission
// of empty values) is written by cli/render. Every record in Interfaces has a non-empty
// Name; records appear in the order their tasks finished.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "utils/status.h"

namespace kestrelix::core {

// How one family's server vote went (written as "ipv4_vote" / "ipv6_vote"): the servers
// asked, those that gave a usable verdict, those agreeing with the winner, and how many of
// those were RFC 5780 results.
struct NATVote {
  std::int64_t servers = 0;
  std::int64_t usable = 0;
  std::int64_t agreeing = 0;
  std::int64_t rfc5780 = 0;
};

// One interface's record. Each per-interface task owns its record until it hands it in.
struct NetworkDetectResult {
  std::int64_t Index = 0;
  std::string Name;
  std::string IPv4;
  std::string IPv6;
  std::string IPv4NATType;
  std::int64_t IPv4NATTypeNum = 0;
  std::string IPv6NATType;
  std::int64_t IPv6NATTypeNum = 0;
  std::string IPv4ExternalIP;
  std::int64_t IPv4ExternalPort = 0;
  std::string IPv6ExternalIP;
  std::int64_t IPv6ExternalPort = 0;
  std::int64_t IPv4Confidence = 0;
  std::int64_t IPv6Confidence = 0;
  // Set when the family's vote ran; written right after the family's confidence.
  std::optional<NATVote> IPv4Vote;
  std::optional<NATVote> IPv6Vote;
  bool UPnPEnabled = false;
  std::string UPnPGateway;
  std::string UPnPDevice;
  std::string UPnPPublicIP;
  std::string PublicIP;
  std::string ISP;
  std::string Country;
  std::string Province;
  std::string City;
  std::vector<std::string> Errors;
};

struct DetectResult {
  std::string Status;  // "success" or "error"
  std::string Message;
  base::SysTime Timestamp;
  utils::PluginInfo Plugin;
  std::vector<NetworkDetectResult> Interfaces;
};

}  // namespace kestrelix::core
