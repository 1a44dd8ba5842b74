// The UPnP gateway probe of one interface.
//
// DetectWithIP sends one SSDP search for WANConnectionDevice:1 from a UDP socket bound
// to the interface's private IPv4 address (so it leaves through that interface),
// gathers the LOCATIONs answered within the collection time - the whole time, it never
// stops early - fetches the answers' device descriptions in arrival order and takes the
// first gateway whose description could be read. The external address then comes from a
// host-wide search for the WAN connection services (getPublic).
//
// What a LAN decides is bounded: at most kMaxLocations distinct LOCATIONs are kept,
// each one fetched only when its host is a literal IPv4 address on the probed link
// (see Link), through that interface, and once more after a failure when more than one
// answer gave it; fetching stops at the first readable
// description; and everything after the collection - fetches, searches and SOAP calls
// together - ends within kProbeLimit. Worst case of one probe: Timeout + kProbeLimit (the
// descriptor slot of the bound search is waited for inside the collection time).
//
// The probe is a coroutine on an event loop (DetectWithIP): the collection is a watch on
// the socket and a timer, the host-wide searches join the loop, and the HTTP requests go
// through the client's Fetcher. Its two edges to the network are seams: the bound search
// (BoundSearch: socket, send, reads) and the UPnP client (Client).
//
// Thread-safety: a Upnp is owned by one caller and not safe for concurrent use; probes
// with different records may run at the same time (each has its own socket).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/runtime.h"
#include "upnp/client.h"
#include "upnp/device_description.h"
#include "upnp/link.h"

namespace kestrelix::upnp {

// Collection time of the bound search.
inline constexpr std::chrono::milliseconds kCollectionTime{30000};
// The allowance past the collection time that callers grant the collection (one last
// read). The collection on a loop ends at its time; a read error never ends it.
inline constexpr std::chrono::milliseconds kCollectReadWait{500};
// Receive buffer of the bound search; longer datagrams are cut.
inline constexpr std::size_t kCollectBuffer = 1024;
// Distinct LOCATION texts kept from the bound search, the first in arrival order.
inline constexpr std::size_t kMaxLocations = 16;
// Everything after the collection (description fetches, host-wide searches, SOAP
// calls) ends within this; each request's own limit is cut to what is left.
inline constexpr std::chrono::milliseconds kProbeLimit{15000};
// The bound search's target and MX; its request (ssdp.h BuildSearchRequest) is sent once.
inline constexpr std::string_view kBoundSearchTarget =
    "urn:schemas-upnp-org:device:WANConnectionDevice:1";
inline constexpr int kBoundSearchMX = 3;

// One answer of the bound search: its LOCATION and the description fetch's outcome.
struct DeviceCandidate {
  std::string location;  // as the answer wrote it
  std::string url;       // parsed, the peer policy's normal form (net/url.h)
  RootDevice root;       // valid when err is absent
  base::Error err;
};

// What one probe found.
struct ProbeResult {
  bool Enabled = false;  // a gateway answered and its description was read
  std::string Public;    // external IPv4 address a gateway reported, or empty
  std::string Gateway;   // host[:port] of the chosen LOCATION, as written there
  std::string Device;    // friendlyName of the chosen root device
  std::string Local;     // the address the probe ran from
  base::Error Error;     // what ended the probe, or none

  bool IsConnected() const { return Enabled && !Gateway.empty(); }
};

// The bound search from `ip`: a socket bound to it (its descriptor slot waited for until
// `end`), the search request sent once, and every datagram read until `end`, cut to
// kCollectBuffer bytes, handed to `take`. A read error never ends it early. The error is
// why the search could not run ("bind to <ip> failed: ...", or the send's).
using BoundSearch = std::function<net::Task<base::Error>(
    net::EventLoop& loop, std::string ip, std::chrono::steady_clock::time_point end,
    std::function<void(std::string_view datagram)> take)>;
// The real one, its descriptor slot from rt.fds().
[[nodiscard]] net::Task<base::Error> RunBoundSearch(const net::Runtime& rt, net::EventLoop& loop,
                                                    std::string ip,
                                                    std::chrono::steady_clock::time_point end,
                                                    std::function<void(std::string_view)> take);

// A probe's limits and seams; the defaults are the product's.
struct ProbeOptions {
  std::chrono::milliseconds timeout = kCollectionTime;  // collection time
  std::shared_ptr<Client> client;                       // null: NewClient(rt)
  BoundSearch search;                                   // null: RunBoundSearch with rt
};

class Upnp {
 public:
  // `host` lists the host's interfaces (link.h): the probed link and the links of the
  // host-wide searches come from it. `rt` outlives the record.
  Upnp(const net::Runtime& rt, std::shared_ptr<const HostInterfaces> host,
       ProbeOptions options = {});
  Upnp(const Upnp&) = delete;
  Upnp& operator=(const Upnp&) = delete;

  // Runs one probe from `ip` on `loop` and resumes there; the record must outlive the
  // task. The outcome's Error is the probe's error.
  [[nodiscard]] net::Task<ProbeResult> DetectWithIP(net::EventLoop& loop, std::string ip);

 private:
  // The steps of a probe, in the order DetectWithIP runs them.
  void reset(const std::string& ip);
  bool validIP(const std::string& ip) const;
  net::Task<base::Result<std::vector<DeviceCandidate>>> discover(net::EventLoop& loop,
                                                                 std::string ip);
  net::Task<base::Result<std::vector<DeviceCandidate>>> ssdp(net::EventLoop& loop, std::string ip);
  // The LOCATION of one answer of the bound search into `urls`, at most kMaxLocations
  // distinct ones on the probed link.
  void collect(std::string_view datagram, std::vector<std::string>* urls);
  net::Task<std::vector<DeviceCandidate>> urlsToDevices(net::EventLoop& loop,
                                                        std::vector<std::string> urls);
  net::Task<void> process(net::EventLoop& loop, std::vector<DeviceCandidate> devices);
  net::Task<void> getPublic(net::EventLoop& loop);

  // The end of the time after the collection, started by its first use.
  Deadline deadline();
  // True when a LOCATION text parses as an http(s) URL that link_ admits.
  bool Fetchable(const std::string& location) const;

  const std::shared_ptr<const HostInterfaces> host_;
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<Client> client_;
  const BoundSearch search_;
  ProbeResult result_;
  Link link_;
  std::optional<Deadline> deadline_;
  // What collect passed over, said once at the end of the collection.
  struct PassedOver {
    long repeats = 0, offLink = 0, overCap = 0;
    std::set<std::string> refused;   // texts already passed over, at most kMaxLocations
    std::set<std::string> repeated;  // kept texts answered more than once, so at most
                                     // kMaxLocations
  } passed_;
};

}  // namespace kestrelix::upnp
