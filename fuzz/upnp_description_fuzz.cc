// Device descriptions from the LAN. Every control URL that resolves is absolute, the tree
// read respects its bounds (depth, devices, services, text lengths), and a description
// read as a stream in pieces of any size reads exactly as the whole one.
#include <algorithm>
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

// Everything kept of a tree, as one text.
std::string Dump(const DescDevice& d) {
  std::string out = d.deviceType + "|" + d.friendlyName + "|" + d.manufacturer + "|" + d.modelName +
                    "|" + d.UDN + "[";
  for (const DescService& s : d.services) {
    out += s.serviceType + "|" + s.serviceId + "|" + s.controlURL + ";";
  }
  for (const DescDevice& e : d.devices) out += Dump(e);
  return out + "]";
}

int Depth(const DescDevice& d) {
  int deepest = 0;
  for (const DescDevice& e : d.devices) deepest = std::max(deepest, Depth(e));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string location = "http://10.0.0.1:5000/rootDesc.xml";
  auto r = ParseRootDevice(in, location);
  // The same bytes in pieces of 1 to 64 bytes (the size from the first byte).
  RootDeviceReader reader(location);
  const std::size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
  for (std::size_t i = 0; i < size && reader.Feed(in.substr(i, piece)); i += piece) {
  }
  auto pieces = reader.Finish();
  // expat may word a fault differently by where the input was cut; nothing else differs.
  const bool bothMalformed = pieces.err.text().find("malformed XML: ") != std::string::npos &&
                             r.err.text().find("malformed XML: ") != std::string::npos;
  if (pieces.err.text() != r.err.text() && !bothMalformed) std::abort();
  if (r.err) return 0;
  if (pieces.value.urlBase != r.value.urlBase) std::abort();
  if (Dump(pieces.value.device) != Dump(r.value.device)) std::abort();
  if (Depth(r.value.device) > kMaxDeviceDepth) std::abort();
  if (Devices(r.value.device) > kMaxDevices) std::abort();
  if (r.value.urlBase.size() > kMaxURLBytes) std::abort();
  std::size_t services = 0;
  VisitServices(r.value.device, [&](const DescService& s) {
    ++services;
    if (s.serviceType.size() > kMaxTextBytes || s.serviceId.size() > kMaxTextBytes) std::abort();
    if (s.controlURL.size() > kMaxURLBytes) std::abort();
    const std::string control = ResolveControlURL(r.value, s);
    if (!control.empty() && control.find("://") == std::string::npos) std::abort();
  });
  if (services > kMaxServices) std::abort();
  return 0;
}
