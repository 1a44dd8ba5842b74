// The result document: one run's outcome, rendered by the entry on standard output.
//
// Field order and names are those of the document; the JSON form (key order, omission
// of empty values) is written by cli/render. Every record in Interfaces has a non-empty
// Name; records appear in the order their tasks finished.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "utils/status.h"

namespace kestrelix::core {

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
