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
  std::shared_ptr<Lookup> lookup;
  bool first = false;
  {
    auto& table = Table();
    std::lock_guard<std::mutex> lock(table.mu);
    auto& slot = table.lookups[{std::string(host), family}];
    if (!slot) {
      slot = std::make_shared<Lookup>();
      first = true;
    }
    lookup = slot;
  }
  if (first) {
    // getaddrinfo cannot be interrupted: it runs on a task of its own, which the
    // callers stop waiting for at their deadlines.
    auto started = StartDetachedTask(
        [lookup, name = std::string(host), family] { lookup->Finish(GetAddrInfo(name, family)); });
    if (started) {
      // No task, no lookup: this caller and any that joined get the error, and the next
      // caller tries again rather than inheriting a passing shortage of threads.
      lookup->Finish({{}, base::Error::New("lookup " + std::string(host) + ": " + started.text())});
      auto& table = Table();
      std::lock_guard<std::mutex> lock(table.mu);
      if (auto it = table.lookups.find({std::string(host), family});
          it != table.lookups.end() && it->second == lookup) {
        table.lookups.erase(it);
      }
    }
  }
  std::unique_lock<std::mutex> lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return {{}, base::Error::New("lookup " + std::string(host) + ": timed out")};
  }
  return lookup->outcome;
}

}  // namespace kestrelix::stuncheck
