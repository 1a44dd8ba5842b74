// The small UPnP client the probe works with: description fetch, host-wide search for
// WAN connection services, and GetExternalIPAddress.
//
// Client is the seam between the probe's logic and the network; NewClient() gives the
// real one (HTTP through src/net, pugixml, SSDP sockets). Diagnostic lines go to the
// process log at INFO.
//
// Thread-safety: the real client keeps no state; its operations may run concurrently
// (FindConnectionClients calls that overlap share their host-wide search, host_search.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "upnp/device_description.h"
#include "upnp/link.h"

namespace kestrelix::upnp {

inline constexpr std::string_view kWANPPPConnection1 =
    "urn:schemas-upnp-org:service:WANPPPConnection:1";
inline constexpr std::string_view kWANIPConnection1 =
    "urn:schemas-upnp-org:service:WANIPConnection:1";

// Description fetches: the whole GET, redirects included, and the largest body.
inline constexpr std::chrono::milliseconds kDescriptionTimeout{3000};
inline constexpr std::size_t kMaxDescriptionBody = 1 << 20;
// Connection clients kept from one host-wide search: the first ones in the order the
// search yields them (a gateway has one or two; a 1 MiB description could name
// thousands, each a SOAP call).
inline constexpr std::size_t kMaxConnectionClients = 8;

// The point in time by which a request must have ended; each request's own limit is
// cut to what is left of it, and one that finds nothing left is not started.
using Deadline = std::chrono::steady_clock::time_point;

// min(own, what is left until `deadline`); zero or less when nothing is left.
std::chrono::milliseconds Within(std::chrono::milliseconds own, Deadline deadline);

// One WAN connection service found in some gateway's device tree.
struct ConnectionClient {
  std::string serviceType;
  std::string controlURL;  // absolute; the SOAP endpoint, admitted by `via`
  std::string location;    // the description it came from
  Link via;                // the link whose search found it; its calls go through it
};

class Client {
 public:
  virtual ~Client() = default;
  // GET of a root device description through `via`: only status 200; relative URLs
  // resolved. The caller has checked that `via` admits the URL.
  [[nodiscard]] virtual base::Result<RootDevice> FetchRootDevice(const std::string& url,
                                                                 const Link& via,
                                                                 Deadline deadline) = 0;
  // Services of exactly `serviceType` in the device trees of the gateways that answer a
  // host-wide search for it, in the order the search yields them: at most
  // kMaxConnectionClients, each with a control URL on the link whose search found it.
  [[nodiscard]] virtual base::Result<std::vector<ConnectionClient>> FindConnectionClients(
      const std::string& serviceType, Deadline deadline) = 0;
  // The NewExternalIPAddress output argument of GetExternalIPAddress, through c.via.
  [[nodiscard]] virtual base::Result<std::string> GetExternalIPAddress(const ConnectionClient& c,
                                                                       Deadline deadline) = 0;
};

std::shared_ptr<Client> NewClient();

// The real description fetch, also usable without a Client. With a null `via` the
// request is not tied to an interface (tests on loopback).
[[nodiscard]] base::Result<RootDevice> FetchRootDevice(
    const std::string& url, const Link* via = nullptr,
    std::chrono::milliseconds timeout = kDescriptionTimeout);

}  // namespace kestrelix::upnp
