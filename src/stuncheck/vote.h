// The server vote: every server of the list asked at once, the NAT types of the usable
// verdicts tallied, the most frequent one returned.
//
// A vote runs on one event loop: its per-server detections are coroutines started there
// together, and its collection is a callback per finished detection plus the bound's
// timer. Detections still running when the vote ends at its bound are left to finish by
// themselves (each within its own exchanges' waits); they own their shared state, and
// their late results are ignored.
//
// Thread-safety: calls are independent and may run concurrently from any thread, except
// VoteOnLoop (from its loop's thread only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/runtime.h"
#include "stuncheck/behavior_tests.h"
#include "stuncheck/types.h"

namespace kestrelix::stuncheck {

// Slack added to (STUN wait x servers) for the vote's overall time bound.
inline constexpr std::chrono::seconds kVoteSlack{5};
// Exchanges of the longest detection of one server (RFC 5780 3 + 3, RFC 5389 1,
// RFC 3489 3), each waiting at most one STUN wait.
inline constexpr int kLongestDetectionExchanges = 10;
// Added to the longest detection so that one whose last exchange times out at its very end
// (its first request paced a little after the vote's start) is still collected.
inline constexpr std::chrono::seconds kDetectionGrace{1};
// Descriptor slot waits end this long before the vote's bound: a server whose detection
// found no slot by then is collected with errNoDescriptor() instead of going unreported.
inline constexpr std::chrono::milliseconds kSlotWaitMargin{100};

// The default vote's bound over `servers` with STUN wait W: min(S x W + kVoteSlack,
// R + kLongestDetectionExchanges x W + kDetectionGrace), R being one W when a server is
// named (its resolution's limit) and 0 for address literals. Slot waits count inside it: a
// vote never outlasts its longest detection because some waited for slots.
std::chrono::milliseconds DefaultBound(const std::vector<std::string>& servers,
                                       std::chrono::milliseconds wait);

// The outcome of a tally: the winning type's first record (an index into the usable
// records, in arrival order), its votes, and how many of those came from the RFC 5780
// tests.
struct Election {
  std::size_t record = 0;
  std::int64_t votes = 0;
  std::int64_t rfc5780 = 0;
};

// Tallies `validResults` (usable records, in arrival order; empty gives a zero Election)
// by the verdict each reports (an untranslated path's "Full Cone" is OpenInternet, apart
// from a translated one): the verdict with the most votes wins; among types tied for the most, one
// that an RFC 5780 result backs, then the one whose first record arrived first.
Election Elect(const std::vector<DetectResult>& validResults);

// The per-server detection a vote runs, a coroutine on the vote's loop (DetectOnLoop).
using Detector = std::function<net::Task<base::Result<DetectResult>>(
    LoopEnv env, std::string server, std::string localIP, std::string ipVersion)>;
using VoteDone = std::function<void(base::Result<DetectResult>)>;

// The vote over `servers` with `detect`, collecting for at most `bound`: starts every
// detection now on `loop` (one of `rt`'s, which outlives the detections) and calls `done`
// on `loop` exactly once, when every server has answered or at the bound. Call from
// `loop`'s thread.
void VoteOnLoop(const net::Runtime& rt, net::EventLoop& loop, std::vector<std::string> servers,
                std::string localIP, std::string ipVersion, Detector detect,
                std::chrono::milliseconds bound, VoteDone done);

// The vote over model::GetDefaultServers(ipVersion), each server asked with
// DetectOnLoop(server, localIP, ipVersion) through interface `device` (every association
// bound to it by name; none when empty): runs on one of `rt`'s loops and calls `done`
// there with the first record of the winning type (Elect) with Errors = every error text
// gathered and Vote = the vote's counts, and no error; or a record with NATType
// "Inconclusive", Vote.servers = the servers asked, and the error "no servers available" /
// "inconclusive: no valid results". Any thread.
void DetectDefaultServersAsync(const net::Runtime& rt, std::string localIP, std::string ipVersion,
                               VoteDone done, std::string device = {});

}  // namespace kestrelix::stuncheck
