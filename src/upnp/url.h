// URL texts that arrive from the LAN: SSDP LOCATION values, URLBase and the URLs of a
// device description.
//
// Parsing and reference resolution (RFC 3986 section 5) use libcurl's URL API; any
// scheme parses, so the decision of what may be fetched stays with the fetcher
// (IsFetchableURL). Thread-safety: every function is safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrelix::upnp {

// The absolute URL `text` in libcurl's normal form, or an error when it is not an
// absolute URL (no scheme, bad port, broken IPv6 brackets, control characters...).
base::Result<std::string> ParseURL(std::string_view text);

// `ref` resolved against the absolute URL `base` (RFC 3986 section 5.2). An empty
// reference gives `base` itself.
base::Result<std::string> ResolveURL(const std::string& base, std::string_view ref);

// The authority of `url` as written there, without user information: "host" or
// "host:port", an IPv6 host in its square brackets. Empty when the URL names no
// authority ("http:foo", "urn:x").
std::string HostAsWritten(std::string_view url);

// True only for http:// and https:// URLs (scheme compared without regard to case).
bool IsFetchableURL(std::string_view url);

}  // namespace kestrelix::upnp
