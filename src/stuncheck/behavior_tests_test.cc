/*
 * Runs the four behaviour tests as blocking calls against a fake STUN server and checks what each
 * wrote, returned and left open. The fixture shortens the runtime's STUN wait, and its Run calls
 * one test with a fresh detectState and turns the result into strings. Simulated NATs give the
 * expected verdicts, while scripted handlers shape single replies: missing attributes, error
 * responses, late or unreadable datagrams, silence. Elapsed time is checked against multiples of
 * the wait, which shows how many exchanges timed out. The last tests call the address helpers
 * directly and need neither server nor fixture.
 */
#include "stuncheck/behavior_tests.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>

#include "net/event_loop.h"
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
using Clock = std::chrono::steady_clock;

// The time bounds below are multiples of this, so it must stay well above the time a few loopback
// exchanges take, or rows without a time-out would miss their limit.
constexpr auto kWait = 500ms;

using TestFn = MappedResult (*)(const std::string&, const std::optional<base::IP>&, detectState&);

// The count includes "." and ".." and the descriptor opendir itself holds, so it is too high by
// the same amount on each call. Only the comparison of two counts means anything. Where
// /proc/self/fd cannot be opened it returns 0 both times and the leak check passes without testing
// anything.
int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// The wait is set on the runtime returned by TestRuntime(), which outlives a single test, so SetUp
// shortens it and TearDown must put the normal value back.
class BehaviorTest : public ::testing::Test {
 protected:
  // The loops have to be up before Run takes its first descriptor count; otherwise their
  // descriptors would appear between the two counts and look like a leaked association.
  void SetUp() override {
    TestRuntime().stun_wait = kWait;
    net::LoopCount();  // the loops' own descriptors stay open for the whole process
  }
  void TearDown() override { TestRuntime().stun_wait = net::kStunWait; }

  // Plain strings, so that a mismatch prints readably. An empty behaviour means the test wrote
  // none, and mapped is "-" when no address was returned.
  struct Outcome {
    std::string mapping, filtering, mapped, err;
  };
  // Without with_local the test gets no local address and binds to the wildcard. The caller
  // creates the server first, so its sockets are in both descriptor counts and cancel out.
  Outcome Run(TestFn fn, const FakeStunServer& s, bool with_local = true,
              const std::string& version = "ipv4") {
    // Both behaviours start empty, which lets the callers tell "nothing written" from any verdict.
    detectState st{version, "", ""};
    const int fds = OpenFds();
    auto r = fn(s.Primary(), with_local ? base::IP::Parse("127.0.0.1") : std::nullopt, st);
    EXPECT_EQ(OpenFds(), fds) << "the association must be closed on return";
    return {std::string(st.NatMappingBehavior), std::string(st.NatFilteringBehavior),
            r.addr ? r.addr->String() : "-", r.err.text()};
  }
};

// Every outcome row, against an RFC 5780 server behind a simulated NAT.
TEST_F(BehaviorTest, OutcomeTable) {
  // One row: the test to run, the simulated NAT, whether a local address is given, and the
  // expected strings. An empty mapping or filtering asserts that the test left that field alone.
  struct Case {
    const char* name;
    TestFn fn;
    NatOptions nat;
    bool with_local;
    const char* mapping;
    const char* filtering;
    const char* mapped;  // "local" = the association's own address
  };
  using M = Mapping;
  using F = Filtering;
  // The expectations follow what each test can observe, not the NAT's true type. RFC 5389 has a
  // single exchange, so an endpoint-independent NAT still reads as address and port dependent. RFC
  // 3489 takes its mapping verdict from which replies arrive, so the "3489, EIF" row expects
  // endpoint-independent although its NAT maps per address and port. With a wildcard bind the
  // mapped address cannot be matched to a local one, so "no NAT" is not reported.
  const Case cases[] = {
      {"5780 mapping, no NAT", mappingTests5780WithLocal, {M::kNone}, true, kNoNAT, "", "local"},
      {"5780 mapping, no NAT but wildcard bind",
       mappingTests5780WithLocal,
       {M::kNone},
       false,
       kEndpointIndependent,
       "",
       "local"},
      {"5780 mapping, EIM",
       mappingTests5780WithLocal,
       {M::kEndpointIndependent},
       true,
       kEndpointIndependent,
       "",
       "203.0.113.5:40000"},
      {"5780 mapping, ADM",
       mappingTests5780WithLocal,
       {M::kAddressDependent},
       true,
       kAddressDependent,
       "",
       "203.0.113.5:40000"},
      {"5780 mapping, APDM",
       mappingTests5780WithLocal,
       {M::kAddressPortDependent},
       true,
       kAddressPortDependent,
       "",
       "203.0.113.5:40000"},
      {"5780 filtering, EIF",
       filteringTests5780WithLocal,
       {M::kAddressPortDependent, F::kEndpointIndependent},
       true,
       "",
       kEndpointIndependent,
       "203.0.113.5:40000"},
      {"5780 filtering, ADF",
       filteringTests5780WithLocal,
       {M::kEndpointIndependent, F::kAddressDependent},
       true,
       "",
       kAddressDependent,
       "203.0.113.5:40000"},
      {"5780 filtering, APDF",
       filteringTests5780WithLocal,
       {M::kEndpointIndependent, F::kAddressPortDependent},
       true,
       "",
       kAddressPortDependent,
       "203.0.113.5:40000"},
      {"5389, no NAT",
       mappingTestsRFC5389WithLocal,
       {M::kNone},
       true,
       kNoNAT,
       kEndpointIndependent,
       "local"},
      {"5389, no NAT but wildcard bind",
       mappingTestsRFC5389WithLocal,
       {M::kNone},
       false,
       kAddressPortDependent,
       kAddressPortDependent,
       "local"},
      {"5389, NAT",
       mappingTestsRFC5389WithLocal,
       {M::kEndpointIndependent},
       true,
       kAddressPortDependent,
       kAddressPortDependent,
       "203.0.113.5:40000"},
      {"3489, no NAT",
       mappingTestsRFC3489WithLocal,
       {M::kNone, F::kAddressPortDependent},
       true,
       kNoNAT,
       kEndpointIndependent,
       "local"},
      {"3489, EIF",
       mappingTestsRFC3489WithLocal,
       {M::kAddressPortDependent},
       true,
       kEndpointIndependent,
       kEndpointIndependent,
       "203.0.113.5:40000"},
      {"3489, ADF",
       mappingTestsRFC3489WithLocal,
       {M::kEndpointIndependent, F::kAddressDependent},
       true,
       kEndpointIndependent,
       kAddressDependent,
       "203.0.113.5:40000"},
      {"3489, APDF",
       mappingTestsRFC3489WithLocal,
       {M::kEndpointIndependent, F::kAddressPortDependent},
       true,
       kAddressPortDependent,
       kAddressPortDependent,
       "203.0.113.5:40000"},
      {"3489, MAPPED-ADDRESS only",
       mappingTestsRFC3489WithLocal,
       {M::kEndpointIndependent, F::kEndpointIndependent, true, false},
       true,
       kEndpointIndependent,
       kEndpointIndependent,
       "203.0.113.5:40000"},
  };
  for (const auto& c : cases) {
    // A new server for each row keeps the log and the NAT's state from carrying over; Log()[0]
    // below is this row's first request.
    FakeStunServer s;
    s.SetHandler(NatHandler(&s, c.nat));
    const auto got = Run(c.fn, s, c.with_local);
    EXPECT_EQ(got.err, "") << c.name;
    EXPECT_EQ(got.mapping, c.mapping) << c.name;
    EXPECT_EQ(got.filtering, c.filtering) << c.name;
    if (std::string(c.mapped) == "local") {
      // Guards the index on the next line. A failed ASSERT leaves the whole test, so later rows do
      // not run.
      ASSERT_FALSE(s.Log().empty());
      // The local port is not known in advance, so the expected address is the source the server
      // recorded for the first request.
      EXPECT_EQ(got.mapped, s.Log()[0].from.String()) << c.name;
    } else {
      EXPECT_EQ(got.mapped, c.mapped) << c.name;
    }
  }
}

// Failures: the error returned, the mapped address kept or not, nothing written.
TEST_F(BehaviorTest, FailuresWriteNothing) {
  struct Case {
    const char* name;
    TestFn fn;
    NatOptions nat;
    const char* mapped;
    const char* err;
  };
  // The false switches off OTHER-ADDRESS in the replies, which the RFC 5780 tests need in order to
  // find the server's other endpoints.
  const NatOptions no_other{Mapping::kEndpointIndependent, Filtering::kEndpointIndependent, false};
  // Here OTHER-ADDRESS stays on and XOR-MAPPED-ADDRESS is off. The RFC 5780 tests report this with
  // the same "no OTHER-ADDRESS" error, and RFC 5389 does not fall back to MAPPED-ADDRESS, whereas
  // RFC 3489 does (last row of OutcomeTable).
  const NatOptions mapped_only{Mapping::kEndpointIndependent, Filtering::kEndpointIndependent, true,
                               false};
  const Case cases[] = {
      {"5780 mapping without OTHER-ADDRESS", mappingTests5780WithLocal, no_other, "-",
       "no OTHER-ADDRESS in message"},
      {"5780 filtering without OTHER-ADDRESS", filteringTests5780WithLocal, no_other, "-",
       "no OTHER-ADDRESS in message"},
      {"5780 mapping with MAPPED-ADDRESS only", mappingTests5780WithLocal, mapped_only, "-",
       "no OTHER-ADDRESS in message"},
      {"5389 with MAPPED-ADDRESS only", mappingTestsRFC5389WithLocal, mapped_only, "-",
       "no mapped address"},
  };
  for (const auto& c : cases) {
    FakeStunServer s;
    s.SetHandler(NatHandler(&s, c.nat));
    const auto got = Run(c.fn, s);
    EXPECT_EQ(got.err, c.err) << c.name;
    EXPECT_EQ(got.mapped, c.mapped) << c.name;
    // The joined string is empty only if both behaviours are, so one check covers the two.
    EXPECT_EQ(got.mapping + got.filtering, "") << c.name;
  }

  // A server that never answers: every test fails with the time-out after one wait.
  for (TestFn fn : {mappingTests5780WithLocal, filteringTests5780WithLocal,
                    mappingTestsRFC5389WithLocal, mappingTestsRFC3489WithLocal}) {
    // No handler is set, so requests get no reply.
    FakeStunServer silent;
    const auto start = Clock::now();
    const auto got = Run(fn, silent);
    EXPECT_EQ(got.err, "timed out waiting for response");
    EXPECT_EQ(got.mapping + got.filtering, "");
    // The limit is 1000 ms: one wait of 500 ms fits, but a second would reach it. The test must
    // therefore stop after its first time-out.
    EXPECT_LT(Clock::now() - start, 2 * kWait);
  }

  // The server cannot be opened: the resolver's error, nothing sent.
  detectState st{"ipv4", "", ""};
  // An IPv6 literal under "ipv4" fails at address resolution, so no server is needed here.
  auto r = mappingTestsRFC3489WithLocal("[2001:db8::1]:3478", std::nullopt, st);
  EXPECT_EQ(r.err.text(), "address 2001:db8::1: no suitable address found");
}

// Address attributes that do not resolve for the test's network (udp4).
TEST_F(BehaviorTest, AddressesOfTheWrongFamily) {
  // Used by the second half below, where the mapped address itself is of the wrong family.
  const auto v6 = *base::IP::Parse("2001:db8::9");
  // OTHER-ADDRESS holds an IPv6 address.
  auto v6_other = [](const FakeStunServer* s) {
    return [s](const FakeRequest& r) {
      (void)s;
      // A reply names the endpoint it is sent from, its bytes and its delay. The mapped address is
      // a valid IPv4 one here, so only OTHER-ADDRESS can fail to resolve.
      return std::vector<FakeReply>{
          {0,
           testing::SuccessResponse(
               r, {XorAddressAttribute(kAttrXorMappedAddress, base::IP::V4(203, 0, 113, 5), 40000,
                                       r.msg.transaction_id),
                   AddressAttribute(kAttrOtherAddress, *base::IP::Parse("2001:db8::9"), 3479)}),
           0ms,
           {}}};
    };
  };
  for (TestFn fn : {mappingTests5780WithLocal, filteringTests5780WithLocal}) {
    FakeStunServer s;
    s.SetHandler(v6_other(&s));
    const auto got = Run(fn, s);
    EXPECT_EQ(got.err, "address 2001:db8::9: no suitable address found");
    EXPECT_EQ(got.mapped, "203.0.113.5:40000");
    EXPECT_EQ(got.mapping + got.filtering, "");
  }

  // XOR-MAPPED-ADDRESS holds an IPv6 address: the RFC 5780 tests go on without a mapped
  // address; RFC 5389 and RFC 3489 fail with the resolver's error.
  struct Case {
    TestFn fn;
    const char* mapping;
    const char* filtering;
    const char* err;
  };
  // The server reports the same mapped address to all requests, so the mapping test still finds
  // equal answers and concludes endpoint-independent, even though that address cannot be returned.
  const Case cases[] = {
      {mappingTests5780WithLocal, kEndpointIndependent, "", ""},
      {filteringTests5780WithLocal, "", kEndpointIndependent, ""},
      {mappingTestsRFC5389WithLocal, "", "", "address 2001:db8::9: no suitable address found"},
      {mappingTestsRFC3489WithLocal, "", "", "address 2001:db8::9: no suitable address found"},
  };
  for (const auto& c : cases) {
    FakeStunServer s;
    // Replies come from the endpoint that AnswerEndpoint picks for the request, so the filtering
    // tests' CHANGE-REQUESTs are answered and filtering reads as endpoint-independent.
    s.SetHandler([&s, v6](const FakeRequest& r) {
      const auto other = s.Endpoint(3);
      return std::vector<FakeReply>{
          {testing::AnswerEndpoint(r),
           testing::SuccessResponse(
               r, {XorAddressAttribute(kAttrXorMappedAddress, v6, 40000, r.msg.transaction_id),
                   AddressAttribute(kAttrOtherAddress, other.ip, other.port)}),
           0ms,
           {}}};
    });
    const auto got = Run(c.fn, s);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.mapped, "-");
    EXPECT_EQ(got.mapping, c.mapping);
    EXPECT_EQ(got.filtering, c.filtering);
  }
}

// Scripted servers for the exchange-level edge cases of the tests.
TEST_F(BehaviorTest, ScriptedAnswers) {
  // Echoes the request's transaction ID, without which the client could not match the reply.
  // OTHER-ADDRESS is always included; `port` sets the mapped port, and with_xor=false leaves the
  // mapped address out.
  auto reply = [](const FakeStunServer& s, const FakeRequest& r, int port, std::uint16_t type,
                  bool with_xor = true) {
    const auto other = s.Endpoint(3);
    std::vector<EncodedAttribute> attrs;
    if (with_xor) {
      attrs.push_back(XorAddressAttribute(kAttrXorMappedAddress, base::IP::V4(203, 0, 113, 5), port,
                                          r.msg.transaction_id));
    }
    attrs.push_back(AddressAttribute(kAttrOtherAddress, other.ip, other.port));
    return Encode(type, r.msg.transaction_id, attrs);
  };
  // Eight bytes are fewer than the 20-byte STUN header, so this cannot parse as a message.
  const std::vector<std::uint8_t> garbage(8, 0);

  struct Case {
    const char* name;
    TestFn fn;
    // The script also gets the server, because it needs the endpoint addresses and the number of
    // requests so far.
    std::function<std::vector<FakeReply>(const FakeStunServer&, const FakeRequest&)> script;
    const char* mapping;
    const char* filtering;
    const char* err;
    // Exclusive upper limit for the run: kWait allows no time-out, 2 * kWait allows one, 3 * kWait
    // allows two.
    std::chrono::milliseconds max_time;
  };
  const Case cases[] = {
      {"5780 mapping: Test II without XOR-MAPPED-ADDRESS still runs Test III",
       mappingTests5780WithLocal,
       [&](const FakeStunServer& s, const FakeRequest& r) {
         const int n = s.requests();
         return std::vector<FakeReply>{{0, reply(s, r, 40000, kBindingSuccess, n != 2), 0ms, {}}};
       },
       kAddressPortDependent, "", "", kWait},
      {"5780 filtering: Binding Error Response to CHANGE-REQUEST counts as an answer",
       filteringTests5780WithLocal,
       [&](const FakeStunServer& s, const FakeRequest& r) {
         // Only the CHANGE-REQUEST gets an error response. Its arrival proves that the NAT let it
         // through, so Test II settles the verdict and no wait runs out.
         return std::vector<FakeReply>{
             {0, reply(s, r, 40000, r.change_flags ? kBindingError : kBindingSuccess), 0ms, {}}};
       },
       "", kEndpointIndependent, "", kWait},
      {"3489: Binding Error Response to CHANGE-REQUEST counts as an answer",
       mappingTestsRFC3489WithLocal,
       [&](const FakeStunServer& s, const FakeRequest& r) {
         return std::vector<FakeReply>{
             {0, reply(s, r, 40000, r.change_flags ? kBindingError : kBindingSuccess), 0ms, {}}};
       },
       kEndpointIndependent, kEndpointIndependent, "", kWait},
      {"5780 filtering: Test II's late reply does not answer Test III", filteringTests5780WithLocal,
       [&](const FakeStunServer& s, const FakeRequest& r) {
         // This is Test II. Its reply leaves after 560 ms, when Test II has given up at 500 ms and
         // Test III is waiting until about 1000 ms. It carries Test II's transaction ID, so Test
         // III must ignore it; accepting it would turn the verdict into address dependent.
         if (r.change_flags == (kChangeIP | kChangePort)) {
           return std::vector<FakeReply>{{3, reply(s, r, 1, kBindingSuccess), kWait + 60ms, {}}};
         }
         // Test III gets nothing of its own, so the late reply is the only datagram that could end
         // its wait.
         if (r.change_flags) return std::vector<FakeReply>{};
         return std::vector<FakeReply>{{0, reply(s, r, 40000, kBindingSuccess), 0ms, {}}};
       },
       "", kAddressPortDependent, "", 3 * kWait},
      {"5780 filtering: garbage answers neither Test II nor Test III", filteringTests5780WithLocal,
       [&](const FakeStunServer& s, const FakeRequest& r) {
         // Both waits must run out in spite of the datagrams, about 1000 ms in total, which is
         // under the 1500 ms limit.
         if (r.change_flags) return std::vector<FakeReply>{{0, garbage, 0ms, {}}};
         return std::vector<FakeReply>{{0, reply(s, r, 40000, kBindingSuccess), 0ms, {}}};
       },
       "", kAddressPortDependent, "", 3 * kWait},
      {"3489: garbage answers neither Test II nor Test III", mappingTestsRFC3489WithLocal,
       [&](const FakeStunServer& s, const FakeRequest& r) {
         // RFC 3489 derives both behaviours from Tests II and III, so here the unanswered tests
         // set mapping as well as filtering.
         if (r.change_flags) return std::vector<FakeReply>{{0, garbage, 0ms, {}}};
         return std::vector<FakeReply>{{0, reply(s, r, 40000, kBindingSuccess), 0ms, {}}};
       },
       kAddressPortDependent, kAddressPortDependent, "", 3 * kWait},
      {"5780 mapping: time-out in Test II is the test's error", mappingTests5780WithLocal,
       [&](const FakeStunServer& s, const FakeRequest& r) {
         if (r.endpoint != 0) return std::vector<FakeReply>{};
         return std::vector<FakeReply>{{0, reply(s, r, 40000, kBindingSuccess), 0ms, {}}};
       },
       "", "", "timed out waiting for response", 2 * kWait},
  };
  for (const auto& c : cases) {
    FakeStunServer s;
    // The handler holds references to the row and the server; both live until Run has returned.
    s.SetHandler([&](const FakeRequest& r) { return c.script(s, r); });
    const auto start = Clock::now();
    const auto got = Run(c.fn, s);
    EXPECT_LT(Clock::now() - start, c.max_time) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
    EXPECT_EQ(got.mapping, c.mapping) << c.name;
    EXPECT_EQ(got.filtering, c.filtering) << c.name;
    EXPECT_EQ(got.mapped, "203.0.113.5:40000") << c.name;
  }
}

// An OTHER-ADDRESS that the tests must not send to counts as missing: both RFC 5780
// tests fail with "no OTHER-ADDRESS in message" after Test I, and nothing else is sent.
TEST(OtherAddressTest, UsableOnlyWhenItCannotSteerTheHost) {
  // `other` is the address the server advertises and `server` the address it was reached at; the
  // verdict depends on the pair.
  struct Case {
    const char* other;
    const char* server;
    bool usable;
  };
  const Case cases[] = {
      {"203.0.113.11", "203.0.113.10", true},
      {"2001:db8::11", "2001:db8::10", true},
      {"10.0.0.2", "203.0.113.10", true},  // a private server network is still a network
      {"0.0.0.0", "203.0.113.10", false},
      {"::", "2001:db8::10", false},
      {"224.0.0.1", "203.0.113.10", false},
      {"239.255.255.250", "203.0.113.10", false},
      {"ff02::1", "2001:db8::10", false},
      {"127.0.0.1", "203.0.113.10", false},
      {"127.0.0.2", "127.0.0.1", true},  // a server on loopback may name loopback
      {"::1", "2001:db8::10", false},
      {"::ffff:127.0.0.1", "203.0.113.10", false},
      {"169.254.169.254", "203.0.113.10", false},
      {"169.254.0.2", "169.254.0.1", true},
      {"fe80::2", "2001:db8::10", false},
      {"fe80::2", "fe80::1", true},
      {"169.254.169.254", "127.0.0.1", false},  // loopback is not link-local
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUsableOtherAddress(*base::IP::Parse(c.other), *base::IP::Parse(c.server)), c.usable)
        << c.other << " from " << c.server;
  }
}

TEST_F(BehaviorTest, UnusableOtherAddressCountsAsMissing) {
  // One unspecified, one multicast and one link-local address. The server is reached over
  // loopback, so the link-local one is refused as in the last row of the table above.
  for (const char* other : {"0.0.0.0", "224.0.0.1", "169.254.169.254"}) {
    for (TestFn fn : {mappingTests5780WithLocal, filteringTests5780WithLocal}) {
      FakeStunServer s;
      const auto ip = *base::IP::Parse(other);
      s.SetHandler([&](const FakeRequest& r) {
        return std::vector<FakeReply>{
            {0,
             testing::SuccessResponse(
                 r, {XorAddressAttribute(kAttrXorMappedAddress, base::IP::V4(203, 0, 113, 5), 40000,
                                         r.msg.transaction_id),
                     AddressAttribute(kAttrOtherAddress, ip, s.Endpoint(0).port)}),
             0ms,
             {}}};
      });
      const auto got = Run(fn, s);
      EXPECT_EQ(got.err, "no OTHER-ADDRESS in message") << other;
      // The reply held a valid mapped address, yet it is dropped, just as when OTHER-ADDRESS is
      // absent.
      EXPECT_EQ(got.mapped, "-") << other;
      EXPECT_EQ(got.mapping + got.filtering, "") << other;
      EXPECT_EQ(s.requests(), 1) << other << ": only Test I is sent";
    }
  }
}

// The two inputs differ in address and port, so the result shows which one was used.
TEST(ResolveMappedAddrTest, XorFirstThenMapped) {
  const AddressValue x{base::IP::V4(198, 51, 100, 1), 1};
  const AddressValue m{base::IP::V4(198, 51, 100, 2), 2};
  EXPECT_EQ(resolveMappedAddr("udp4", x, m).value.String(), "198.51.100.1:1");
  EXPECT_EQ(resolveMappedAddr("udp4", std::nullopt, m).value.String(), "198.51.100.2:2");
  EXPECT_EQ(resolveMappedAddr("udp4", std::nullopt, std::nullopt).err.text(), "no mapped address");
  EXPECT_EQ(resolveMappedAddr("udp6", x, m).err.text(),
            "address 198.51.100.1: no suitable address found");
}

// Equality for these addresses is SameIPAndPort and not equal text: a zone changes the string but
// not the endpoint, while the IPv4-mapped form of an address also prints the same as the plain
// one.
TEST(CompareTest, ByIPAndPortIgnoresMappingAndZone) {
  const UDPAddr a{base::IP::V4(198, 51, 100, 1), 5, ""};
  const UDPAddr mapped{*base::IP::Parse("::ffff:198.51.100.1"), 5, ""};
  EXPECT_TRUE(SameIPAndPort(a, mapped));
  EXPECT_EQ(a.String(), mapped.String());
  EXPECT_FALSE(SameIPAndPort(a, UDPAddr{a.ip, 6, ""}));
  // The same address and port with and without a zone: they compare equal, although the strings
  // differ.
  const UDPAddr z1{*base::IP::Parse("fe80::1"), 5, "eth0"}, z2{z1.ip, 5, ""};
  EXPECT_TRUE(SameIPAndPort(z1, z2));
  EXPECT_EQ(z1.String(), "[fe80::1%eth0]:5");
  EXPECT_NE(z1.String(), z2.String());
}

}  // namespace
}  // namespace kestrelix::stuncheck
