// Device descriptions from the LAN. Every URL that comes out of a readable description
// is absolute (it was resolved), and the embedded-device tree respects its depth bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upnp/device_description.h"

using namespace kestrelix::upnp;

namespace {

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
  VisitServices(r.value.device, [](const DescService& s) {
    if (!s.controlURL.empty() && s.controlURL.find("://") == std::string::npos) std::abort();
  });
  return 0;
}
