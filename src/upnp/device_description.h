// The root device description of the UPnP Device Architecture (UDA 1.1 section 2.3).
//
// ParseRootDevice decodes the XML a LOCATION URL serves and resolves every URL in it
// against URLBase or, when the document has none, against the LOCATION URL. The input
// is outside input: its size is bounded by the fetch, no DTD or external entity is
// processed, and the embedded-device tree is bounded in depth.
//
// Thread-safety: plain values; ParseRootDevice is safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrelix::upnp {

// Namespace of the root element of a device description.
inline constexpr std::string_view kDeviceNamespace = "urn:schemas-upnp-org:device-1-0";
// Deepest embedded device accepted (the root device is level 1); real gateways nest 3.
inline constexpr int kMaxDeviceDepth = 16;

struct DescService {
  std::string serviceType;
  std::string serviceId;
  // Absolute URLs; empty when the document's text could not be resolved.
  std::string SCPDURL;
  std::string controlURL;
  std::string eventSubURL;
};

struct DescDevice {
  std::string deviceType;
  std::string friendlyName;
  std::string manufacturer;
  std::string modelName;
  std::string UDN;
  std::vector<DescService> services;
  std::vector<DescDevice> devices;  // embedded devices
};

struct RootDevice {
  std::string urlBase;  // the absolute URL every relative URL was resolved against
  DescDevice device;
};

// Decodes `xml`; `location` is the absolute URL it was fetched from.
[[nodiscard]] base::Result<RootDevice> ParseRootDevice(std::string_view xml,
                                                       const std::string& location);

// Calls fn(service) for every service of the device tree, root device first, then each
// embedded device depth first, in document order.
template <class Fn>
void VisitServices(const DescDevice& d, Fn&& fn) {
  for (const DescService& s : d.services) fn(s);
  for (const DescDevice& e : d.devices) VisitServices(e, fn);
}

}  // namespace kestrelix::upnp
