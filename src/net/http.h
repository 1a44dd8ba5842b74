// The HTTP(S) client of the code base, over libcurl.
//
// One request (with the redirects it follows) is an HttpTransfer: a non-blocking state
// machine that an event loop drives. It first asks for the addresses of the host it is
// about to connect to (phase kResolve; the loop answers with OnResolved, usually through
// net::Resolve), then runs one exchange on a libcurl easy handle (phase kTransfer; the loop's
// multi handle carries it), and so on per redirect until it is kDone. FetchOnLoop
// (http_async.h) is its one driver.
//
// Every request of an HttpClient:
//   - connects directly: proxy settings of the environment are never consulted;
//   - reaches only the addresses handed to OnResolved (given to libcurl pre-resolved), so
//     libcurl's own resolver never runs and name resolution obeys the caller's limits;
//   - verifies the server's certificate chain and host name (https);
//   - uses only the schemes of the client's allow-list, which never holds more than http
//     and https, on the first URL and on every redirect;
//   - follows redirects (301, 302, 303, 307, 308) only as the client's RedirectPolicy says,
//     and never from https to http: an answer read over TLS never leads to one read in
//     the clear. Request headers go to the original origin (scheme, host, port) only: a
//     redirect to another origin keeps User-Agent and drops the rest;
//   - is bounded by the client's time limit (resolving, connecting, every redirect, the
//     whole body), by the body cap and by the header cap;
//   - can be aborted at any moment (a done context in FetchOnLoop).
// Errors read `Get "<url>": <cause>`: the method with only its first letter in upper case,
// and the URL being fetched when the request failed (a redirect's target, cut at
// base::kMaxPeerTextBytes); a client may ask for another shape (ErrorStyle).
//
// Thread-safety: an HttpClient is a plain value, safe to share read-only; requests may run
// concurrently on the same client. An HttpTransfer belongs to the loop driving it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "net/resolver.h"
#include "net/tls_roots.h"

namespace kestrelix::net {

// Largest body read by default; the callers' answers are a few hundred bytes to a few KiB.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{1} << 20;
// Bound on the header lines of all answers of one exchange (interim ones included):
// libcurl keeps them in memory, and a hostile server could stream them until the limit.
inline constexpr std::size_t kDefaultMaxHeaderBytes = 256 * 1024;

// Called once for every socket a connection creates, after the socket exists and before it
// is bound and connected (the place for SO_BINDTODEVICE). An error aborts that attempt.
using SocketControl = std::function<base::Error(int fd)>;

// Which URLs a client takes (url.h): the service policy for the host's own requests to
// configured services, the peer policy for URLs a LAN device named (any text libcurl
// reads as an absolute URL; the scheme allow-list is checked before anything else).
enum class URLPolicy { kService, kPeer };

// How a failed request reads.
enum class ErrorStyle {
  // `Get "<url>": <cause>`; a failure while reading the body is HttpResponse::bodyErr.
  kQuotedURL,
  // `GET <url>: <cause>`, the method as sent; a failure while reading the body fails the
  // request, an over-long body reads "response body exceeds <N> bytes", a URL of another
  // scheme "unsupported URL scheme: only http and https are fetched", a refused redirect
  // `GET <url>: redirect to <target> refused: <why>`, the time limit `GET <url>: time
  // limit reached` and one redirect too many `GET <first url>: too many redirects`.
  kPlainURL,
};

// Redirects a client that follows them follows at the most (RFC 9110 section 15.4 leaves
// the limit to the client); the one limit of the code base.
inline constexpr int kMaxRedirects = 10;

struct RedirectPolicy {
  int max = 0;            // redirects followed; 0: a redirect answer is the response
  bool sameHost = false;  // a redirect to another host fails the request
};

// TLS sessions kept for resumption by the clients that hold the same cache: a request to a
// host and port that an earlier request of any of them reached resumes that session (RFC
// 8446 section 2.2) instead of making a full handshake, whatever local address or device
// either left from. libcurl offers a session only to the host name, port and scheme it was
// made with. Only sessions are shared: each request still opens its own connection, from
// its own address and device, to the addresses it was given.
//
// A resumed session is not checked against the roots again, so a cache serves one set of
// trusted roots: a client uses it only while its `roots` are the very roots the cache was
// made for, and otherwise goes without.
//
// Thread-safety: safe for concurrent use by any number of requests.
class TlsSessionCache;

// A cache for clients whose `roots` are `roots` (null: libcurl's defaults); null when
// libcurl could not make one.
[[nodiscard]] std::shared_ptr<TlsSessionCache> NewTlsSessionCache(
    std::shared_ptr<const TrustedRoots> roots);

struct HttpClient {
  std::chrono::milliseconds timeout{0};  // whole request, resolution included; 0: none
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  std::size_t maxHeaderBytes = kDefaultMaxHeaderBytes;
  RedirectPolicy redirects;
  // Read the body of a 200 answer only; any other final status ends the exchange at its
  // headers (the status alone is the answer).
  bool bodyOnlyFor200 = false;
  bool acceptGzip = false;  // sends "Accept-Encoding: gzip"
  // The Accept header's value when the request sets none; empty: no Accept header.
  std::string accept;
  // Header names go out in canonical form (CanonicalHeaderKey); false: as the request
  // writes them (some UPnP stacks match "SOAPACTION" by its bytes).
  bool canonicalHeaderNames = true;
  URLPolicy urls = URLPolicy::kService;
  ErrorStyle errors = ErrorStyle::kQuotedURL;
  std::vector<std::string> schemes{"http", "https"};  // anything but these is ignored
  // Local address of every connection (port chosen by the system); empty: the system
  // chooses. With an IPv4 address only IPv4 addresses of a host are tried, and so on.
  std::string localAddr;
  SocketControl control;                      // may be empty
  std::shared_ptr<const TrustedRoots> roots;  // null: libcurl's defaults
  // Sessions to resume; null: every TLS connection makes a full handshake.
  std::shared_ptr<TlsSessionCache> tlsSessions;
};

// Takes the body of the final answer as it arrives, instead of HttpResponse::body (which
// then stays empty): a parser reads it without the body being held whole. What it is
// given still counts against the client's maxBodyBytes. It returns false once it needs no
// more: the exchange ends there and reads as a complete answer. Called on the thread that
// drives the transfer; copies of a request share the sink.
using BodySink = std::function<bool(std::string_view bytes)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  // Header name and value, in order; one value per name, compared without regard to
  // ASCII case (a later one replaces an earlier one).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty
  BodySink sink;     // may be empty: the body is kept in HttpResponse::body
};

struct HttpResponse {
  int status = 0;
  std::string body;     // at most the client's maxBodyBytes; empty with a BodySink
  base::Error bodyErr;  // reading the body failed (then `body` is empty)
};

// A request for `method` and `url`, or the error why none can be built (a method that is
// not a token, a URL that does not parse as a service URL).
[[nodiscard]] base::Result<HttpRequest> NewRequest(const std::string& method,
                                                   const std::string& url);

// "token" -> "Token", "user-agent" -> "User-Agent"; a name with characters outside the
// RFC 9110 token set is returned unchanged.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);

class HttpTransfer {
 public:
  enum class Phase { kResolve, kTransfer, kDone };

  // Starts the request (no I/O yet). The client and request are copied.
  HttpTransfer(const HttpClient& client, const HttpRequest& req);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  Phase phase() const { return phase_; }

  // kResolve: the host to look up, in which family, and by when.
  const std::string& host() const { return host_; }
  Family family() const { return family_; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // The lookup's outcome; moves to kTransfer, or to kDone on an error. A context's error
  // is the cause as it is; any other failure reads as libcurl's would ("Could not resolve
  // host: <host>", or "Resolving timed out after <ms> milliseconds" once the request's
  // time limit has passed).
  void OnResolved(base::Result<std::vector<base::IP>> addrs);

  // kTransfer: libcurl's easy handle of the exchange in flight (a CURL*), for the loop.
  void* easy() const;
  // The loop saw the exchange end with libcurl's result code (a CURLcode) and has taken
  // the handle off its multi handle. Moves to kResolve or kTransfer (a redirect) or kDone.
  void OnExchangeDone(int curlCode);

  // Ends the transfer with `cause` (the loop has taken the handle off first): before the
  // final answer's headers the request fails, after them the body read does.
  void Abort(const base::Error& cause);

  // kDone: the outcome.
  base::Result<HttpResponse>& result() { return result_; }

  struct Exchange;  // one exchange's state, shared with libcurl's callbacks (http.cc)

 private:
  void StartHop();
  void Connect(const std::vector<base::IP>& addrs);
  [[nodiscard]] bool FillLists(Exchange& x, const std::vector<base::IP>& addrs) const;
  void SetRequest(Exchange& x) const;
  void SetPolicy(Exchange& x) const;
  void SetBinding(Exchange& x) const;
  void Finish(base::Result<HttpResponse> r);
  void Fail(const std::string& cause);
  void FailBare(const std::string& text);
  void FailScheme(const std::string& scheme);
  std::string ErrorPrefix(const std::string& url) const;
  void FollowRedirect(int status, std::string target);

  HttpClient client_;
  std::string method_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  BodySink sink_;
  std::string url_;     // of the exchange in flight or about to start
  std::string origin_;  // scheme://host:port of the first URL
  std::string firstHost_;
  std::string firstURL_;
  int redirects_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_;

  Phase phase_ = Phase::kResolve;
  std::string host_;
  int port_ = 0;
  Family family_ = Family::kAny;
  std::unique_ptr<Exchange> hop_;
  base::Result<HttpResponse> result_;
};

}  // namespace kestrelix::net
