/*
 * Derives a client from `base` whose source address and device binding come from the arguments
 * alone.
 */
#include "geolocation/bound_client.h"

#include "base/ip.h"
#include "net/bind_device.h"

namespace kestrelix::geolocation {

HTTPClient InterfaceBoundClient(const HTTPClient& base, const std::string& name,
                                const std::string& localIP) {
  HTTPClient client = base;
  // Cleared first, so that no binding of `base` survives an empty or unparsable argument.
  client.localAddr.clear();
  client.control = nullptr;
  if (!localIP.empty()) {
    if (const auto ip = base::IP::Parse(localIP)) client.localAddr = ip->String();
  }
  if (!name.empty()) client.control = net::BindToDeviceControl(name);
  return client;
}

}  // namespace kestrelix::geolocation
