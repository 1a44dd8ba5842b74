#include "stuncheck/detect.h"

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

MappedResult tryRFCMethodWithLocal(const std::string& addrStr, const std::string& rfcMethod,
                                   const std::optional<base::IP>& localIP, detectState& state) {
  MappedResult mapping;
  base::Error filtering_err;
  if (rfcMethod == kRFC3489 || rfcMethod == kRFC5389) {
    mapping = rfcMethod == kRFC3489 ? mappingTestsRFC3489WithLocal(addrStr, localIP, state)
                                    : mappingTestsRFC5389WithLocal(addrStr, localIP, state);
    if (mapping.err) {
      state.NatMappingBehavior = kBehaviorInconclusive;
      state.NatFilteringBehavior = kBehaviorInconclusive;
    }
  } else if (rfcMethod == kRFC5780) {
    mapping = mappingTests5780WithLocal(addrStr, localIP, state);
    if (mapping.err) state.NatMappingBehavior = kBehaviorInconclusive;
    filtering_err = filteringTests5780WithLocal(addrStr, localIP, state).err;
    if (filtering_err) state.NatFilteringBehavior = kBehaviorInconclusive;
  } else {
    return {std::nullopt, base::Error::New("unknown rfc method: " + rfcMethod)};
  }

  const bool usable = !state.NatMappingBehavior.empty() && !state.NatFilteringBehavior.empty() &&
                      state.NatMappingBehavior != kBehaviorInconclusive &&
                      state.NatFilteringBehavior != kBehaviorInconclusive;
  if (usable) return {mapping.addr, {}};
  if (mapping.err) return mapping;
  if (filtering_err) return {mapping.addr, filtering_err};
  return {mapping.addr, base::Error::New("inconclusive")};
}

base::Result<DetectResult> DetectWithLocal(const std::string& server, const std::string& localIP,
                                           const std::string& ipVersion) {
  detectState state{ipVersion, "", ""};
  const auto local = parseLocalIP(localIP);
  DetectResult rec;
  rec.Server = server;
  if (!localIP.empty() && !local) {
    const std::string text = "invalid local ip: " + localIP;
    rec.NATType = kInconclusive;
    rec.Errors.push_back(text);
    return {std::move(rec), base::Error::New(text)};
  }

  // The server is resolved once for the whole detection, within one STUN wait; every
  // test then opens its association to that address. When it does not resolve, every
  // method fails with the resolver's error, as each of its tests would.
  const auto target = resolveUDPAddr(getNetworkType(ipVersion, server), server);
  base::Error last;
  for (const char* method : {kRFC5780, kRFC5389, kRFC3489}) {
    state.NatMappingBehavior.clear();
    state.NatFilteringBehavior.clear();
    const auto got = target.err
                         ? FailedMethod(target.err, state)
                         : tryRFCMethodWithLocal(target.value.String(), method, local, state);
    RecordMethod(method, state, got, rec);
    if (!got.err && rec.NATType != kInconclusive) return {std::move(rec), {}};
    if (got.err) {
      rec.Errors.push_back(std::string(method) + "/" + server + ": " + got.err.text());
      last = got.err;
    }
  }
  if (!last) last = base::Error::New("inconclusive");
  return {std::move(rec), last};
}

}  // namespace kestrelix::stuncheck
