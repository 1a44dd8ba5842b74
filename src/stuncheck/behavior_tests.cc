#include "stuncheck/behavior_tests.h"

#include <memory>

namespace kestrelix::stuncheck {
namespace {

// Owns an open association and closes it on every way out of a test.
class Association {
 public:
  Association() = default;
  explicit Association(std::unique_ptr<stunServerConn> c) : c_(std::move(c)) {}
  Association(Association&&) = default;
  Association& operator=(Association&&) = delete;
  ~Association() {
    if (c_) (void)c_->Close();
  }
  stunServerConn* get() const { return c_.get(); }
  stunServerConn* operator->() const { return c_.get(); }

 private:
  std::unique_ptr<stunServerConn> c_;
};

// Every test's first step: the association with the server for the state's IP version,
// owned by the test from here on.
base::Result<Association> OpenAssociation(const std::string& addrStr,
                                          const std::optional<base::IP>& localIP,
                                          const detectState& state) {
  auto opened = connectWithLocal(state.IPVersion, addrStr, localIP);
  if (opened.err) return {{}, opened.err};
  return {Association(std::move(opened.value)), {}};
}

// The first exchange of the RFC 5780 tests: Test I, the mapped address, OTHER-ADDRESS
// stored as the association's alternate address.
struct FirstExchange {
  MappedResult result;
  bool ok = false;
  ParseResult reply;
};

FirstExchange RunTestI5780(stunServerConn* conn) {
  FirstExchange out;
  Message req = NewBindingRequest();
  auto reply = conn->roundTrip(req, conn->RemoteAddr);
  if (reply.err) {
    out.result.err = reply.err;
    return out;
  }
  out.reply = parse(reply.value);
  // An OTHER-ADDRESS the tests must not send to counts as missing.
  if (!out.reply.xorAddr || !out.reply.otherAddr ||
      !IsUsableOtherAddress(out.reply.otherAddr->ip, conn->RemoteAddr.ip)) {
    out.result.err = errNoOtherAddress();
    return out;
  }
  // A mapped address that does not resolve for this network leaves the test going on.
  if (auto mapped = resolveUDPAddr(conn->network(), out.reply.xorAddr->String()); !mapped.err) {
    out.result.addr = mapped.value;
  }
  auto other = resolveUDPAddr(conn->network(), out.reply.otherAddr->String());
  if (other.err) {
    out.result.err = other.err;
    return out;
  }
  conn->OtherAddr = other.value;
  out.ok = true;
  return out;
}

std::optional<std::string> XorText(const ParseResult& p) {
  if (!p.xorAddr) return std::nullopt;
  return p.xorAddr->String();
}

}  // namespace

MappedResult mappingTests5780WithLocal(const std::string& addrStr,
                                       const std::optional<base::IP>& localIP, detectState& state) {
  auto opened = OpenAssociation(addrStr, localIP, state);
  if (opened.err) return {std::nullopt, opened.err};
  const Association& conn = opened.value;

  auto first = RunTestI5780(conn.get());
  if (!first.ok) return first.result;
  const auto mapped = first.result.addr;
  const std::string test1 = first.reply.xorAddr->String();
  if (test1 == conn->LocalAddr.String()) {
    state.NatMappingBehavior = kNoNAT;
    return {mapped, {}};
  }

  // Test II: the alternate IP at the primary port.
  Message req = NewBindingRequest();
  UDPAddr alt_ip = *conn->OtherAddr;
  alt_ip.port = conn->RemoteAddr.port;
  auto r2 = conn->roundTrip(req, alt_ip);
  if (r2.err) return {mapped, r2.err};
  const auto test2 = XorText(parse(r2.value));
  if (test2 && *test2 == test1) {
    state.NatMappingBehavior = kEndpointIndependent;
    return {mapped, {}};
  }

  // Test III: the alternate IP and port.
  auto r3 = conn->roundTrip(req, *conn->OtherAddr);
  if (r3.err) return {mapped, r3.err};
  const auto test3 = XorText(parse(r3.value));
  state.NatMappingBehavior =
      (test2 && test3 && *test2 == *test3) ? kAddressDependent : kAddressPortDependent;
  return {mapped, {}};
}

MappedResult filteringTests5780WithLocal(const std::string& addrStr,
                                         const std::optional<base::IP>& localIP,
                                         detectState& state) {
  auto opened = OpenAssociation(addrStr, localIP, state);
  if (opened.err) return {std::nullopt, opened.err};
  const Association& conn = opened.value;

  auto first = RunTestI5780(conn.get());
  if (!first.ok) return first.result;
  const auto mapped = first.result.addr;

  // Test II: answer from the alternate IP and port.
  Message change_both = NewBindingRequest(kChangeIP | kChangePort);
  auto r2 = conn->roundTrip(change_both, conn->RemoteAddr);
  if (!r2.err) {
    state.NatFilteringBehavior = kEndpointIndependent;
    return {mapped, {}};
  }
  if (!r2.err.Is(errTimedOut())) return {mapped, r2.err};

  // Test III: answer from the alternate port only.
  Message change_port = NewBindingRequest(kChangePort);
  auto r3 = conn->roundTrip(change_port, conn->RemoteAddr);
  if (!r3.err) {
    state.NatFilteringBehavior = kAddressDependent;
  } else if (r3.err.Is(errTimedOut())) {
    state.NatFilteringBehavior = kAddressPortDependent;
  } else {
    return {mapped, r3.err};
  }
  return {mapped, {}};
}

MappedResult mappingTestsRFC5389WithLocal(const std::string& addrStr,
                                          const std::optional<base::IP>& localIP,
                                          detectState& state) {
  auto opened = OpenAssociation(addrStr, localIP, state);
  if (opened.err) return {std::nullopt, opened.err};
  const Association& conn = opened.value;

  Message req = NewBindingRequest();
  auto r = conn->roundTrip(req, conn->RemoteAddr);
  if (r.err) return {std::nullopt, r.err};
  const auto reply = parse(r.value);
  if (!reply.xorAddr) return {std::nullopt, base::Error::New("no mapped address")};
  auto mapped = resolveUDPAddr(conn->network(), reply.xorAddr->String());
  if (mapped.err) return {std::nullopt, mapped.err};
  if (reply.xorAddr->String() == conn->LocalAddr.String()) {
    state.NatMappingBehavior = kNoNAT;
    state.NatFilteringBehavior = kEndpointIndependent;
  } else {
    state.NatMappingBehavior = kAddressPortDependent;
    state.NatFilteringBehavior = kAddressPortDependent;
  }
  return {mapped.value, {}};
}

MappedResult mappingTestsRFC3489WithLocal(const std::string& addrStr,
                                          const std::optional<base::IP>& localIP,
                                          detectState& state) {
  auto opened = OpenAssociation(addrStr, localIP, state);
  if (opened.err) return {std::nullopt, opened.err};
  const Association& conn = opened.value;

  Message req = NewBindingRequest();
  auto r1 = conn->roundTrip(req, conn->RemoteAddr);
  if (r1.err) return {std::nullopt, r1.err};
  const auto reply = parse(r1.value);
  auto mapped = resolveMappedAddr(conn->network(), reply.xorAddr, reply.mappedAddr);
  if (mapped.err) return {std::nullopt, mapped.err};

  if (SameIPAndPort(conn->LocalAddr, mapped.value)) {
    state.NatMappingBehavior = kNoNAT;
    state.NatFilteringBehavior = kEndpointIndependent;
    return {mapped.value, {}};
  }
  Message change_both = NewBindingRequest(kChangeIP | kChangePort);
  if (!conn->roundTrip(change_both, conn->RemoteAddr).err) {
    state.NatMappingBehavior = kEndpointIndependent;
    state.NatFilteringBehavior = kEndpointIndependent;
    return {mapped.value, {}};
  }
  Message change_port = NewBindingRequest(kChangePort);
  if (!conn->roundTrip(change_port, conn->RemoteAddr).err) {
    state.NatMappingBehavior = kEndpointIndependent;
    state.NatFilteringBehavior = kAddressDependent;
  } else {
    state.NatMappingBehavior = kAddressPortDependent;
    state.NatFilteringBehavior = kAddressPortDependent;
  }
  return {mapped.value, {}};
}

base::Result<UDPAddr> resolveMappedAddr(const std::string& networkType,
                                        const std::optional<AddressValue>& xorAddr,
                                        const std::optional<AddressValue>& mapped) {
  if (xorAddr) return resolveUDPAddr(networkType, xorAddr->String());
  if (mapped) return resolveUDPAddr(networkType, mapped->String());
  return {{}, base::Error::New("no mapped address")};
}

}  // namespace kestrelix::stuncheck
