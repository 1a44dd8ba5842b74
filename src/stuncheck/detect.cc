#include "stuncheck/detect.h"

#include <chrono>
#include <memory>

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

// The methods in the order a detection tries them.
constexpr const char* kMethods[] = {kRFC5780, kRFC5389, kRFC3489};

// An external address a method found.
struct External {
  base::IP ip;
  int port = 0;
};

// The record of a detection: the last method run with its behaviours and type, the last
// external address any method found, every method's error text.
DetectResult MakeRecord(std::string server, const char* method, const detectState& state,
                        const std::optional<External>& external, std::vector<std::string> errors) {
  DetectResult rec;
  rec.Server = std::move(server);
  rec.RFCMethod = method;
  rec.MappingBehavior = state.NatMappingBehavior;
  rec.FilteringBehavior = state.NatFilteringBehavior;
  rec.NATType = CheckType(state);
  if (external) {
    rec.ExternalIP = external->ip.String();
    rec.ExternalPort = external->port;
  }
  rec.Errors = std::move(errors);
  return rec;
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

namespace {

// The server resolved for the tests' network within one STUN wait, to `in->server`; the
// resolver's error when it does not resolve. A literal needs no wait and no frame.
net::Task<base::Error> ResolveServer(TestInputs* in, const std::string* server) {
  auto target = co_await resolveOnLoop(*in->env.loop, *in->network, *server,
                                       std::chrono::steady_clock::now() + in->env.rt->stun_wait);
  if (target.err) co_return target.err;
  in->server = std::move(target.value);
  co_return base::Error();
}

// ResolveServer for a text that needs no lookup.
base::Error ResolveLiteral(TestInputs* in, const std::string& server) {
  auto target = resolveUDPAddr(*in->network, server);
  if (!target.err) in->server = std::move(target.value);
  return target.err;
}

// The record of a detection whose local address does not parse.
base::Result<DetectResult> InvalidLocalIP(const std::string& server, const std::string& localIP) {
  const std::string text = "invalid local ip: " + localIP;
  DetectResult rec;
  rec.Server = server;
  rec.NATType = kInconclusive;
  rec.Errors.push_back(text);
  return {std::move(rec), base::Error::New(text)};
}

}  // namespace

namespace {

net::Task<base::Result<DetectResult>> Ready(base::Result<DetectResult> r) { co_return r; }

// The detection proper. Tens of thousands of these frames wait at once on a host with
// many links: the inputs come in once (no copies of the caller's texts), and the record is
// built at the end from what the methods leave here.
net::Task<base::Result<DetectResult>> RunDetection(std::string server, detectState state,
                                                   TestInputs in) {
  in.state = &state;
  // Every test opens its association to the address resolved here. When it does not
  // resolve, every method fails with the resolver's error, as each of its tests would.
  base::Error unresolved;
  if (IsLiteralOrEmptyHost(server)) {
    unresolved = ResolveLiteral(&in, server);
  } else {
    unresolved = co_await ResolveServer(&in, &server);
  }
  std::vector<std::string> errors;
  std::optional<External> external;
  base::Error last;
  std::size_t run = 0;  // methods run
  bool decided = false;
  while (run < std::size(kMethods) && !decided) {
    const char* method = kMethods[run++];
    state.NatMappingBehavior = {};
    state.NatFilteringBehavior = {};
    MappedResult got;
    if (unresolved) {
      got = FailedMethod(unresolved, state);
    } else {
      co_await tryRFCMethodOnLoop(&in, method, &got);
    }
    if (got.addr) external = External{got.addr->ip, got.addr->port};
    decided = !got.err && CheckType(state) != kInconclusive;
    if (got.err) {
      errors.push_back(std::string(method) + "/" + server + ": " + got.err.text());
      last = got.err;
    }
  }
  if (decided)
    last = base::Error();
  else if (!last)
    last = base::Error::New("inconclusive");
  co_return base::Result<DetectResult>{
      MakeRecord(std::move(server), kMethods[run - 1], state, external, std::move(errors)),
      std::move(last)};
}

}  // namespace

net::Task<base::Result<DetectResult>> DetectOnLoop(LoopEnv env, std::string server,
                                                   std::string localIP, std::string ipVersion) {
  auto local = parseLocalIP(localIP);
  if (!localIP.empty() && !local) return Ready(InvalidLocalIP(server, localIP));
  const std::string* network = &networkTypeOf(ipVersion, server);
  return RunDetection(std::move(server), detectState{std::move(ipVersion), "", ""},
                      TestInputs{env, network, {}, local, nullptr});
}

}  // namespace kestrelix::stuncheck
