#include "stuncheck/detect.h"

#include <chrono>
#include <memory>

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

net::Task<void> tryRFCMethodOnLoop(const TestInputs* in, std::string_view rfcMethod,
                                   MappedResult* out) {
  detectState& state = *in->state;
  base::Error filtering_err;
  if (rfcMethod == kRFC3489 || rfcMethod == kRFC5389) {
    if (rfcMethod == kRFC3489) {
      co_await mappingTestsRFC3489OnLoop(in, out);
    } else {
      co_await mappingTestsRFC5389OnLoop(in, out);
    }
    if (out->err) {
      state.NatMappingBehavior = kBehaviorInconclusive;
      state.NatFilteringBehavior = kBehaviorInconclusive;
    }
  } else if (rfcMethod == kRFC5780) {
    co_await mappingTests5780OnLoop(in, out);
    if (out->err) state.NatMappingBehavior = kBehaviorInconclusive;
    {
      // The filtering test's mapped address is dropped.
      auto filtering = std::make_unique<MappedResult>();
      co_await filteringTests5780OnLoop(in, filtering.get());
      filtering_err = std::move(filtering->err);
    }
    if (filtering_err) state.NatFilteringBehavior = kBehaviorInconclusive;
  } else {
    *out = {std::nullopt, base::Error::New("unknown rfc method: " + std::string(rfcMethod))};
    co_return;
  }

  const bool usable = !state.NatMappingBehavior.empty() && !state.NatFilteringBehavior.empty() &&
                      state.NatMappingBehavior != kBehaviorInconclusive &&
                      state.NatFilteringBehavior != kBehaviorInconclusive;
  if (usable) {
    out->err = {};
  } else if (!out->err) {
    out->err = filtering_err ? filtering_err : base::Error::New("inconclusive");
  }
}

MappedResult tryRFCMethodWithLocal(const std::string& addrStr, const std::string& rfcMethod,
                                   const std::optional<base::IP>& localIP, detectState& state) {
  const TestInputs in{{&net::NextLoop(), std::chrono::steady_clock::now() + model::StunWait()},
                      addrStr,
                      localIP,
                      &state};
  return net::BlockOn<MappedResult>(*in.env.loop, [&in, &rfcMethod]() {
    return [](const TestInputs* in, std::string method) -> net::Task<MappedResult> {
      MappedResult out;
      co_await tryRFCMethodOnLoop(in, method, &out);
      co_return out;
    }(&in, rfcMethod);
  });
}

base::Result<DetectResult> DetectWithLocal(const std::string& server, const std::string& localIP,
                                           const std::string& ipVersion) {
  // A lone detection's associations wait at most one STUN wait for a descriptor slot.
  const LoopEnv env{&net::NextLoop(), std::chrono::steady_clock::now() + model::StunWait()};
  return net::BlockOn<base::Result<DetectResult>>(
      *env.loop, [&] { return DetectOnLoop(env, server, localIP, ipVersion); });
}

namespace {

// The server's address text for the tests (`*text`), resolved once for the whole
// detection within one STUN wait; the resolver's error when it does not resolve.
net::Task<base::Error> ResolveServer(net::EventLoop* loop, const std::string* server,
                                     const std::string* ipVersion, std::string* text) {
  auto target = co_await resolveOnLoop(*loop, getNetworkType(*ipVersion, *server), *server,
                                       std::chrono::steady_clock::now() + model::StunWait());
  if (target.err) co_return target.err;
  *text = target.value.String();
  co_return base::Error();
}

}  // namespace

net::Task<base::Result<DetectResult>> DetectOnLoop(LoopEnv env, std::string server,
                                                   std::string localIP, std::string ipVersion) {
  using Out = base::Result<DetectResult>;
  detectState state{ipVersion, "", ""};
  TestInputs in{env, {}, parseLocalIP(localIP), &state};
  DetectResult rec;
  rec.Server = server;
  if (!localIP.empty() && !in.localIP) {
    const std::string text = "invalid local ip: " + localIP;
    rec.NATType = kInconclusive;
    rec.Errors.push_back(text);
    co_return Out{std::move(rec), base::Error::New(text)};
  }

  // Every test opens its association to the address resolved here. When it does not
  // resolve, every method fails with the resolver's error, as each of its tests would.
  const base::Error unresolved = co_await ResolveServer(env.loop, &server, &ipVersion, &in.addrStr);
  base::Error last;
  bool decided = false;
  for (const char* method : {kRFC5780, kRFC5389, kRFC3489}) {
    state.NatMappingBehavior.clear();
    state.NatFilteringBehavior.clear();
    MappedResult got;
    if (unresolved) {
      got = FailedMethod(unresolved, state);
    } else {
      co_await tryRFCMethodOnLoop(&in, method, &got);
    }
    RecordMethod(method, state, got, rec);
    if (!got.err && rec.NATType != kInconclusive) {
      decided = true;
      break;
    }
    if (got.err) {
      rec.Errors.push_back(std::string(method) + "/" + server + ": " + got.err.text());
      last = got.err;
    }
  }
  if (decided)
    last = base::Error();
  else if (!last)
    last = base::Error::New("inconclusive");
  co_return Out{std::move(rec), std::move(last)};
}

}  // namespace kestrelix::stuncheck
