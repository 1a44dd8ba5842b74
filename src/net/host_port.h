// "host:port" texts: the one splitter and joiner of the code base.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrelix::net {

// Splits "host:port", "[host]:port" (an IPv6 host, possibly with a zone) into host and
// port texts; neither is checked further (the port may be empty or not a number).
// Errors read "address <text>: <why>" with why one of "missing port in address",
// "missing ']' in address", "too many colons in address", "unexpected '[' in address",
// "unexpected ']' in address".
[[nodiscard]] base::Error SplitHostPort(std::string_view text, std::string* host,
                                        std::string* port);

// host ":" port; a host containing ':' goes in square brackets.
[[nodiscard]] std::string JoinHostPort(std::string_view host, int port);

}  // namespace kestrelix::net
