// The root device description of the UPnP Device Architecture (UDA 1.1 section 2.3).
//
// ParseRootDevice decodes the XML a LOCATION URL serves and decides the base URL: URLBase
// or, when the document has none, the LOCATION URL. A service's control URL is kept as
// written and resolved against that base only when it is used (ResolveControlURL). The
// input is outside input: its size is bounded by the fetch, no DTD or external entity is
// processed, and what is read from it is bounded: the embedded-device tree in depth, the
// devices and services in number, every URL in length. What a description holds beyond
// the counts is ignored, so what decoding keeps and resolves stays within the caps however
// the body is built; the parsed tree itself costs up to about 25 times the body (one node
// per four-byte empty element).
//
// Thread-safety: plain values; ParseRootDevice is safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrelix::upnp {

// Namespace of the root element of a device description.
inline constexpr std::string_view kDeviceNamespace = "urn:schemas-upnp-org:device-1-0";
// Deepest embedded device accepted (the root device is level 1); real gateways nest 3.
inline constexpr int kMaxDeviceDepth = 16;
// Devices (the root device included) and services read from one description, over the
// whole tree in document order; the rest is ignored. A real Internet gateway has three
// devices and about five services, the largest known a dozen of each; a 1 MiB body could
// otherwise hold about 100,000 services.
inline constexpr std::size_t kMaxDevices = 32;
inline constexpr std::size_t kMaxServices = 64;
// Longest URL a description may use, in bytes: URLBase, the LOCATION it is resolved
// against and each service URL as written; a longer one is unusable. Real ones are under
// 200 bytes, and a LOCATION comes in an SSDP answer of at most 2 KiB anyway. With both
// sides capped, a resolved URL stays within a few times the cap (escaping may widen it).
inline constexpr std::size_t kMaxURLBytes = 2048;

struct DescService {
  std::string serviceType;
  std::string serviceId;
  // As written (trimmed), not yet resolved; empty when absent or longer than kMaxURLBytes.
  std::string controlURL;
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
  std::string urlBase;  // the absolute URL relative URLs resolve against, at most kMaxURLBytes
  DescDevice device;
};

// Decodes `xml`; `location` is the absolute URL it was fetched from.
[[nodiscard]] base::Result<RootDevice> ParseRootDevice(std::string_view xml,
                                                       const std::string& location);

// The absolute control URL of `s`, a service of `root`; empty when it has none or it does
// not resolve.
[[nodiscard]] std::string ResolveControlURL(const RootDevice& root, const DescService& s);

// Calls fn(service) for every service of the device tree, root device first, then each
// embedded device depth first, in document order.
template <class Fn>
void VisitServices(const DescDevice& d, Fn&& fn) {
  for (const DescService& s : d.services) fn(s);
  for (const DescDevice& e : d.devices) VisitServices(e, fn);
}

}  // namespace kestrelix::upnp
