#include "stuncheck/stuncheck.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "net/fd_budget.h"
#include "support/fake_stun_server.h"
#include "support/stun_blocking.h"

namespace kestrelix::stuncheck {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRequest;
using testing::FakeStunServer;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 300ms;

base::IP IP(const char* text) { return *base::IP::Parse(text); }

// A success response naming `port` as the mapped port, so tests can tell replies apart;
// with the request's transaction ID unless `id` is given.
std::vector<std::uint8_t> Tagged(const FakeRequest& r, int port,
                                 std::optional<TransactionID> id = std::nullopt) {
  const TransactionID& tid = id ? *id : r.msg.transaction_id;
  return Encode(kBindingSuccess, tid,
                {XorAddressAttribute(kAttrXorMappedAddress, r.from.ip, port, tid)});
}

int TagOf(const Message& m) {
  auto p = parse(m);
  return p.xorAddr ? p.xorAddr->port : -1;
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { TestRuntime().stun_wait = kWait; }
  void TearDown() override {
    TestRuntime().stun_wait = net::kStunWait;
    TestRuntime().stun_rto = net::kStunRto;
  }

  ConnPtr Open(const FakeStunServer& s, const char* local = "127.0.0.1") {
    auto c = connectWithLocal("ipv4", s.Primary(), IP(local));
    EXPECT_FALSE(c.err) << c.err.text();
    return std::move(c.value);
  }
};

TEST(NetworkTypeTest, Table) {
  struct Case {
    const char* version;
    const char* addr;
    const char* want;
  };
  const Case cases[] = {
      {"ipv4", "[2001:db8::1]:3478", "udp4"},
      {"ipv6", "198.51.100.1:3478", "udp6"},
      {"both", "[::ffff:198.51.100.1]:3478", "udp4"},
      {"both", "[2001:db8::1]:3478", "udp6"},
      {"both", "stun.example.net:3478", "udp4"},
      {"both", "[fe80::1%eth0]:3478", "udp4"},
      {"both", "2001:db8::1", "udp4"},
      {"IPv6", "[2001:db8::1]:3478", "udp4"},
      {"", "[2001:db8::1]:3478", "udp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getNetworkType(c.version, c.addr), c.want) << c.version << " " << c.addr;
  }
}

TEST(ResolveTest, LiteralsNamesAndFamilies) {
  struct Case {
    const char* network;
    const char* text;
    const char* want;  // address text, or the error text
  };
  const Case cases[] = {
      {"udp4", "198.51.100.1:3478", "198.51.100.1:3478"},
      {"udp4", "[::ffff:198.51.100.1]:3478", "198.51.100.1:3478"},
      {"udp6", "[2001:db8::1]:3478", "[2001:db8::1]:3478"},
      {"udp6", "[fe80::1%lo]:3478", "[fe80::1%lo]:3478"},
      {"udp4", "localhost:99", "127.0.0.1:99"},  // from /etc/hosts; no DNS query
      {"udp4", "[2001:db8::1]:3478", "address 2001:db8::1: no suitable address found"},
      {"udp6", "198.51.100.1:3478", "address 198.51.100.1: no suitable address found"},
      {"udp6", "[::ffff:198.51.100.1]:1", "address ::ffff:198.51.100.1: no suitable address found"},
      {"udp4", "198.51.100.1", "address 198.51.100.1: missing port in address"},
      {"udp4", "2001:db8::1:3478", "address 2001:db8::1:3478: too many colons in address"},
      {"udp4", "198.51.100.1:70000", "address 198.51.100.1:70000: invalid port"},
  };
  for (const auto& c : cases) {
    auto r = resolveUDPAddr(c.network, c.text);
    EXPECT_EQ(r.err ? r.err.text() : r.value.String(), c.want) << c.network << " " << c.text;
  }
}

TEST_F(ExchangeTest, OpeningAndLocalAddress) {
  auto v4 = connectWithLocal("ipv4", "127.0.0.1:3478", std::nullopt);
  ASSERT_FALSE(v4.err);
  EXPECT_EQ(v4.value->LocalAddr.String().rfind("0.0.0.0:", 0), 0u);
  EXPECT_NE(v4.value->LocalAddr.port, 0);
  EXPECT_FALSE(v4.value->OtherAddr);
  EXPECT_FALSE(CloseOnLoop(*v4.value));

  auto v6 = connectWithLocal("ipv6", "[::1]:3478", std::nullopt);
  ASSERT_FALSE(v6.err) << v6.err.text();
  EXPECT_EQ(v6.value->LocalAddr.String().rfind("[::]:", 0), 0u);

  auto bound = connectWithLocal("ipv4", "127.0.0.1:3478", IP("127.0.0.2"));
  ASSERT_FALSE(bound.err);
  EXPECT_EQ(bound.value->LocalAddr.ip.String(), "127.0.0.2");

  auto wrong_family = connectWithLocal("ipv4", "[2001:db8::1]:3478", std::nullopt);
  EXPECT_FALSE(wrong_family.value);
  EXPECT_EQ(wrong_family.err.text(), "address 2001:db8::1: no suitable address found");

  auto not_local = connectWithLocal("ipv4", "127.0.0.1:3478", IP("203.0.113.77"));
  EXPECT_FALSE(not_local.value);
  EXPECT_EQ(not_local.err.text(),
            "listen udp4 203.0.113.77:0: bind: Cannot assign requested address");
}

// What answers an exchange: a response (success or error) with the request's
// transaction ID, from any source. Everything else that arrives first is dropped and the
// real answer, sent after it, still counts.
TEST_F(ExchangeTest, OnlyAResponseWithTheRequestsIDAnswers) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(const FakeRequest&)> first;  // sent before
  };
  const TransactionID zero{};
  auto other_id = [](const FakeRequest& r) {
    TransactionID id = r.msg.transaction_id;
    id[11] ^= 1;
    return id;
  };
  const std::vector<std::uint8_t> cookie(20, 0);
  const Case cases[] = {
      {"zero transaction ID", [&](const FakeRequest& r) { return Tagged(r, 1, zero); }},
      {"another transaction ID", [&](const FakeRequest& r) { return Tagged(r, 1, other_id(r)); }},
      {"19 bytes", [](const FakeRequest&) { return std::vector<std::uint8_t>(19, 0); }},
      {"empty datagram", [](const FakeRequest&) { return std::vector<std::uint8_t>{}; }},
      {"wrong cookie", [&](const FakeRequest&) { return cookie; }},
      {"right ID, attributes that do not fill the declared length",
       [](const FakeRequest& r) {
         auto b = Encode(kBindingSuccess, r.msg.transaction_id, {{0x8022, {1, 2, 3, 4}}});
         b[3] = 5;
         return b;
       }},
      {"right ID, declared length beyond 1024 bytes",
       [](const FakeRequest& r) {
         return Encode(kBindingSuccess, r.msg.transaction_id,
                       {{0x8022, std::vector<std::uint8_t>(1100, 'x')}});
       }},
      {"right ID, but a request (our own, reflected)",
       [](const FakeRequest& r) { return r.msg.raw; }},
  };
  for (const auto& c : cases) {
    FakeStunServer s;
    s.SetHandler([&](const FakeRequest& r) {
      return std::vector<FakeReply>{{0, c.first(r), 0ms, {}}, {0, Tagged(r, 7), 50ms, {}}};
    });
    auto conn = Open(s);
    Message req = NewBindingRequest();
    auto r = RoundTrip(*conn, req, conn->RemoteAddr);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.text();
    EXPECT_EQ(TagOf(r.value), 7) << c.name;
    EXPECT_EQ(r.value.transaction_id, req.transaction_id) << c.name;
  }

  // A Binding Error Response with the right ID from another address and port answers.
  FakeStunServer s;
  s.SetHandler([&](const FakeRequest& r) {
    auto bytes =
        Encode(kBindingError, r.msg.transaction_id,
               {XorAddressAttribute(kAttrXorMappedAddress, r.from.ip, 7, r.msg.transaction_id)});
    return std::vector<FakeReply>{{3, bytes, 0ms, std::nullopt}};
  });
  auto c = Open(s);
  Message req = NewBindingRequest();
  auto r = RoundTrip(*c, req, c->RemoteAddr);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.type, kBindingError);
  EXPECT_EQ(TagOf(r.value), 7);
}

// A reply that comes after its exchange timed out answers nothing: the next exchange on
// the association waits for its own.
TEST_F(ExchangeTest, LateReplyIsDropped) {
  FakeStunServer s;
  s.SetHandler([&](const FakeRequest& r) {
    const bool first = s.requests() == 1;
    return std::vector<FakeReply>{{0, Tagged(r, first ? 1 : 2), first ? kWait + 150ms : 0ms, {}}};
  });
  auto c = Open(s);
  Message req = NewBindingRequest();
  auto r1 = RoundTrip(*c, req, c->RemoteAddr);
  EXPECT_TRUE(r1.err.Is(errTimedOut()));
  EXPECT_EQ(r1.err.text(), "timed out waiting for response");
  std::this_thread::sleep_for(250ms);  // the late reply is now waiting in the socket
  auto r2 = RoundTrip(*c, req, c->RemoteAddr);
  ASSERT_FALSE(r2.err);
  EXPECT_EQ(TagOf(r2.value), 2);
}

// A sender that never stops spraying datagrams that do not answer cannot stretch the
// wait: the exchange times out at its original deadline, and later exchanges still work.
TEST_F(ExchangeTest, SprayDoesNotRestartTheWait) {
  FakeStunServer s;
  s.SetHandler([&](const FakeRequest& r) {
    std::vector<FakeReply> out;
    const TransactionID zero{};
    for (auto at = 0ms; at < 2 * kWait; at += 10ms) {
      out.push_back({1, Tagged(r, 1, zero), at, {}});
      out.push_back({2, std::vector<std::uint8_t>(12, 0), at, {}});
    }
    if (s.requests() > 1) out.push_back({0, Tagged(r, 2), 0ms, {}});
    return out;
  });
  auto c = Open(s);
  Message req = NewBindingRequest();
  const auto start = Clock::now();
  auto r = RoundTrip(*c, req, c->RemoteAddr);
  const auto took = Clock::now() - start;
  EXPECT_TRUE(r.err.Is(errTimedOut())) << r.err.text();
  EXPECT_GE(took, kWait);
  EXPECT_LT(took, kWait + 150ms);
  auto r2 = RoundTrip(*c, req, c->RemoteAddr);
  ASSERT_FALSE(r2.err) << r2.err.text();
  EXPECT_EQ(TagOf(r2.value), 2);
}

// Retransmission inside the wait, at a tenth of the product's timing (wait 300 ms, RTO 50
// ms: sends at 0, 50 and 150 ms, as 0, 0.5 and 1.5 s in 3 s). Every send is the same
// datagram to the same place; the first matching answer ends the exchange and the sends.
TEST_F(ExchangeTest, RetransmitsWhileNoAnswerCame) {
  struct Case {
    const char* name;
    std::chrono::milliseconds rto;
    int answer_from;  // the request (1 = the first) the server answers; 0: none
    bool answered;
    int sends;  // datagrams the server received, all told
  };
  const Case cases[] = {
      {"answered at once: no retransmission", 50ms, 1, true, 1},
      {"first request lost: the retransmission is answered", 50ms, 2, true, 2},
      {"two lost: the third send is answered", 50ms, 3, true, 3},
      {"silent server: the bounded number of sends, then the time-out", 50ms, 0, false, 3},
      {"RTO 100 ms: the third send would fall on the deadline", 100ms, 0, false, 2},
      {"retransmission off", 0ms, 0, false, 1},
      {"RTO not below the wait: sent once", kWait, 0, false, 1},
  };
  for (const auto& c : cases) {
    TestRuntime().stun_rto = c.rto;
    FakeStunServer s;
    s.SetHandler([&](const FakeRequest& r) {
      if (c.answer_from == 0 || s.requests() < c.answer_from) return std::vector<FakeReply>{};
      return std::vector<FakeReply>{{0, Tagged(r, 7), 0ms, {}}};
    });
    auto conn = Open(s);
    Message req = NewBindingRequest(kChangePort);
    const auto start = Clock::now();
    auto r = RoundTrip(*conn, req, conn->RemoteAddr);
    const auto took = Clock::now() - start;
    std::this_thread::sleep_for(kWait);  // anything sent after the answer arrives by now
    EXPECT_EQ(!r.err, c.answered) << c.name << ": " << r.err.text();
    if (c.answered) {
      EXPECT_EQ(TagOf(r.value), 7) << c.name;
      EXPECT_LT(took, kWait) << c.name;
    } else {
      EXPECT_TRUE(r.err.Is(errTimedOut())) << c.name;
      EXPECT_GE(took, kWait) << c.name << ": retransmission does not stretch the wait";
      EXPECT_LT(took, kWait + 150ms) << c.name;
    }
    const auto log = s.Log();
    EXPECT_EQ(static_cast<int>(log.size()), c.sends) << c.name;
    for (const auto& got : log) {
      EXPECT_EQ(got.msg.transaction_id, req.transaction_id) << c.name;
      EXPECT_EQ(got.msg.raw, req.raw) << c.name << ": the same bytes";
      EXPECT_EQ(got.endpoint, 0) << c.name << ": the same destination";
      EXPECT_EQ(got.from.port, conn->LocalAddr.port) << c.name << ": the same socket";
    }
  }
}

// A later exchange on the association starts its own schedule with its own ID: the answer
// to an earlier exchange's retransmission answers nothing.
TEST_F(ExchangeTest, RetransmissionsOfAnEarlierExchangeAnswerNothing) {
  TestRuntime().stun_rto = 50ms;
  FakeStunServer s;
  s.SetHandler([&](const FakeRequest& r) {
    // The first exchange's requests are answered late, while the second exchange waits.
    const bool first_exchange = s.Log().front().msg.transaction_id == r.msg.transaction_id;
    return std::vector<FakeReply>{
        {0, Tagged(r, first_exchange ? 1 : 2), first_exchange ? kWait + 50ms : 150ms, {}}};
  });
  auto c = Open(s);
  Message req = NewBindingRequest();
  auto r1 = RoundTrip(*c, req, c->RemoteAddr);
  EXPECT_TRUE(r1.err.Is(errTimedOut())) << r1.err.text();
  auto r2 = RoundTrip(*c, req, c->RemoteAddr);
  ASSERT_FALSE(r2.err) << r2.err.text();
  EXPECT_EQ(TagOf(r2.value), 2);
  EXPECT_EQ(r2.value.transaction_id, req.transaction_id);
}

TEST(MatchAnswerTest, ResponseWithTheSameID) {
  TransactionID id{};
  id[0] = 9;
  const auto ok = Encode(kBindingSuccess, id, {});
  EXPECT_TRUE(MatchAnswer(ok, id));
  EXPECT_TRUE(MatchAnswer(Encode(kBindingError, id, {}), id));
  TransactionID other = id;
  other[11] = 1;
  EXPECT_FALSE(MatchAnswer(ok, other));
  EXPECT_FALSE(MatchAnswer(Encode(kBindingRequest, id, {}), id));
  EXPECT_FALSE(MatchAnswer(Encode(0x0011, id, {}), id)) << "an indication";
  EXPECT_FALSE(MatchAnswer(std::vector<std::uint8_t>(ok.begin(), ok.end() - 1), id));
}

TEST_F(ExchangeTest, OversizedReplyIsCutTo1024Bytes) {
  FakeStunServer s;
  s.SetHandler([&](const FakeRequest& r) {
    auto bytes = Tagged(r, 5);
    bytes.resize(1500, 0xee);  // trailing bytes beyond the declared length
    return std::vector<FakeReply>{{0, bytes, 0ms, {}}};
  });
  auto c = Open(s);
  Message req = NewBindingRequest();
  auto r = RoundTrip(*c, req, c->RemoteAddr);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.raw.size(), kMaxDatagram);
  EXPECT_EQ(TagOf(r.value), 5);
}

TEST_F(ExchangeTest, SendFailureReturnsAtOnce) {
  TestRuntime().stun_wait = 2s;
  auto c = connectWithLocal("ipv4", "127.0.0.1:3478", std::nullopt);
  ASSERT_FALSE(c.err);
  Message req = NewBindingRequest();
  const auto start = Clock::now();
  // Broadcast without SO_BROADCAST is refused by the kernel.
  auto r = RoundTrip(*c.value, req, UDPAddr{IP("255.255.255.255"), 3478, ""});
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(r.err.Is(errTimedOut()));
  EXPECT_NE(r.err.text().find("sendto: Permission denied"), std::string::npos) << r.err.text();

  // An IPv6 destination on an IPv4 association.
  r = RoundTrip(*c.value, req, UDPAddr{IP("2001:db8::1"), 3478, ""});
  EXPECT_NE(r.err.text().find("sendto: Address family not supported"), std::string::npos)
      << r.err.text();

  EXPECT_FALSE(CloseOnLoop(*c.value));
  r = RoundTrip(*c.value, req, c.value->RemoteAddr);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(CloseOnLoop(*c.value)) << "second close reports the closed socket";
}

TEST_F(ExchangeTest, IPv6Exchange) {
  FakeStunServer s("::1", "::1");
  s.SetHandler([&](const FakeRequest& r) {
    return std::vector<FakeReply>{{0, Tagged(r, 9), 0ms, {}}};
  });
  auto c = connectWithLocal("ipv6", s.Primary(), IP("::1"));
  ASSERT_FALSE(c.err) << c.err.text();
  EXPECT_EQ(c.value->network(), "udp6");
  Message req = NewBindingRequest();
  auto r = RoundTrip(*c.value, req, c.value->RemoteAddr);
  ASSERT_FALSE(r.err) << r.err.text();
  const auto p = parse(r.value);
  ASSERT_TRUE(p.xorAddr);
  EXPECT_EQ(p.xorAddr->String(), "[::1]:9");
}

// With every descriptor slot taken, opening an association waits for one: it proceeds
// when a slot frees inside its bound, and fails saying no descriptor was free (never a
// time-out of the server, never the system's descriptor error) when none does.
TEST_F(ExchangeTest, OpeningWaitsForADescriptorSlot) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> release_after;  // none: no slot frees
  };
  const Case cases[] = {{"a slot frees in time", 60ms}, {"no slot frees", std::nullopt}};
  FakeStunServer s;
  s.SetHandler([&](const FakeRequest& r) {
    return std::vector<FakeReply>{{0, Tagged(r, 5), 0ms, {}}};
  });
  for (const auto& c : cases) {
    // Bounded by the budget's capacity: each pass takes one free slot.
    std::vector<net::FdSlot> all;
    while (auto slot = net::ProcessFdBudget().TryAcquire({net::FdKind::kStun, 0}))
      all.push_back(std::move(slot));
    std::thread releaser([&] {
      if (!c.release_after) return;
      std::this_thread::sleep_for(*c.release_after);
      all.pop_back();
    });
    const auto start = Clock::now();
    auto conn = connectWithLocal("ipv4", s.Primary(), IP("127.0.0.1"));
    const auto took = Clock::now() - start;
    releaser.join();
    if (c.release_after) {
      ASSERT_FALSE(conn.err) << c.name << ": " << conn.err.text();
      EXPECT_GE(took, *c.release_after - 5ms) << c.name;
      Message req = NewBindingRequest();
      auto r = RoundTrip(*conn.value, req, conn.value->RemoteAddr);
      ASSERT_FALSE(r.err) << c.name;
      EXPECT_EQ(TagOf(r.value), 5) << c.name;
    } else {
      EXPECT_TRUE(conn.err.Is(errNoDescriptor())) << c.name << ": " << conn.err.text();
      EXPECT_GE(took, kWait) << c.name;
    }
    all.clear();
    conn.value.reset();
    EXPECT_EQ(net::ProcessFdBudget().in_use(), 0u) << c.name;
  }
}

// With the process's descriptor table full of descriptors opened outside the budget (the
// budget has slots, socket(2) says EMFILE), an opening retries until its bound: it
// proceeds when a descriptor closes in time and fails saying no descriptor was free, never
// the system's error, when none does. Runs in the child of the test below; 7 when all
// went well.
int OpeningRetriesWhileTheTableIsFull() {
  TestRuntime().stun_wait = kWait;
  FakeStunServer s;
  s.SetHandler([&](const FakeRequest& r) {
    return std::vector<FakeReply>{{0, Tagged(r, 5), 0ms, {}}};
  });
  net::LoopCount();                                     // the loops' descriptors
  if (net::ProcessFdBudget().capacity() < 8) return 2;  // sized before the limit drops
  const int highest = dup(0);
  if (highest < 0) return 2;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = static_cast<rlim_t>(highest) + 8;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
  // Started before the table fills: the sanitizers' own checks need a descriptor now and
  // then.
  std::atomic<bool> go{false};
  std::vector<int> filler{highest};
  std::thread closer([&] {
    while (!go) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(60ms);
    close(filler.back());
  });
  // Bounded by the lowered limit: at most 8 more descriptors open.
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);

  go = true;  // one descriptor closes in 60 ms
  auto start = Clock::now();
  auto conn = connectWithLocal("ipv4", s.Primary(), IP("127.0.0.1"));
  auto took = Clock::now() - start;
  closer.join();
  if (conn.err || took < 55ms) return 3;
  Message req = NewBindingRequest();
  auto r = RoundTrip(*conn.value, req, conn.value->RemoteAddr);
  if (r.err || TagOf(r.value) != 5) return 4;

  // The association still holds the freed descriptor: none closes now.
  start = Clock::now();
  auto none = connectWithLocal("ipv4", s.Primary(), IP("127.0.0.1"));
  took = Clock::now() - start;
  if (!none.err.Is(errNoDescriptor()) || took < kWait) return 5;
  return 7;
}

TEST(ExchangeDeathTest, OpeningRetriesWhileTheTableIsFull) {
#ifdef __SANITIZE_ADDRESS__
  // UndefinedBehaviorSanitizer's type checks open a pipe, which a full table refuses; the
  // thread-sanitizer build runs this test.
  GTEST_SKIP() << "needs free descriptors for the sanitizer's own checks";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(OpeningRetriesWhileTheTableIsFull()), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace kestrelix::stuncheck
