// The small UPnP client the probe works with: description fetch, host-wide search for
// WAN connection services, and GetExternalIPAddress.
//
// Client is the seam between the probe's logic and the network; NewClient(rt) gives the
// real one (HTTP through a Fetcher, streaming XML readers, SSDP sockets). Its operations are
// coroutines on the event loop they are given and resume their caller there. Diagnostic lines go to
// the process log at INFO.
//
// Thread-safety: the real client keeps no state; its operations may run concurrently, on
// one loop or several (FindConnectionClients calls that overlap share their host-wide
// search, host_search.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/http.h"
#include "upnp/device_description.h"
#include "upnp/fetch.h"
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
  [[nodiscard]] virtual net::Task<base::Result<RootDevice>> FetchRootDevice(net::EventLoop& loop,
                                                                            std::string url,
                                                                            Link via,
                                                                            Deadline deadline) = 0;
  // Services of exactly `serviceType` in the device trees of the gateways that answer a
  // host-wide search for it over the links of `host`, in the order the search yields them:
  // at most kMaxConnectionClients, each with a control URL on the link whose search found it.
  [[nodiscard]] virtual net::Task<base::Result<std::vector<ConnectionClient>>>
  FindConnectionClients(net::EventLoop& loop, std::shared_ptr<const HostInterfaces> host,
                        std::string serviceType, Deadline deadline) = 0;
  // The NewExternalIPAddress output argument of GetExternalIPAddress, through c.via.
  [[nodiscard]] virtual net::Task<base::Result<std::string>> GetExternalIPAddress(
      net::EventLoop& loop, ConnectionClient c, Deadline deadline) = 0;
};

// The real client of `rt` (which outlives it); its HTTP requests go through `fetch`, by
// default MultiFetcher(rt).
std::shared_ptr<Client> NewClient(const net::Runtime& rt);
std::shared_ptr<Client> NewClient(const net::Runtime& rt, Fetcher fetch);

// The GET of a description and the client it goes with: through `via` when given
// (null: not tied to an interface, for tests on loopback), `timeout` for the whole request
// with its redirects, the body of a 200 answer only. With a `reader`, the body goes to it
// as it arrives and is not kept; the request ends once the reader needs no more.
[[nodiscard]] net::HttpRequest DescriptionRequest(const std::string& url,
                                                  std::shared_ptr<RootDeviceReader> reader = {});
[[nodiscard]] net::HttpClient DescriptionClient(const Link* via, std::chrono::milliseconds timeout);
// The root device from the outcome of a description GET of `url`: only status 200. The
// body is what `reader` was given (and any body the response still holds), or, without a
// reader, the response's body.
[[nodiscard]] base::Result<RootDevice> RootDeviceFrom(const std::string& url,
                                                      base::Result<net::HttpResponse> r,
                                                      RootDeviceReader* reader = nullptr);

// The real description fetch on `loop` through `fetch`, also usable without a Client:
// `timeout` for the whole GET; with a null `via` it is not tied to an interface (tests on
// loopback). `*via` outlives the task. The body is read as it arrives: what a description
// costs is what its reader keeps.
[[nodiscard]] net::Task<base::Result<RootDevice>> FetchRootDevice(
    net::EventLoop& loop, Fetcher fetch, std::string url, const Link* via,
    std::chrono::milliseconds timeout);

}  // namespace kestrelix::upnp
