#include "stuncheck/host_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "stuncheck/task.h"

namespace kestrelix::stuncheck {
namespace {

using Clock = std::chrono::steady_clock;
using Addresses = base::Result<std::vector<base::IP>>;

// One lookup of one (name, family), shared by every caller; filled once by its task.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Addresses outcome;

  void Finish(Addresses got) {
    std::lock_guard<std::mutex> lock(mu);
    outcome = std::move(got);
    done = true;
    cv.notify_all();
  }
};

// The lookups of the process, one per (name, family). Heap-allocated and never
// destroyed: lookup tasks may still finish while the process exits.
struct LookupTable {
  std::mutex mu;
  std::map<std::pair<std::string, AddressFamily>, std::shared_ptr<Lookup>> lookups;
};
LookupTable& Table() {
  static LookupTable* const table = new LookupTable;
  return *table;
}

Addresses GetAddrInfo(const std::string& host, AddressFamily family) {
  addrinfo hints{};
  hints.ai_family = family == AddressFamily::kIPv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM
                                ? std::error_code(errno, std::generic_category()).message()
                                : gai_strerror(rc);
    return {{}, base::Error::New("lookup " + host + ": " + why)};
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
  std::vector<base::IP> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (auto ip = base::FromSockaddr(ai->ai_addr)) out.push_back(*ip);
  }
  return {std::move(out), {}};
}

// The shared lookup of (name, family), and whether this caller created it.
std::pair<std::shared_ptr<Lookup>, bool> JoinLookup(const std::string& name, AddressFamily family) {
  auto& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  auto& slot = table.lookups[{name, family}];
  if (slot) return {slot, false};
  slot = std::make_shared<Lookup>();
  return {slot, true};
}

// getaddrinfo cannot be interrupted: it runs on a task of its own, which the callers
// stop waiting for at their deadlines.
void StartLookup(const std::shared_ptr<Lookup>& lookup, const std::string& name,
                 AddressFamily family) {
  auto started =
      StartDetachedTask([lookup, name, family] { lookup->Finish(GetAddrInfo(name, family)); });
  if (!started) return;
  // No task, no lookup: the callers so far get the error, and the next caller tries
  // again rather than inheriting a passing shortage of threads.
  lookup->Finish({{}, base::Error::New("lookup " + name + ": " + started.text())});
  auto& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  if (auto it = table.lookups.find({name, family});
      it != table.lookups.end() && it->second == lookup) {
    table.lookups.erase(it);
  }
}

std::mutex g_resolver_mu;
// Heap-allocated and never destroyed, like the lookup table.
std::shared_ptr<const HostResolver>* const g_resolver = new std::shared_ptr<const HostResolver>;

}  // namespace

void SetHostResolver(HostResolver resolver) {
  auto next = resolver ? std::make_shared<const HostResolver>(std::move(resolver)) : nullptr;
  std::lock_guard<std::mutex> lock(g_resolver_mu);
  *g_resolver = std::move(next);
}

Addresses ResolveHost(std::string_view host, AddressFamily family, Clock::time_point deadline) {
  std::shared_ptr<const HostResolver> resolver;
  {
    std::lock_guard<std::mutex> lock(g_resolver_mu);
    resolver = *g_resolver;
  }
  return resolver ? (*resolver)(host, family, deadline) : SystemResolveHost(host, family, deadline);
}

Addresses SystemResolveHost(std::string_view host, AddressFamily family,
                            Clock::time_point deadline) {
  const std::string name(host);
  auto [lookup, first] = JoinLookup(name, family);
  if (first) StartLookup(lookup, name, family);
  std::unique_lock<std::mutex> lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return {{}, base::Error::New("lookup " + name + ": timed out")};
  }
  return lookup->outcome;
}

}  // namespace kestrelix::stuncheck
