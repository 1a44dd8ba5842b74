// SSDP search answers: HTTP-over-UDP responses to an M-SEARCH (UDA 1.1 section 1.3.3).
//
// Thread-safety: plain values and a pure function.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrelix::upnp {

struct SsdpAnswer {
  int status = 0;
  // Header fields in arrival order, values without surrounding white space.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header `name` (compared without regard to case); empty if absent.
  std::string Header(std::string_view name) const;
};

// Parses "HTTP/1.x NNN reason" and the header lines up to the empty line (lines end in
// CRLF or LF). A bad status line or a header line without a name is an error.
[[nodiscard]] base::Result<SsdpAnswer> ParseSsdpAnswer(std::string_view datagram);

}  // namespace kestrelix::upnp
