// The small UPnP client the probe works with: description fetch, host-wide search for
// WAN connection services, and GetExternalIPAddress.
//
// Client is the seam between the probe's logic and the network; NewClient() gives the
// real one (libcurl, pugixml, SSDP sockets). Diagnostic lines go to the process log at
// INFO.
//
// Thread-safety: the real client keeps no state; its operations may run concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "upnp/device_description.h"

namespace kestrelix::upnp {

inline constexpr std::string_view kWANPPPConnection1 =
    "urn:schemas-upnp-org:service:WANPPPConnection:1";
inline constexpr std::string_view kWANIPConnection1 =
    "urn:schemas-upnp-org:service:WANIPConnection:1";

// Description fetches: the whole GET, redirects included, and the largest body.
inline constexpr std::chrono::milliseconds kDescriptionTimeout{3000};
inline constexpr std::size_t kMaxDescriptionBody = 1 << 20;

// One WAN connection service found in some gateway's device tree.
struct ConnectionClient {
  std::string serviceType;
  std::string controlURL;  // absolute; the SOAP endpoint
  std::string location;    // the description it came from
};

class Client {
 public:
  virtual ~Client() = default;
  // GET of a root device description: only status 200; relative URLs resolved.
  virtual base::Result<RootDevice> FetchRootDevice(const std::string& url) = 0;
  // Every service of exactly `serviceType` in the device trees of the gateways that
  // answer a host-wide search for it, in the order the search yields them.
  virtual base::Result<std::vector<ConnectionClient>> FindConnectionClients(
      const std::string& serviceType) = 0;
  // The NewExternalIPAddress output argument of GetExternalIPAddress.
  virtual base::Result<std::string> GetExternalIPAddress(const ConnectionClient& c) = 0;
};

std::shared_ptr<Client> NewClient();

// The real description fetch, also usable without a Client.
base::Result<RootDevice> FetchRootDevice(const std::string& url);

}  // namespace kestrelix::upnp
