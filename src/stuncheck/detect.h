// Per-server NAT detection: the methods RFC5780, RFC5389 and RFC3489 tried in turn
// against one STUN server until one gives a usable verdict.
//
// The detection is a coroutine on an event loop (DetectOnLoop).
//
// Thread-safety: each call creates and owns its detectState; calls run concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"
#include "stuncheck/behavior_tests.h"
#include "stuncheck/types.h"

namespace kestrelix::stuncheck {

// The address of a local IP text; a "%zone" suffix (not at the first position) is
// dropped. nullopt for an empty or unparsable text.
std::optional<base::IP> parseLocalIP(const std::string& ip);

// Runs one method's tests on `in->state` (behaviours set to "inconclusive" for a test that
// failed), on `in->env.loop`; its outcome to `*out`: the mapped address with no error when
// the state classifies, else with the first error (mapping test, filtering test, or
// "inconclusive").
net::Task<void> tryRFCMethodOnLoop(const TestInputs* in, std::string_view rfcMethod,
                                   MappedResult* out);

// The detection against `server` from `localIP` (text, may be empty), on `env.loop`:
// associations may wait for descriptor slots until `env.bound`. The record is always
// filled, also when an error is returned; the error is absent exactly when a method gave a
// usable verdict.
net::Task<base::Result<DetectResult>> DetectOnLoop(LoopEnv env, std::string server,
                                                   std::string localIP, std::string ipVersion);

}  // namespace kestrelix::stuncheck
