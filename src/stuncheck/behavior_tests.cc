#include "stuncheck/behavior_tests.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "model/model.h"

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
// owned by the test from here on (connectWithLocal on the loop).
net::Task<base::Result<Association>> OpenAssociation(LoopEnv env, std::string addrStr,
                                                     std::optional<base::IP> localIP,
                                                     std::string ipVersion) {
  const std::string network = getNetworkType(ipVersion, addrStr);
  auto remote = co_await resolveOnLoop(*env.loop, network, addrStr,
                                       std::chrono::steady_clock::now() + model::StunWait());
  if (remote.err) co_return base::Result<Association>{{}, remote.err};
  auto opened = co_await connectOnLoop(*env.loop, network, remote.value, localIP,
                                       std::max(env.bound, std::chrono::steady_clock::now()));
  if (opened.err) co_return base::Result<Association>{{}, opened.err};
  co_return base::Result<Association>{Association(std::move(opened.value)), {}};
}

// The process's loop a blocking caller's test runs on, and the bound of its slot waits.
LoopEnv BlockingEnv() {
  return {&net::NextLoop(), std::chrono::steady_clock::now() + model::StunWait()};
}

// The first exchange of the RFC 5780 tests: Test I, the mapped address, OTHER-ADDRESS
// stored as the association's alternate address.
struct FirstExchange {
  MappedResult result;
  bool ok = false;
  ParseResult reply;
};

net::Task<FirstExchange> RunTestI5780(stunServerConn* conn) {
  FirstExchange out;
  Message req = NewBindingRequest();
  auto reply = co_await conn->Exchange(req, conn->RemoteAddr);
  if (reply.err) {
    out.result.err = reply.err;
    co_return out;
  }
  out.reply = parse(reply.value);
  // An OTHER-ADDRESS the tests must not send to counts as missing.
  if (!out.reply.xorAddr || !out.reply.otherAddr ||
      !IsUsableOtherAddress(out.reply.otherAddr->ip, conn->RemoteAddr.ip)) {
    out.result.err = errNoOtherAddress();
    co_return out;
  }
  // A mapped address that does not resolve for this network leaves the test going on.
  if (auto mapped = resolveUDPAddr(conn->network(), out.reply.xorAddr->String()); !mapped.err) {
    out.result.addr = mapped.value;
  }
  auto other = resolveUDPAddr(conn->network(), out.reply.otherAddr->String());
  if (other.err) {
    out.result.err = other.err;
    co_return out;
  }
  conn->OtherAddr = other.value;
  out.ok = true;
  co_return out;
}

std::optional<std::string> XorText(const ParseResult& p) {
  if (!p.xorAddr) return std::nullopt;
  return p.xorAddr->String();
}

}  // namespace

net::Task<MappedResult> mappingTests5780OnLoop(LoopEnv env, std::string addrStr, std::optional<base::IP> localIP, detectState* state_ptr) {
  detectState& state = *state_ptr;
  auto opened = co_await OpenAssociation(env, addrStr, localIP, state.IPVersion);
  if (opened.err) co_return MappedResult{std::nullopt, opened.err};
  const Association& conn = opened.value;

  auto first = co_await RunTestI5780(conn.get());
  if (!first.ok) co_return first.result;
  const auto mapped = first.result.addr;
  const std::string test1 = first.reply.xorAddr->String();
  if (test1 == conn->LocalAddr.String()) {
    state.NatMappingBehavior = kNoNAT;
    co_return MappedResult{mapped, {}};
  }

  // Test II: the alternate IP at the primary port.
  Message req = NewBindingRequest();
  UDPAddr alt_ip = *conn->OtherAddr;
  alt_ip.port = conn->RemoteAddr.port;
  auto r2 = co_await conn->Exchange(req, alt_ip);
  if (r2.err) co_return MappedResult{mapped, r2.err};
  const auto test2 = XorText(parse(r2.value));
  if (test2 && *test2 == test1) {
    state.NatMappingBehavior = kEndpointIndependent;
    co_return MappedResult{mapped, {}};
  }

  // Test III: the alternate IP and port.
  auto r3 = co_await conn->Exchange(req, *conn->OtherAddr);
  if (r3.err) co_return MappedResult{mapped, r3.err};
  const auto test3 = XorText(parse(r3.value));
  state.NatMappingBehavior =
      (test2 && test3 && *test2 == *test3) ? kAddressDependent : kAddressPortDependent;
  co_return MappedResult{mapped, {}};
}

net::Task<MappedResult> filteringTests5780OnLoop(LoopEnv env, std::string addrStr, std::optional<base::IP> localIP, detectState* state_ptr) {
  detectState& state = *state_ptr;
  auto opened = co_await OpenAssociation(env, addrStr, localIP, state.IPVersion);
  if (opened.err) co_return MappedResult{std::nullopt, opened.err};
  const Association& conn = opened.value;

  auto first = co_await RunTestI5780(conn.get());
  if (!first.ok) co_return first.result;
  const auto mapped = first.result.addr;

  // Test II: answer from the alternate IP and port.
  Message change_both = NewBindingRequest(kChangeIP | kChangePort);
  auto r2 = co_await conn->Exchange(change_both, conn->RemoteAddr);
  if (!r2.err) {
    state.NatFilteringBehavior = kEndpointIndependent;
    co_return MappedResult{mapped, {}};
  }
  if (!r2.err.Is(errTimedOut())) co_return MappedResult{mapped, r2.err};

  // Test III: answer from the alternate port only.
  Message change_port = NewBindingRequest(kChangePort);
  auto r3 = co_await conn->Exchange(change_port, conn->RemoteAddr);
  if (!r3.err) {
    state.NatFilteringBehavior = kAddressDependent;
  } else if (r3.err.Is(errTimedOut())) {
    state.NatFilteringBehavior = kAddressPortDependent;
  } else {
    co_return MappedResult{mapped, r3.err};
  }
  co_return MappedResult{mapped, {}};
}

net::Task<MappedResult> mappingTestsRFC5389OnLoop(LoopEnv env, std::string addrStr, std::optional<base::IP> localIP, detectState* state_ptr) {
  detectState& state = *state_ptr;
  auto opened = co_await OpenAssociation(env, addrStr, localIP, state.IPVersion);
  if (opened.err) co_return MappedResult{std::nullopt, opened.err};
  const Association& conn = opened.value;

  Message req = NewBindingRequest();
  auto r = co_await conn->Exchange(req, conn->RemoteAddr);
  if (r.err) co_return MappedResult{std::nullopt, r.err};
  const auto reply = parse(r.value);
  if (!reply.xorAddr) co_return MappedResult{std::nullopt, base::Error::New("no mapped address")};
  auto mapped = resolveUDPAddr(conn->network(), reply.xorAddr->String());
  if (mapped.err) co_return MappedResult{std::nullopt, mapped.err};
  if (reply.xorAddr->String() == conn->LocalAddr.String()) {
    state.NatMappingBehavior = kNoNAT;
    state.NatFilteringBehavior = kEndpointIndependent;
  } else {
    state.NatMappingBehavior = kAddressPortDependent;
    state.NatFilteringBehavior = kAddressPortDependent;
  }
  co_return MappedResult{mapped.value, {}};
}

net::Task<MappedResult> mappingTestsRFC3489OnLoop(LoopEnv env, std::string addrStr, std::optional<base::IP> localIP, detectState* state_ptr) {
  detectState& state = *state_ptr;
  auto opened = co_await OpenAssociation(env, addrStr, localIP, state.IPVersion);
  if (opened.err) co_return MappedResult{std::nullopt, opened.err};
  const Association& conn = opened.value;

  Message req = NewBindingRequest();
  auto r1 = co_await conn->Exchange(req, conn->RemoteAddr);
  if (r1.err) co_return MappedResult{std::nullopt, r1.err};
  const auto reply = parse(r1.value);
  auto mapped = resolveMappedAddr(conn->network(), reply.xorAddr, reply.mappedAddr);
  if (mapped.err) co_return MappedResult{std::nullopt, mapped.err};

  if (SameIPAndPort(conn->LocalAddr, mapped.value)) {
    state.NatMappingBehavior = kNoNAT;
    state.NatFilteringBehavior = kEndpointIndependent;
    co_return MappedResult{mapped.value, {}};
  }
  Message change_both = NewBindingRequest(kChangeIP | kChangePort);
  if (!(co_await conn->Exchange(change_both, conn->RemoteAddr)).err) {
    state.NatMappingBehavior = kEndpointIndependent;
    state.NatFilteringBehavior = kEndpointIndependent;
    co_return MappedResult{mapped.value, {}};
  }
  Message change_port = NewBindingRequest(kChangePort);
  if (!(co_await conn->Exchange(change_port, conn->RemoteAddr)).err) {
    state.NatMappingBehavior = kEndpointIndependent;
    state.NatFilteringBehavior = kAddressDependent;
  } else {
    state.NatMappingBehavior = kAddressPortDependent;
    state.NatFilteringBehavior = kAddressPortDependent;
  }
  co_return MappedResult{mapped.value, {}};
}

MappedResult mappingTests5780WithLocal(const std::string& addrStr,
                                       const std::optional<base::IP>& localIP, detectState& state) {
  const LoopEnv env = BlockingEnv();
  return net::BlockOn<MappedResult>(
      *env.loop, [&] { return mappingTests5780OnLoop(env, addrStr, localIP, &state); });
}

MappedResult filteringTests5780WithLocal(const std::string& addrStr,
                                         const std::optional<base::IP>& localIP,
                                         detectState& state) {
  const LoopEnv env = BlockingEnv();
  return net::BlockOn<MappedResult>(
      *env.loop, [&] { return filteringTests5780OnLoop(env, addrStr, localIP, &state); });
}

MappedResult mappingTestsRFC5389WithLocal(const std::string& addrStr,
                                          const std::optional<base::IP>& localIP,
                                          detectState& state) {
  const LoopEnv env = BlockingEnv();
  return net::BlockOn<MappedResult>(
      *env.loop, [&] { return mappingTestsRFC5389OnLoop(env, addrStr, localIP, &state); });
}

MappedResult mappingTestsRFC3489WithLocal(const std::string& addrStr,
                                          const std::optional<base::IP>& localIP,
                                          detectState& state) {
  const LoopEnv env = BlockingEnv();
  return net::BlockOn<MappedResult>(
      *env.loop, [&] { return mappingTestsRFC3489OnLoop(env, addrStr, localIP, &state); });
}

base::Result<UDPAddr> resolveMappedAddr(const std::string& networkType,
                                        const std::optional<AddressValue>& xorAddr,
                                        const std::optional<AddressValue>& mapped) {
  if (xorAddr) return resolveUDPAddr(networkType, xorAddr->String());
  if (mapped) return resolveUDPAddr(networkType, mapped->String());
  return {{}, base::Error::New("no mapped address")};
}

}  // namespace kestrelix::stuncheck
