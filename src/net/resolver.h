// Name resolution for the whole run, bounded by each caller's deadline and context.
//
// Every (name, family) is looked up once per run: concurrent callers share the one lookup
// in flight, and its outcome is kept for the rest of the run. A failed lookup is tried
// once more at once, and only the second failure is kept: one lost answer at start does
// not fail the name for every interface. The
// lookups run on a small fixed pool of threads (kResolverThreads), so a host with many
// interfaces and a silent nameserver holds at most that many threads in getaddrinfo(3).
//
// A caller waits at most until its own deadline or its context is done, whichever comes
// first, and then returns an error at once, while the lookup may go on in the pool (its
// outcome still serves later callers). Pool threads are detached: a thread blocked in
// getaddrinfo never delays the end of the process. A pool thread that cannot be started
// is not an error until no thread at all runs; then lookups of names fail at once and the
// next call tries again.
//
// Literal IP addresses are answered at once, without the pool.
//
// Thread-safety: all functions are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"

namespace kestrelix::net {

// Threads of the run's resolver pool: names are few (the lookup services, the STUN
// servers), so a few lookups at once are enough and a silent nameserver cannot cost more.
inline constexpr int kResolverThreads = 4;
// Addresses kept per name: what getaddrinfo returns is the nameserver's choice.
inline constexpr std::size_t kMaxAddressesPerName = 16;

enum class Family { kAny, kV4, kV6 };

// The addresses of `host` in `family` (never empty on success), or an error:
// "lookup <host>: <resolver's reason>" (the retry's; the first attempt's when `deadline`
// passes while the retry runs), "lookup <host>: timed out" when `deadline` passed before
// any answer, or the context's own error when `ctx` is done first.
[[nodiscard]] base::Result<std::vector<base::IP>> Resolve(
    std::string_view host, Family family, std::chrono::steady_clock::time_point deadline,
    const base::ContextPtr& ctx = nullptr);

// A resolver of its own, for tests: `lookup` stands in for getaddrinfo (it returns the
// addresses or the reason text) and runs on `threads` pool threads. The process-wide
// resolver behind Resolve() is one of these with getaddrinfo and kResolverThreads.
class Resolver {
 public:
  using LookupFn =
      std::function<base::Result<std::vector<base::IP>>(const std::string& host, Family family)>;
  Resolver(LookupFn lookup, int threads);
  // Pool threads still inside `lookup` finish it and then end on their own.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  [[nodiscard]] base::Result<std::vector<base::IP>> Resolve(
      std::string_view host, Family family, std::chrono::steady_clock::time_point deadline,
      const base::ContextPtr& ctx = nullptr);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's resolver (getaddrinfo, kResolverThreads threads), built at first use and
// never destroyed: Runtime::Process() hands it down; nothing else reaches for it.
Resolver& ProcessResolver();

}  // namespace kestrelix::net
