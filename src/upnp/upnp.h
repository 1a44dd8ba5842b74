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
// (see Link), through that interface; fetching stops at the first readable
// description; and everything after the collection - fetches, searches and SOAP calls
// together - ends within kProbeLimit. Worst case of one probe: Timeout + kProbeLimit (the
// descriptor slot of the bound search is waited for inside the collection time).
//
// The probe is a coroutine on an event loop (DetectWithIPOnLoop): the collection is a
// watch on the socket and a timer, the host-wide searches join the loop, and the HTTP
// requests go through the client's Fetcher. DetectWithIP is its blocking face.
//
// Thread-safety: a Upnp is owned by one caller and not safe for concurrent use; probes
// with different records may run at the same time (each has its own socket).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/udp_socket.h"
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
// The bound search's request, sent once: 135 bytes (UDA 1.1 section 1.3.2).
inline constexpr std::string_view kSearchRequest =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 3\r\n"
    "ST: urn:schemas-upnp-org:device:WANConnectionDevice:1\r\n"
    "\r\n";

// One answer of the bound search: its LOCATION and the description fetch's outcome.
struct DeviceCandidate {
  std::string location;  // as the answer wrote it
  std::string url;       // parsed, the peer policy's normal form (net/url.h)
  RootDevice root;       // valid when err is absent
  base::Error err;
};

class Upnp {
 public:
  bool Enabled = false;  // a gateway answered and its description was read
  std::string Public;    // external IPv4 address a gateway reported, or empty
  std::string Gateway;   // host[:port] of the chosen LOCATION, as written there
  std::string Device;    // friendlyName of the chosen root device
  std::string Local;     // the address of the last probe
  base::Error Error;     // what ended the last probe, or none
  std::chrono::milliseconds Timeout = kCollectionTime;  // collection time

  // Runs one probe from `ip` on `loop`; the outcome stays in the record, which must
  // outlive the task. The error is also in Error.
  [[nodiscard]] net::Task<base::Error> DetectWithIPOnLoop(net::EventLoop& loop, std::string ip);
  // The same on a loop of the call's own, started on the calling thread (so the probe's
  // sockets are opened in the caller's network namespace); waits for its end.
  [[nodiscard]] base::Error DetectWithIP(const std::string& ip);
  bool IsConnected() const { return Enabled && !Gateway.empty(); }

  // The steps of a probe, in the order DetectWithIPOnLoop runs them. The coroutines run
  // on `loop` and need the record until they end.
  void reset(const std::string& ip);
  bool validIP(const std::string& ip) const;
  [[nodiscard]] net::Task<base::Result<std::vector<DeviceCandidate>>> discover(net::EventLoop& loop,
                                                                               std::string ip);
  [[nodiscard]] net::Task<base::Result<std::vector<DeviceCandidate>>> ssdp(net::EventLoop& loop,
                                                                           std::string ip);
  [[nodiscard]] base::Result<net::UdpSocket> createConn(const std::string& ip) const;
  [[nodiscard]] base::Error sendRequest(const net::UdpSocket& conn) const;
  // Reads `*conn` until `end`, Timeout after the probe asked for its socket (a wait for a
  // descriptor slot is part of the collection time); `*conn` must outlive the task.
  net::Task<std::vector<std::string>> collect(net::EventLoop& loop, const net::UdpSocket* conn,
                                              std::chrono::steady_clock::time_point end);
  static std::string parseLocation(std::string_view resp);
  net::Task<std::vector<DeviceCandidate>> urlsToDevices(net::EventLoop& loop,
                                                        std::vector<std::string> urls);
  net::Task<base::Error> process(net::EventLoop& loop, std::vector<DeviceCandidate> devices);
  net::Task<void> getPublic(net::EventLoop& loop);

  // The UPnP client behind the probe (the real one unless a test replaces it).
  void setClient(std::shared_ptr<Client> c) { client_ = std::move(c); }
  // The link that LOCATIONs must be on; ssdp sets it from the probed address.
  void setLink(Link l) { link_ = std::move(l); }

 private:
  // The end of the time after the collection, started by its first use.
  Deadline deadline();
  // True when a LOCATION text parses as an http(s) URL that link_ admits.
  bool Fetchable(const std::string& location) const;

  std::shared_ptr<Client> client_ = NewClient();
  Link link_;
  std::optional<Deadline> deadline_;
};

// A probe record with the 30-second collection time.
Upnp NewUpnp();

}  // namespace kestrelix::upnp
