// The root device description of the UPnP Device Architecture (UDA 1.1 section 2.3).
//
// A RootDeviceReader reads the XML a LOCATION URL serves as it arrives and decides the
// base URL: URLBase or, when the document has none, the LOCATION URL. A service's control
// URL is kept as written and resolved against that base only when it is used
// (ResolveControlURL). The input is outside input: no DTD or external entity is processed
// and no tree is built (net/xml.h). What is kept is bounded: the embedded-device tree in
// depth, the devices and services in number, every text in length; what a description
// holds beyond the counts is ignored. Reading stops at the first element past the
// element or nesting caps of net/xml.h (the document reads as if it ended there), at a
// device nested too deep, and once the root element ends: a hostile description costs
// what its first capped part costs, a few KiB, whatever its size.
//
// Thread-safety: plain values; a reader belongs to one thread; ParseRootDevice is safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/xml.h"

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
// Longest other text kept of a description (names, types, UDN): a friendly name is shown
// cut at base::kMaxPeerTextBytes, a service type is compared whole with short constants.
inline constexpr std::size_t kMaxTextBytes = 1024;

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

// Reads one description, fetched from the absolute URL `location`, as its bytes arrive.
class RootDeviceReader final : private net::xml::Reader {
 public:
  explicit RootDeviceReader(std::string location);
  RootDeviceReader(const RootDeviceReader&) = delete;
  RootDeviceReader& operator=(const RootDeviceReader&) = delete;

  // The next bytes of the body; false once the reader needs no more of them.
  bool Feed(std::string_view bytes);
  // The body has ended (or was cut short after Feed said false): the root device, or why
  // the description is unusable.
  [[nodiscard]] base::Result<RootDevice> Finish();

 private:
  enum class Kind { kIgnored, kRoot, kDevice, kDeviceList, kServiceList, kService, kField };
  struct Open {
    Kind kind = Kind::kIgnored;
    DescDevice* device = nullptr;               // kDevice, kDeviceList, kServiceList: the device
    DescService* service = nullptr;             // kService
    unsigned seen = 0;                          // kRoot, kDevice, kService: children already taken
    int deviceDepth = 0;                        // kDevice, kDeviceList: 1 for the root device
    std::unique_ptr<net::xml::TextField> text;  // kField
  };

  void OnStart(int depth, std::string_view name, const char** attrs) override;
  void OnEnd(int depth) override;
  void OnText(int depth, std::string_view text) override;
  void OnEntityReference(int depth, std::string_view raw) override;
  Open* Parent(int depth);
  void StartDevice(Open& o, Open& parent, DescDevice* d);
  // The description's URLBase resolved against its LOCATION, or the LOCATION without one.
  base::Result<std::string> ResolvedURLBase() const;
  // An element directly inside a device: its service list, its device list or a field.
  void StartInDevice(Open& o, Open& parent, std::string_view local);
  // An element directly inside a service list: a service, while the cap allows.
  void StartService(Open& o, Open& parent, std::string_view local);
  void StartField(Open& o, Open& parent, std::string_view local);

  std::string location_;
  RootDevice out_;
  std::string urlBase_;  // as written (trimmed), at most kMaxURLBytes + 1 bytes
  bool sawRoot_ = false;
  bool sawDevice_ = false;
  std::size_t devicesLeft_ = kMaxDevices;
  std::size_t servicesLeft_ = kMaxServices;
  // The elements open now, bounded by net::xml::kMaxDepth; [0] is outside the root.
  std::vector<Open> open_;
  net::xml::StreamParser parser_;
};

// Decodes `xml` whole; `location` is the absolute URL it was fetched from.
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
