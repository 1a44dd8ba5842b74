// URLs, under one of two policies chosen by the caller.
//
//   Service URLs (ParseServiceURL, CheckHostPort): requests the host makes on its own
//   account to a configured service. Only absolute URLs with an authority
//   ("scheme://host[:port][/path][?query]"); the host is a registered name, a dotted IPv4
//   address or a bracketed IPv6 address; user information and fragments are refused, so a
//   configured host can never change the path or the credentials of a request. Errors
//   read `parse "<url>": <reason>`.
//
//   Peer URLs (ParsePeerURL, SplitPeerURL, ResolveURL, HostAsWritten): texts that arrive from the
//   LAN (SSDP LOCATION values, URLBase, the URLs of a device description). Any scheme parses,
//   spaces are percent-encoded, the result is libcurl's normal form; whether a URL may be fetched
//   is the fetcher's decision (IsFetchableURL, the HTTP client's scheme allow-list). Errors read
//   "invalid URL: <libcurl's reason>".
//
// Reference resolution (RFC 3986 section 5.2) and the normal form come from libcurl's URL
// API for both policies; the checks of the service policy are this module's own, since
// their error texts are fixed.
//
// Thread-safety: pure functions, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrelix::net {

struct URL {
  std::string scheme;  // lower case
  std::string host;    // as written; IPv6 without brackets
  int port = 0;        // 0 when the URL names none
  std::string target;  // path and query as written, "/" when empty

  // The URL in its normal text form.
  std::string String() const;
  // The port the URL names, or the scheme's default (80 for http, 443 for https).
  int PortOrDefault() const;
};

// The service policy.
[[nodiscard]] base::Result<URL> ParseServiceURL(std::string_view raw);
// Checks a "host[:port]" setting; the reason text when it is not one.
[[nodiscard]] base::Error CheckHostPort(std::string_view hostport);

// The peer policy: the absolute URL `text` in libcurl's normal form, or an error when it
// is not an absolute URL (no scheme, bad port, broken IPv6 brackets, control characters).
[[nodiscard]] base::Result<std::string> ParsePeerURL(std::string_view text);
// The parts of the absolute URL `text` under the peer policy, after libcurl's
// normalisation (so "http://2130706433/" has the host "127.0.0.1"): scheme and host in
// lower case, an IPv6 host without its brackets or zone, the target with its query.
[[nodiscard]] base::Result<URL> SplitPeerURL(std::string_view text);
// `ref` resolved against the absolute URL `base` (RFC 3986 section 5.2); an empty
// reference gives `base` itself.
[[nodiscard]] base::Result<std::string> ResolveURL(const std::string& base, std::string_view ref);
// The authority of `url` as written there, without user information: "host" or
// "host:port", an IPv6 host in its square brackets. Empty when the URL names no
// authority ("http:foo", "urn:x").
[[nodiscard]] std::string HostAsWritten(std::string_view url);

// The scheme of `url` in lower case; empty when it has none.
[[nodiscard]] std::string SchemeOf(std::string_view url);
// True only for http:// and https:// URLs (scheme compared without regard to case).
[[nodiscard]] bool IsFetchableURL(std::string_view url);

}  // namespace kestrelix::net
