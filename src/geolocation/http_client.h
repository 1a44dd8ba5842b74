// The HTTP(S) client of the lookups, built on libcurl.
//
// An HTTPClient is a plain value: a Transport (how connections are made: the Dialer with
// its local address and socket hook, the TLS roots) and a time limit for a whole request.
// Copying a client copies all of its settings; a caller that needs a variant (another
// dialer) copies the default client and changes the copy.
//
// Every request:
//   - connects directly: proxy settings of the environment are never consulted;
//   - verifies the server's certificate chain and host name against the system's trusted
//     roots plus, when the Transport names one, an extra PEM bundle;
//   - speaks http or https only, and follows at most kMaxRedirects redirects (301, 302,
//     303, 307, 308), each again http or https only. Request headers go to the original
//     origin (scheme, host, port) only: a redirect to another origin keeps User-Agent
//     and drops the rest, so a credential header never leaves for a host (or a scheme)
//     the caller did not name;
//   - is bounded by the client's time limit (connecting to reading the whole body) and by
//     the context: a done context fails a new request at once and aborts one in flight
//     within a few milliseconds;
//   - reads the body only of a final answer with status 200, bounded at kMaxBodyBytes.
//
// Thread-safety: a client is immutable while requests run; Do may run concurrently on the
// same client (every request has its own curl handles and connections).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrelix::geolocation {

// Redirects followed per request (RFC 9110 section 15.4 leaves the limit to the client).
inline constexpr int kMaxRedirects = 10;
// Largest body read, in bytes; the services' answers are a few hundred bytes.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

// Called once for every socket a dialer creates, after the socket exists and before it is
// bound to the local address and connected. An error aborts that connection attempt.
using SocketControl = std::function<base::Error(int fd)>;

struct Dialer {
  // Local IP address of every connection (port chosen by the system); empty: the system
  // chooses. With an IPv4 address only IPv4 addresses of a host are tried, with IPv6
  // only IPv6 ones.
  std::string localAddr;
  SocketControl control;  // may be empty
};

// Trusted certificates parsed once and shared by every connection of the transports that
// hold them (parsing the system's bundle for every handshake would cost more than the
// handshake itself). Immutable once built; safe for concurrent use.
struct TrustedRoots;

struct Transport {
  Dialer dialer;
  // The system's roots plus the extra ones; null: the system's roots as libcurl finds them.
  std::shared_ptr<const TrustedRoots> roots;
};

// Transport defaults: no local address, no hook, the system roots plus the file named by
// SSL_CERT_FILE when that is set and readable.
Transport DefaultTransport();

struct HTTPClient {
  Transport transport;
  std::chrono::milliseconds timeout{0};  // whole request; zero: no limit
};

struct Request {
  std::string method;  // "GET", ...
  std::string url;     // absolute http or https URL, already checked with NewRequest
  // Header name and value, in order; names are sent in canonical form (CanonicalHeaderKey).
  std::vector<std::pair<std::string, std::string>> headers;
};

// A request for `method` and `url`, or the error why none can be built (an invalid method,
// an URL that does not parse).
base::Result<Request> NewRequest(const std::string& method, const std::string& url);

struct Response {
  int status = 0;
  std::string body;     // status 200 only, at most kMaxBodyBytes
  base::Error bodyErr;  // reading the body failed (status 200 only)
};

// Sends `req`. The error covers everything up to the final answer's status line and
// headers (connection, TLS, time limit, context, redirects) and reads like
// `Get "https://host/path": <cause>`. A failure while reading the body is reported in
// Response::bodyErr instead.
base::Result<Response> Do(const base::ContextPtr& ctx, const HTTPClient& client,
                          const Request& req);

// "token" -> "Token", "user-agent" -> "User-Agent"; a name with characters outside the
// RFC 9110 token set is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace kestrelix::geolocation
