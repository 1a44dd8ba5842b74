/*
 * Looks up host names through a resolver that can be replaced for the whole process, with
 * net::Resolve behind it when none is installed.
 */
#include "stuncheck/host_resolver.h"

#include <memory>
#include <mutex>
#include <utility>

#include "net/resolver.h"

namespace kestrelix::stuncheck {
namespace {

using Clock = std::chrono::steady_clock;
using Addresses = base::Result<std::vector<base::IP>>;

std::mutex g_resolver_mu;
// Heap-allocated and never destroyed: detections on detached tasks may still resolve
// while the process exits.
std::shared_ptr<const HostResolver>* const g_resolver = new std::shared_ptr<const HostResolver>;

}  // namespace

// An empty function, such as nullptr, stores null and so brings the system lookup back.
void SetHostResolver(HostResolver resolver) {
  auto next = resolver ? std::make_shared<const HostResolver>(std::move(resolver)) : nullptr;
  std::lock_guard<std::mutex> lock(g_resolver_mu);
  *g_resolver = std::move(next);
}

Addresses ResolveHost(std::string_view host, AddressFamily family, Clock::time_point deadline) {
  std::shared_ptr<const HostResolver> resolver;
  {
    // The lock covers only the copy: a slow lookup then blocks neither SetHostResolver nor other
    // lookups, and the copy keeps a resolver alive that is replaced during the call.
    std::lock_guard<std::mutex> lock(g_resolver_mu);
    resolver = *g_resolver;
  }
  return resolver ? (*resolver)(host, family, deadline) : SystemResolveHost(host, family, deadline);
}

Addresses SystemResolveHost(std::string_view host, AddressFamily family,
                            Clock::time_point deadline) {
  return net::Resolve(host, family == AddressFamily::kIPv6 ? net::Family::kV6 : net::Family::kV4,
                      deadline);
}

}  // namespace kestrelix::stuncheck
