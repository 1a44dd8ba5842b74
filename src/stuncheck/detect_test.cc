/*
 * Checks NAT detection from its pure parts up to whole runs. The table tests call CheckType and
 * parseLocalIP directly; the DetectTest cases run blocking detections, mostly against a
 * FakeStunServer whose handler plays a NAT, and compare the record, the error texts and the number
 * of requests the server saw. The STUN wait in TestRuntime and the host resolver are shared beyond
 * a single test, so whatever changes them must put them back.
 */
#include "stuncheck/detect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "stuncheck/checktype.h"
#include "stuncheck/host_resolver.h"
#include "support/fake_stun_server.h"
#include "support/stun_blocking.h"

namespace kestrelix::stuncheck {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeStunServer;
using testing::Filtering;
using testing::Mapping;
using testing::NatHandler;
using testing::NatOptions;

// An unanswered STUN test lasts this long, so a silent server costs several waits per detection,
// while real replies must arrive within it.
constexpr auto kWait = 200ms;
using Clock = std::chrono::steady_clock;

TEST(CheckTypeTest, DecisionTable) {
  const std::string combo_nonat_ad =
      "endpoint independent (no NAT)[NatMappingBehavior] address dependent[NatFilteringBehavior]\n";
  struct Case {
    const char* m;
    const char* f;
    std::string want;
  };
  // An inconclusive or empty side wins over its partner. kNoNAT counts as endpoint independent
  // only beside endpoint independent filtering; with the stricter kinds it gives the combination
  // text. The last row differs from kEndpointIndependent only in its capitals and shows that the
  // comparison is case-sensitive.
  const Case cases[] = {
      {"", "", kInconclusive},
      {"", kEndpointIndependent, kInconclusive},
      {kEndpointIndependent, "", kInconclusive},
      {kBehaviorInconclusive, kEndpointIndependent, kInconclusive},
      {kEndpointIndependent, kBehaviorInconclusive, kInconclusive},
      {kNoNAT, kEndpointIndependent, kFullCone},
      {kEndpointIndependent, kEndpointIndependent, kFullCone},
      {kEndpointIndependent, kAddressDependent, kRestrictedCone},
      {kEndpointIndependent, kAddressPortDependent, kPortRestrictedCone},
      {kAddressPortDependent, kAddressPortDependent, kSymmetric},
      {kNoNAT, kAddressDependent, combo_nonat_ad},
      {kNoNAT, kAddressPortDependent,
       "endpoint independent (no NAT)[NatMappingBehavior] address and port "
       "dependent[NatFilteringBehavior]\n"},
      {kAddressDependent, kEndpointIndependent,
       "address dependent[NatMappingBehavior] endpoint independent[NatFilteringBehavior]\n"},
      {kAddressDependent, kAddressDependent,
       "address dependent[NatMappingBehavior] address dependent[NatFilteringBehavior]\n"},
      {kAddressPortDependent, kEndpointIndependent,
       "address and port dependent[NatMappingBehavior] endpoint "
       "independent[NatFilteringBehavior]\n"},
      {"Endpoint Independent", kEndpointIndependent,
       "Endpoint Independent[NatMappingBehavior] endpoint independent[NatFilteringBehavior]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckType(detectState{"ipv4", c.m, c.f}), c.want) << c.m << " / " << c.f;
  }
}

TEST(ParseLocalIPTest, Table) {
  struct Case {
    const char* text;
    const char* want;  // "" = none
  };
  // The cut is at the first '%': in "fe80::1%eth0" it stands at index 7, so seven characters
  // remain. In "%eth0" the index is 0, nothing is cut and the whole text fails to parse.
  const Case cases[] = {
      {"", ""},
      {"198.51.100.4", "198.51.100.4"},
      {"2001:db8::4", "2001:db8::4"},
      {"fe80::1%eth0", "fe80::1"},
      {"10.0.0.1%ppp0%x", "10.0.0.1"},
      {"%eth0", ""},
      {"10.0.0", ""},
      {"host.example", ""},
  };
  for (const auto& c : cases) {
    const auto ip = parseLocalIP(c.text);
    EXPECT_EQ(ip ? ip->String() : "", c.want) << c.text;
  }
}

class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override { TestRuntime().stun_wait = kWait; }
  // Without this reset, later tests in the process would run with the short wait.
  void TearDown() override { TestRuntime().stun_wait = net::kStunWait; }
};

TEST_F(DetectTest, FirstUsableMethodDecides) {
  struct Case {
    const char* name;
    NatOptions nat;
    std::string type, method, mapping, filtering;
    int errors;
    int requests;
  };
  // The request counts show which tests ran. In the first case the mapping test takes 2 requests
  // and the filtering test 3; with no NAT the mapping test needs only 1, giving 4. Without
  // OTHER-ADDRESS both RFC5780 tests stop after 1 request each and RFC5389 adds 1, giving 3.
  const Case cases[] = {
      {"RFC5780 gives Restricted Cone",
       {Mapping::kEndpointIndependent, Filtering::kAddressDependent},
       kRestrictedCone,
       kRFC5780,
       kEndpointIndependent,
       kAddressDependent,
       0,
       5},
      {"RFC5780 gives a combination text, which ends the loop",
       {Mapping::kNone, Filtering::kAddressDependent},
       "endpoint independent (no NAT)[NatMappingBehavior] address "
       "dependent[NatFilteringBehavior]\n",
       kRFC5780,
       kNoNAT,
       kAddressDependent,
       0,
       4},
      {"no OTHER-ADDRESS: RFC5389 decides",
       {Mapping::kEndpointIndependent, Filtering::kEndpointIndependent, false},
       kSymmetric,
       kRFC5389,
       kAddressPortDependent,
       kAddressPortDependent,
       1,
       3},
  };
  for (const auto& c : cases) {
    FakeStunServer s;
    s.SetHandler(NatHandler(&s, c.nat));
    // The local address has to be given: no NAT is recognised by the mapped address being equal to
    // it.
    auto r = DetectWithLocal(s.Primary(), "127.0.0.1", "ipv4");
    EXPECT_FALSE(r.err) << c.name << ": " << r.err.text();
    EXPECT_EQ(r.value.NATType, c.type) << c.name;
    EXPECT_EQ(r.value.RFCMethod, c.method) << c.name;
    EXPECT_EQ(r.value.MappingBehavior, c.mapping) << c.name;
    EXPECT_EQ(r.value.FilteringBehavior, c.filtering) << c.name;
    EXPECT_EQ(r.value.Server, s.Primary());
    ASSERT_EQ(r.value.Errors.size(), static_cast<std::size_t>(c.errors)) << c.name;
    // Mapping and filtering both fail here, yet a method adds one text, in which the mapping error
    // takes precedence.
    if (c.errors == 1) {
      EXPECT_EQ(r.value.Errors[0], "RFC5780/" + s.Primary() + ": no OTHER-ADDRESS in message");
    }
    EXPECT_EQ(s.requests(), c.requests) << c.name;
    EXPECT_FALSE(r.value.ExternalIP.empty());
  }
}

TEST_F(DetectTest, AllMethodsTimeOut) {
  // No handler is set, so nothing is answered and all three methods time out.
  FakeStunServer s;
  auto r = DetectWithLocal(s.Primary(), "", "ipv4");
  EXPECT_TRUE(r.err.Is(errTimedOut()));
  EXPECT_EQ(r.value.NATType, kInconclusive);
  // The record names the last method tried, and the returned error is that method's.
  EXPECT_EQ(r.value.RFCMethod, kRFC3489);
  EXPECT_EQ(r.value.MappingBehavior, kBehaviorInconclusive);
  EXPECT_EQ(r.value.FilteringBehavior, kBehaviorInconclusive);
  EXPECT_EQ(r.value.ExternalIP, "");
  EXPECT_EQ(r.value.ExternalPort, 0);
  const std::string tail = s.Primary() + ": timed out waiting for response";
  EXPECT_EQ(r.value.Errors,
            (std::vector<std::string>{"RFC5780/" + tail, "RFC5389/" + tail, "RFC3489/" + tail}));
}

TEST_F(DetectTest, ExternalAddressCarriesOver) {
  // The RFC 5780 mapping test succeeds; every later association hears only garbage,
  // which answers nothing.
  FakeStunServer s;
  auto nat = NatHandler(&s, {Mapping::kEndpointIndependent});
  // The mapping test needs two answers. Later requests get 3 zero bytes, shorter than the 20-byte
  // STUN header, so they cannot pass for a response and the remaining tests run into their wait.
  s.SetHandler([&](const FakeRequest& r) {
    if (s.requests() <= 2) return nat(r);
    return std::vector<FakeReply>{{0, std::vector<std::uint8_t>(3, 0), 0ms, {}}};
  });
  auto r = DetectWithLocal(s.Primary(), "127.0.0.1", "ipv4");
  EXPECT_TRUE(r.err.Is(errTimedOut()));
  EXPECT_EQ(r.value.NATType, kInconclusive);
  // RFC5389 and RFC3489 find no address, and RunDetection replaces the external address only when
  // a method has one, so the one from RFC5780 stays.
  EXPECT_EQ(r.value.ExternalIP, "203.0.113.5");
  EXPECT_EQ(r.value.ExternalPort, 40000);
  ASSERT_EQ(r.value.Errors.size(), 3u);
  EXPECT_EQ(r.value.Errors[0], "RFC5780/" + s.Primary() + ": timed out waiting for response");
}

// A server name is resolved once per detection, through the resolver seam, and the
// lookup gets at most one STUN wait whatever the resolver does.
TEST_F(DetectTest, ServerNameResolvedOnceWithinOneWait) {
  struct Calls {
    std::atomic<int> n{0};
    std::atomic<bool> before_deadline{true};
  };
  // The lambda holds its own reference, so the counters live as long as a copy of the resolver
  // does; they are atomic because a lookup may run on another thread.
  auto calls = std::make_shared<Calls>();
  FakeStunServer s;
  s.SetHandler(NatHandler(&s, {Mapping::kEndpointIndependent, Filtering::kAddressDependent}));
  const int port = s.Endpoint(0).port;
  // Installed for the whole process until the reset below. The checks in between are EXPECTs,
  // which carry on after a failure, so the reset is still reached.
  SetHostResolver(
      [calls](
          std::string_view host, AddressFamily family,
          std::chrono::steady_clock::time_point deadline) -> base::Result<std::vector<base::IP>> {
        ++calls->n;
        if (host == "good.example" && family == AddressFamily::kIPv4) {
          return {{base::IP::V4(127, 0, 0, 1)}, {}};
        }
        // A resolver that hangs answers at the deadline at the latest.
        std::this_thread::sleep_until(deadline);
        return {{}, base::Error::New("lookup " + std::string(host) + ": timed out")};
      });

  auto good = DetectWithLocal("good.example:" + std::to_string(port), "127.0.0.1", "ipv4");
  EXPECT_FALSE(good.err) << good.err.text();
  EXPECT_EQ(good.value.NATType, kRestrictedCone);
  EXPECT_EQ(good.value.Server, "good.example:" + std::to_string(port));
  EXPECT_EQ(calls->n, 1);

  // Silent server behind a name: every method runs, the name is still looked up once.
  FakeStunServer silent;
  calls->n = 0;
  auto quiet =
      DetectWithLocal("good.example:" + std::to_string(silent.Endpoint(0).port), "", "ipv4");
  EXPECT_TRUE(quiet.err.Is(errTimedOut()));
  EXPECT_EQ(calls->n, 1);

  calls->n = 0;
  const auto start = Clock::now();
  auto hung = DetectWithLocal("hung.example:3478", "", "ipv4");
  const auto took = Clock::now() - start;
  SetHostResolver(nullptr);
  EXPECT_EQ(calls->n, 1);
  // The bound is 350 ms, while a lookup for each method would take at least 3 x 200 = 600 ms.
  EXPECT_LT(took, kWait + 150ms) << "one wait, not one per test";
  EXPECT_EQ(hung.err.text(), "lookup hung.example: timed out");
  EXPECT_EQ(hung.value.RFCMethod, kRFC3489);
  EXPECT_EQ(hung.value.MappingBehavior, kBehaviorInconclusive);
  EXPECT_EQ(hung.value.FilteringBehavior, kBehaviorInconclusive);
  const std::string tail = "/hung.example:3478: lookup hung.example: timed out";
  // The one lookup error appears once per method, since RunDetection fails all three with it
  // without running their tests.
  EXPECT_EQ(hung.value.Errors,
            (std::vector<std::string>{std::string(kRFC5780) + tail, std::string(kRFC5389) + tail,
                                      std::string(kRFC3489) + tail}));
}

TEST(SystemResolveHostTest, SharedLookupFromTheHostsFile) {
  // Taken once, so both rounds share the same 3 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (int i = 0; i < 2; ++i) {
    auto r = SystemResolveHost("localhost", AddressFamily::kIPv4, deadline);
    ASSERT_FALSE(r.err) << r.err.text();
    ASSERT_FALSE(r.value.empty());
    EXPECT_EQ(r.value[0].String(), "127.0.0.1");
  }
}

TEST_F(DetectTest, LocalAddressText) {
  FakeStunServer s;
  s.SetHandler(NatHandler(&s, {Mapping::kNone}));
  // A zone suffix is dropped; the bare address is used (and seen as "no NAT").
  auto r = DetectWithLocal(s.Primary(), "127.0.0.1%lo", "ipv4");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value.MappingBehavior, kNoNAT);
  EXPECT_EQ(r.value.ExternalIP, "127.0.0.1");

  // In "%lo" the '%' is at index 0, so it is not cut off as a zone and the text fails to parse,
  // just like "not-an-ip".
  for (const char* bad : {"%lo", "not-an-ip"}) {
    const int before = s.requests();
    auto bad_r = DetectWithLocal(s.Primary(), bad, "ipv4");
    const std::string text = std::string("invalid local ip: ") + bad;
    EXPECT_EQ(bad_r.err.text(), text);
    EXPECT_EQ(bad_r.value.NATType, kInconclusive);
    EXPECT_EQ(bad_r.value.Server, s.Primary());
    // Empty because the detection ends before it picks a method.
    EXPECT_EQ(bad_r.value.RFCMethod, "");
    EXPECT_EQ(bad_r.value.Errors, std::vector<std::string>{text});
    // Gives a stray packet time to reach the server and be counted; without the pause the check
    // could pass too early.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.requests(), before) << "no packet for " << bad;
  }
}

TEST_F(DetectTest, MethodVerdicts) {
  detectState st{"ipv4", "", ""};
  // An unknown name is turned down before a test runs, so nothing has to listen on port 1.
  auto unknown = tryRFCMethodWithLocal("127.0.0.1:1", "RFC9999", std::nullopt, st);
  EXPECT_EQ(unknown.err.text(), "unknown rfc method: RFC9999");

  // Mapping established, filtering failed: "Inconclusive" with the filtering test's error.
  FakeStunServer s;
  auto nat = NatHandler(&s, {Mapping::kEndpointIndependent});
  s.SetHandler([&](const FakeRequest& r) {
    if (s.requests() <= 2) return nat(r);
    return std::vector<FakeReply>{};
  });
  detectState st2{"ipv4", "", ""};
  auto r = tryRFCMethodWithLocal(s.Primary(), kRFC5780, base::IP::Parse("127.0.0.1"), st2);
  EXPECT_TRUE(r.err.Is(errTimedOut()));
  EXPECT_EQ(st2.NatMappingBehavior, kEndpointIndependent);
  EXPECT_EQ(st2.NatFilteringBehavior, kBehaviorInconclusive);
  EXPECT_EQ(CheckType(st2), kInconclusive);
  // The mapping test's address is kept although the method fails, which lets a detection report an
  // external address without a verdict.
  ASSERT_TRUE(r.addr);
  EXPECT_EQ(r.addr->String(), "203.0.113.5:40000");
}

}  // namespace
}  // namespace kestrelix::stuncheck
