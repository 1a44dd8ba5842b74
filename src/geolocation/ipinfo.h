// Public address and geolocation of the host's path to the Internet.
//
// Two HTTPS services are asked in a fixed order: the zone service (JSON) and, only when
// it fails, the IP-data service (XML). Neither request names an address: each service
// reports where the request came from, so the answer depends on the connections of the
// HTTP client the caller supplies.
//
// Settings from the environment, read at every lookup:
//   KESTRELIX_ZONE_HOST     host[:port] of the zone service (default api.bilibili.com)
//   KESTRELIX_IPDATA_HOST   host[:port] of the IP-data service (default api.ip138.com)
//   KESTRELIX_IPDATA_TOKEN  the IP-data service's access token (default empty); sent only
//                           in its "Token" header, never logged, never in an error text.
//
// Every lookup is a coroutine on an event loop (net::FetchOnLoop) and resumes there.
//
// Thread-safety: DefaultIPInfoClient is built once on first use and never changed; every
// function may run concurrently, also on the same client.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/http.h"
#include "net/runtime.h"

namespace kestrelix::geolocation {

// The lookups' HTTPS client: net's client with the settings NewIPInfoClient gives it.
using HTTPClient = net::HttpClient;

// A lookup follows at most net::kMaxRedirects redirects, never from https to http.
using net::kMaxRedirects;
// Largest answer read, in bytes. The services' answers are a few hundred bytes; 64 KiB
// leaves them ample room while keeping what a broken or hostile service can make every
// interface's lookup hold and decode (in parallel) small.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 10;

// Time limit of the default client's requests.
inline constexpr std::chrono::seconds kDefaultLookupTimeout{10};

inline constexpr char kUserAgent[] = "virelquant/1.0";
inline constexpr char kZonePath[] = "/x/web-interface/zone";
inline constexpr char kIPDataPath[] = "/ipdata/";
inline constexpr char kDefaultZoneHost[] = "api.bilibili.com";
inline constexpr char kDefaultIPDataHost[] = "api.ip138.com";

// Every text of the location is cut at base::kMaxPeerTextBytes (a service decides what it
// sends, not how much of it reaches the document).
struct IPLocation {
  std::string PublicIP;
  std::string Country;
  std::string Province;
  std::string City;
  std::string ISP;

  // Field names with values: "{PublicIP:1.2.3.4 Country:中国 Province:… City:… ISP:…}".
  std::string String() const;
};

class IPInfoClient {
 public:
  explicit IPInfoClient(HTTPClient client) : client_(std::move(client)) {}

  const HTTPClient& GetHTTPClient() const { return client_; }

  // The zone service's and the IP-data service's answer, on `loop`; the client and `rt`
  // outlive the task.
  net::Task<base::Result<IPLocation>> getLocationFromBili(const net::Runtime& rt,
                                                          net::EventLoop& loop,
                                                          base::ContextPtr ctx) const;
  net::Task<base::Result<IPLocation>> getLocationFromIP138(const net::Runtime& rt,
                                                           net::EventLoop& loop,
                                                           base::ContextPtr ctx) const;

 private:
  HTTPClient client_;
};

// A lookup client whose every request is limited to `timeout` (names resolved within it),
// with direct connections, the system roots plus SSL_CERT_FILE as read now, at most
// kMaxRedirects redirects, answers other than 200 read up to their headers only, and TLS
// sessions shared by the client and its copies (net::TlsSessionCache).
IPInfoClient NewIPInfoClient(std::chrono::milliseconds timeout);

// The process's default client (kDefaultLookupTimeout) with the roots read once per run
// (net::LoadTrustedRoots), built on first use.
const IPInfoClient& DefaultIPInfoClient();

// One request on `loop`, with the descriptors, body room and name lookups of `rt` (which
// outlives the task); the whole body of a 200 answer. Errors: "创建请求失败: <cause>",
// "HTTP请求失败: <cause>", "API请求失败，状态码: <status>", "读取响应失败: <cause>".
net::Task<base::Result<std::string>> doHTTPRequest(const net::Runtime& rt, net::EventLoop& loop,
                                                   base::ContextPtr ctx, HTTPClient client,
                                                   std::string method, std::string reqURL,
                                                   std::map<std::string, std::string> headers);

// The zone service, then the IP-data service, on `loop` with `rt` (which outlives the
// task); logs the INFO line of the one that answered.
net::Task<base::Result<IPLocation>> GetIPLocationWithClient(const net::Runtime& rt,
                                                            net::EventLoop& loop,
                                                            base::ContextPtr ctx,
                                                            HTTPClient client);

}  // namespace kestrelix::geolocation
