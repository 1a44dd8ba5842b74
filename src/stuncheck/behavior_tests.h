// The behaviour tests of RFC 5780 (mapping, filtering) and the simpler RFC 5389 and
// RFC 3489 sequences, run against one STUN server from one local address.
//
// Each test opens its own association, runs its exchanges one after another, closes
// the association on every way out, writes the behaviours it established into the
// caller's detectState (never on a failure path, never "inconclusive") and returns the
// mapped address: where the server saw the first request.
//
// Each test is a coroutine on an event loop.
//
// Thread-safety: a test touches only its own association and the caller's state.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/ip.h"
#include "stuncheck/stun_message.h"
#include "stuncheck/stuncheck.h"
#include "stuncheck/types.h"

namespace kestrelix::stuncheck {

// A test's outcome: the mapped address or none, and an error or none. Both may be set.
struct MappedResult {
  std::optional<UDPAddr> addr;
  base::Error err;
};

// Where a detection's tests run: the runtime (descriptor budget, pacing, STUN wait), one
// of its loops, the latest time one of its associations may still wait for a descriptor
// slot (the vote's bound), and the link its associations are bound to by name (empty:
// by address alone). The runtime outlives the detection.
struct LoopEnv {
  const net::Runtime* rt;
  net::EventLoop* loop;
  std::chrono::steady_clock::time_point bound;
  std::string device = {};  // an interface name: at most 15 bytes, no allocation
};

// What every test of one detection reads (where it runs, the server resolved for the
// network, the local address) and the state it writes. Owned by the caller, which awaits
// the test.
struct TestInputs {
  LoopEnv env;
  const std::string* network;  // "udp4" or "udp6" (networkTypeOf)
  UDPAddr server;
  std::optional<base::IP> localIP;
  detectState* state;
};

// The tests as coroutines on `in->env.loop`, each writing its outcome to `*out`. They keep
// their frames small (pointers in, one request and one reply slot per test, the opening a
// state machine in the frame): a host with many links has tens of thousands waiting at
// once.
//
// RFC 5780 section 4.3. Writes NatMappingBehavior.
net::Task<void> mappingTests5780OnLoop(const TestInputs* in, MappedResult* out);
// RFC 5780 section 4.4. Writes NatFilteringBehavior. Only a time-out counts as "no
// answer" in Tests II and III.
net::Task<void> filteringTests5780OnLoop(const TestInputs* in, MappedResult* out);
// One plain exchange; writes both behaviours.
net::Task<void> mappingTestsRFC5389OnLoop(const TestInputs* in, MappedResult* out);
// RFC 3489 section 10.1 style; any failure of Tests II/III is an outcome. Writes both.
net::Task<void> mappingTestsRFC3489OnLoop(const TestInputs* in, MappedResult* out);

// XOR-MAPPED-ADDRESS if present, else MAPPED-ADDRESS, resolved for `networkType`; the
// error "no mapped address" when neither is present.
[[nodiscard]] base::Result<UDPAddr> resolveMappedAddr(const std::string& networkType,
                                                      const std::optional<AddressValue>& xorAddr,
                                                      const std::optional<AddressValue>& mapped);

}  // namespace kestrelix::stuncheck
