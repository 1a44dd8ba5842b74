// The server vote: every server of the list asked at once, the NAT types of the usable
// verdicts tallied, the most frequent one returned.
//
// Thread-safety: calls are independent and may run concurrently. Per-server tasks that
// are still running when a vote returns at its time bound are left to finish by
// themselves; they own their shared state and touch nothing of the returned call.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "stuncheck/types.h"

namespace kestrelix::stuncheck {

// Slack added to (StunWait x servers) for the vote's overall time bound.
inline constexpr std::chrono::seconds kVoteSlack{5};

// The vote over model::GetDefaultServers(ipVersion), each server asked with
// DetectWithLocal(server, localIP, ipVersion). Returns the first record of the winning
// type with Errors = every error text gathered, and no error; or a record with NATType
// "Inconclusive" and the error "no servers available" / "inconclusive: no valid results".
[[nodiscard]] base::Result<DetectResult> DetectDefaultServersWithLocal(
    const std::string& localIP, const std::string& ipVersion);

// The per-server detection a vote runs; must own everything it touches.
using Detector = std::function<base::Result<DetectResult>(
    const std::string& server, const std::string& localIP, const std::string& ipVersion)>;

// The vote over `servers` with `detect`, collecting for at most `bound`.
[[nodiscard]] base::Result<DetectResult> Vote(const std::vector<std::string>& servers,
                                              const std::string& localIP,
                                              const std::string& ipVersion, const Detector& detect,
                                              std::chrono::milliseconds bound);

}  // namespace kestrelix::stuncheck
