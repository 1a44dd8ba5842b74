// Device descriptions from the LAN. Every control URL that resolves is absolute, and the
// tree read respects its bounds: depth, devices and services.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upnp/device_description.h"

using namespace kestrelix::upnp;

namespace {

std::size_t Devices(const DescDevice& d) {
  std::size_t n = 1;
  for (const DescDevice& e : d.devices) n += Devices(e);
  return n;
}

int Depth(const DescDevice& d) {
  int deepest = 0;
  for (const DescDevice& e : d.devices) deepest = std::max(deepest, Depth(e));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = ParseRootDevice(in, "http://10.0.0.1:5000/rootDesc.xml");
  if (r.err) return 0;
  if (Depth(r.value.device) > kMaxDeviceDepth) std::abort();
  if (Devices(r.value.device) > kMaxDevices) std::abort();
  if (r.value.urlBase.size() > kMaxURLBytes) std::abort();
  std::size_t services = 0;
  VisitServices(r.value.device, [&](const DescService& s) {
    ++services;
    if (s.controlURL.size() > kMaxURLBytes) std::abort();
    const std::string control = ResolveControlURL(r.value, s);
    if (!control.empty() && control.find("://") == std::string::npos) std::abort();
  });
  if (services > kMaxServices) std::abort();
  return 0;
}
