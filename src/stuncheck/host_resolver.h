// Resolution of STUN server names, behind one seam.
//
// The built-in server lists hold address literals; names come only from the lists the
// environment supplies. A name is resolved through the process-wide HostResolver, which
// tests may replace before any detection starts. Every call carries a deadline, and the
// resolver answers by then, with addresses or an error: a detection resolves its server
// once and gives the lookup at most one STUN wait (model::StunWait()).
//
// The default is the run's resolver (net::Resolve): each (name, family) is looked up
// once per process on its small fixed pool (a failure is retried once before it is kept),
// every caller for that pair shares the one lookup and its outcome, each waiting only
// until its own deadline.
//
// Thread-safety: ResolveHost and SystemResolveHost are safe for concurrent access.
// SetHostResolver is too, but is meant to be called once before detections start; a
// detection uses the resolver that was set when its lookup began.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace kestrelix::stuncheck {

enum class AddressFamily { kIPv4, kIPv6 };

// Resolves a host name (never an address literal) to addresses of `family`, answering by
// `deadline`. The error's text reaches the document as the server's error.
using HostResolver = std::function<base::Result<std::vector<base::IP>>(
    std::string_view host, AddressFamily family, std::chrono::steady_clock::time_point deadline)>;

// Replaces the process-wide resolver; an empty function restores SystemResolveHost.
void SetHostResolver(HostResolver resolver);

// Resolves through the process-wide resolver.
[[nodiscard]] base::Result<std::vector<base::IP>> ResolveHost(
    std::string_view host, AddressFamily family, std::chrono::steady_clock::time_point deadline);

// The default: net::Resolve restricted to the family, shared per (name, family) as
// described above. Errors: "lookup <host>: <system resolver's text>", or
// "lookup <host>: timed out" when the deadline passes first.
[[nodiscard]] base::Result<std::vector<base::IP>> SystemResolveHost(
    std::string_view host, AddressFamily family, std::chrono::steady_clock::time_point deadline);

}  // namespace kestrelix::stuncheck
