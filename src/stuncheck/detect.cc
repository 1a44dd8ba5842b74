#include "stuncheck/detect.h"

#include <chrono>

#include "model/model.h"
#include "stuncheck/checktype.h"

namespace kestrelix::stuncheck {

std::optional<base::IP> parseLocalIP(const std::string& ip) {
  if (ip.empty()) return std::nullopt;
  std::string text = ip;
  if (const auto pct = text.find('%'); pct != std::string::npos && pct > 0) text.resize(pct);
  return base::IP::Parse(text);
}

namespace {

// What a method gives when its tests cannot open an association: every test reports
// `err`, so both behaviours are "inconclusive".
MappedResult FailedMethod(const base::Error& err, detectState& state) {
  state.NatMappingBehavior = kBehaviorInconclusive;
  state.NatFilteringBehavior = kBehaviorInconclusive;
  return {std::nullopt, err};
}

// The record shows the last method run; the external address is the last one found.
void RecordMethod(const char* method, const detectState& state, const MappedResult& got,
                  DetectResult& rec) {
  rec.RFCMethod = method;
  rec.MappingBehavior = state.NatMappingBehavior;
  rec.FilteringBehavior = state.NatFilteringBehavior;
  rec.NATType = CheckType(state);
  if (got.addr) {
    rec.ExternalIP = got.addr->ip.String();
    rec.ExternalPort = got.addr->port;
  }
}

}  // namespace

net::Task<MappedResult> tryRFCMethodOnLoop(LoopEnv env, std::string addrStr,
                                           std::string rfcMethod,
                                           std::optional<base::IP> localIP, detectState* state_ptr) {
  detectState& state = *state_ptr;
  MappedResult mapping;
  base::Error filtering_err;
  if (rfcMethod == kRFC3489 || rfcMethod == kRFC5389) {
    if (rfcMethod == kRFC3489) {
      mapping = co_await mappingTestsRFC3489OnLoop(env, addrStr, localIP, &state);
    } else {
      mapping = co_await mappingTestsRFC5389OnLoop(env, addrStr, localIP, &state);
    }
    if (mapping.err) {
      state.NatMappingBehavior = kBehaviorInconclusive;
      state.NatFilteringBehavior = kBehaviorInconclusive;
    }
  } else if (rfcMethod == kRFC5780) {
    mapping = co_await mappingTests5780OnLoop(env, addrStr, localIP, &state);
    if (mapping.err) state.NatMappingBehavior = kBehaviorInconclusive;
    filtering_err = (co_await filteringTests5780OnLoop(env, addrStr, localIP, &state)).err;
    if (filtering_err) state.NatFilteringBehavior = kBehaviorInconclusive;
  } else {
    co_return MappedResult{std::nullopt, base::Error::New("unknown rfc method: " + rfcMethod)};
  }

  const bool usable = !state.NatMappingBehavior.empty() && !state.NatFilteringBehavior.empty() &&
                      state.NatMappingBehavior != kBehaviorInconclusive &&
                      state.NatFilteringBehavior != kBehaviorInconclusive;
  if (usable) co_return MappedResult{mapping.addr, {}};
  if (mapping.err) co_return mapping;
  if (filtering_err) co_return MappedResult{mapping.addr, filtering_err};
  co_return MappedResult{mapping.addr, base::Error::New("inconclusive")};
}

MappedResult tryRFCMethodWithLocal(const std::string& addrStr, const std::string& rfcMethod,
                                   const std::optional<base::IP>& localIP, detectState& state) {
  const LoopEnv env{&net::NextLoop(), std::chrono::steady_clock::now() + model::StunWait()};
  return net::BlockOn<MappedResult>(
      *env.loop, [&] { return tryRFCMethodOnLoop(env, addrStr, rfcMethod, localIP, &state); });
}

base::Result<DetectResult> DetectWithLocal(const std::string& server, const std::string& localIP,
                                           const std::string& ipVersion) {
  // A lone detection's slot waits are bounded like a one-server vote.
  const LoopEnv env{&net::NextLoop(), std::chrono::steady_clock::now() + model::StunWait()};
  return net::BlockOn<base::Result<DetectResult>>(
      *env.loop, [&] { return DetectOnLoop(env, server, localIP, ipVersion); });
}

net::Task<base::Result<DetectResult>> DetectOnLoop(LoopEnv env, std::string server,
                                                   std::string localIP, std::string ipVersion) {
  using Out = base::Result<DetectResult>;
  detectState state{ipVersion, "", ""};
  const auto local = parseLocalIP(localIP);
  DetectResult rec;
  rec.Server = server;
  if (!localIP.empty() && !local) {
    const std::string text = "invalid local ip: " + localIP;
    rec.NATType = kInconclusive;
    rec.Errors.push_back(text);
    co_return Out{std::move(rec), base::Error::New(text)};
  }

  // The server is resolved once for the whole detection, within one STUN wait; every
  // test then opens its association to that address. When it does not resolve, every
  // method fails with the resolver's error, as each of its tests would.
  const auto target =
      co_await resolveOnLoop(*env.loop, getNetworkType(ipVersion, server), server,
                             std::chrono::steady_clock::now() + model::StunWait());
  base::Error last;
  for (const char* method : {kRFC5780, kRFC5389, kRFC3489}) {
    state.NatMappingBehavior.clear();
    state.NatFilteringBehavior.clear();
    MappedResult got;
    if (target.err) {
      got = FailedMethod(target.err, state);
    } else {
      got = co_await tryRFCMethodOnLoop(env, target.value.String(), method, local, &state);
    }
    RecordMethod(method, state, got, rec);
    if (!got.err && rec.NATType != kInconclusive) co_return Out{std::move(rec), {}};
    if (got.err) {
      rec.Errors.push_back(std::string(method) + "/" + server + ": " + got.err.text());
      last = got.err;
    }
  }
  if (!last) last = base::Error::New("inconclusive");
  co_return Out{std::move(rec), last};
}

}  // namespace kestrelix::stuncheck
