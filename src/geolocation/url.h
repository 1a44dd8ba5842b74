// Request URLs: the small subset of RFC 3986 that the lookups need.
//
// Only absolute URLs with an authority are accepted ("scheme://host[:port][/path][?query]").
// The host is a registered name, a dotted IPv4 address or a bracketed IPv6 address; user
// information ("user@") and fragments are refused, so a configured host can never change
// the path or the credentials of a request. Parse errors read `parse "<url>": <reason>`.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrelix::geolocation {

struct URL {
  std::string scheme;  // lower case
  std::string host;    // as written; IPv6 without brackets
  int port = 0;        // 0 when the URL names none
  std::string target;  // path and query as written, "/" when empty

  // The URL in its normal text form.
  std::string String() const;
};

base::Result<URL> ParseURL(std::string_view raw);

// Checks a "host[:port]" setting; the reason text when it is not one.
base::Error CheckHostPort(std::string_view hostport);

}  // namespace kestrelix::geolocation
