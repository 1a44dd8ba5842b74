/*
 * Checks how a finished STUN vote becomes the NAT fields of an interface record, from the pure
 * mapping up to the whole coroutine. The first two tests fill vote records by hand and pass them
 * to natTypeName and applyNATVote, so they need no sockets or event loop. The last one runs
 * Executor::detectNAT against a fake server on loopback, which takes the same applyNATVote path
 * with a real vote's outcome. That test changes the process environment and the log sink, and puts
 * both back before it checks results.
 */
#include "core/nat_step.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "base/log.h"
#include "core/executor.h"
#include "model/model.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "support/block_on.h"
#include "support/fake_stun_server.h"
#include "support/own_runtime.h"

namespace kestrelix::core {
namespace {

namespace sc = stuncheck;

TEST(NatStepTest, TypeNameTable) {
  struct Case {
    const char* type;
    const char* mapping;
    const char* filtering;
    const char* name;
    std::int64_t number;
  };
  // The first two rows show that no NAT with endpoint-independent filtering wins before NATType is
  // read, even over a full cone or an empty type. With address-dependent filtering that shortcut
  // fails, and the combination text equals no known type, so the result is 5. The "full cone" row
  // pins exact, case-sensitive matching.
  const Case cases[] = {
      {sc::kFullCone, sc::kNoNAT, sc::kEndpointIndependent, "OpenInternet", 0},
      {"", sc::kNoNAT, sc::kEndpointIndependent, "OpenInternet", 0},
      {sc::kFullCone, sc::kEndpointIndependent, sc::kEndpointIndependent, "FullCone", 1},
      {sc::kRestrictedCone, "", "", "RestrictedCone", 2},
      {sc::kPortRestrictedCone, "", "", "PortRestrictedCone", 3},
      {sc::kSymmetric, "", "", "Symmetric", 4},
      {sc::kInconclusive, "", "", "Inconclusive", 5},
      {"endpoint independent (no NAT)[NatMappingBehavior] address dependent"
       "[NatFilteringBehavior]\n",
       sc::kNoNAT, sc::kAddressDependent, "Inconclusive", 5},
      {"", "", "", "Inconclusive", 5},
      {"full cone", "", "", "Inconclusive", 5},
  };
  for (const auto& c : cases) {
    sc::DetectResult r;
    r.NATType = c.type;
    r.MappingBehavior = c.mapping;
    r.FilteringBehavior = c.filtering;
    const auto t = natTypeName(r);
    EXPECT_EQ(t.name, c.name) << c.type;
    EXPECT_EQ(t.number, c.number) << c.type;
  }
}

TEST(NatStepTest, WrittenFields) {
  sc::DetectResult won;
  won.NATType = sc::kPortRestrictedCone;
  won.ExternalIP = "203.0.113.5";
  won.ExternalPort = 40000;
  won.Errors = {"RFC5780/a:1: x"};
  // Positional: servers, usable, agreeing, rfc5780. Four different numbers make a swapped pair
  // show up in the checks below.
  won.Vote = {29, 6, 5, 4};

  NetworkDetectResult rec;
  applyNATVote(rec, won, {}, "IPv4", true);
  EXPECT_EQ(rec.IPv4NATType, "PortRestrictedCone");
  EXPECT_EQ(rec.IPv4NATTypeNum, 3);
  EXPECT_EQ(rec.IPv4ExternalIP, "203.0.113.5");
  EXPECT_EQ(rec.IPv4ExternalPort, 40000);
  EXPECT_EQ(rec.IPv4Confidence, 100);
  EXPECT_EQ(rec.Errors, std::vector<std::string>{"RFC5780/a:1: x"});
  EXPECT_EQ(rec.IPv6NATType, "");
  ASSERT_TRUE(rec.IPv4Vote);
  EXPECT_EQ(rec.IPv4Vote->servers, 29);
  EXPECT_EQ(rec.IPv4Vote->usable, 6);
  EXPECT_EQ(rec.IPv4Vote->agreeing, 5);
  EXPECT_EQ(rec.IPv4Vote->rfc5780, 4);
  EXPECT_FALSE(rec.IPv6Vote) << "no IPv6 vote ran yet";

  // A failed IPv6 vote: name and number written, nothing else; its lines follow IPv4's.
  sc::DetectResult failed;
  failed.NATType = sc::kInconclusive;
  failed.Errors = {"b:1: timed out waiting for response"};
  failed.Vote = {16, 0, 0, 0};
  // The same record is passed again on purpose: Errors must grow from one line to three, with the
  // prefixed error text ahead of the record's own lines.
  applyNATVote(rec, failed, base::Error::New("inconclusive: no valid results"), "IPv6", false);
  EXPECT_EQ(rec.IPv6NATType, "Inconclusive");
  EXPECT_EQ(rec.IPv6NATTypeNum, 5);
  EXPECT_EQ(rec.IPv6ExternalIP, "");
  EXPECT_EQ(rec.IPv6Confidence, 0);
  ASSERT_TRUE(rec.IPv6Vote) << "a failed vote ran: its counts are written";
  EXPECT_EQ(rec.IPv6Vote->servers, 16);
  EXPECT_EQ(rec.IPv6Vote->usable, 0);
  EXPECT_EQ(rec.Errors, (std::vector<std::string>{
                            "RFC5780/a:1: x", "IPv6 NAT检测失败: inconclusive: no valid results",
                            "b:1: timed out waiting for response"}));

  // A won combination text: reported as Inconclusive, yet with confidence 100; a winner
  // without external address leaves the earlier values alone.
  sc::DetectResult combo;
  combo.NATType = "address dependent[NatMappingBehavior] address dependent[NatFilteringBehavior]\n";
  NetworkDetectResult rec2;
  // Preset to values other than the defaults, so that writing an empty address or port 0 over them
  // would be noticed.
  rec2.IPv4ExternalIP = "kept";
  rec2.IPv4ExternalPort = 1;
  applyNATVote(rec2, combo, {}, "IPv4", true);
  EXPECT_EQ(rec2.IPv4NATType, "Inconclusive");
  EXPECT_EQ(rec2.IPv4NATTypeNum, 5);
  EXPECT_EQ(rec2.IPv4Confidence, 100);
  EXPECT_EQ(rec2.IPv4ExternalIP, "kept");
  EXPECT_EQ(rec2.IPv4ExternalPort, 1);
}

// The step end to end: one log line, the vote against a fake server, the fields.
TEST(NatStepTest, DetectNATAgainstFakeServer) {
  using namespace std::chrono_literals;
  testing::FakeStunServer s;
  s.SetHandler(testing::NatHandler(&s, {testing::Mapping::kNone}));
  // Must be set before detectNAT starts the vote; the servers count of 1 below shows that only the
  // fake server was asked.
  setenv(model::kServersIPv4Env, s.Primary().c_str(), 1);
  std::vector<std::string> lines;
  base::log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });

  testing::OwnRuntime own;
  Executor ex(own.rt(), true, false, false, utils::PluginInfo{"kestrelix", "1.0.9"});
  NetworkDetectResult rec;
  rec.Name = "lo";  // the link that owns the local address: the associations are bound to it
  net::EventLoop& loop = own.loop();
  // The coroutine writes through a plain pointer to rec, so rec has to outlive it; blocking here
  // also ensures the fields are complete before they are read.
  testing::BlockOn<void>(
      loop, [&] { return ex.detectNAT(loop, &rec, "127.0.0.1", "IPv4", "ipv4", true); });

  // The sink holds a reference to lines, so it is removed before that vector goes out of scope.
  base::log::SetSinkForTest(nullptr);
  unsetenv(model::kServersIPv4Env);
  EXPECT_EQ(rec.IPv4NATType, "OpenInternet");
  EXPECT_EQ(rec.IPv4NATTypeNum, 0);
  EXPECT_EQ(rec.IPv4ExternalIP, "127.0.0.1");
  EXPECT_NE(rec.IPv4ExternalPort, 0);
  EXPECT_EQ(rec.IPv4Confidence, 100);
  ASSERT_TRUE(rec.IPv4Vote);
  EXPECT_EQ(rec.IPv4Vote->servers, 1);
  EXPECT_EQ(rec.IPv4Vote->agreeing, 1);
  EXPECT_EQ(rec.IPv4Vote->rfc5780, 1);
  EXPECT_TRUE(rec.Errors.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"开始IPv4 NAT类型检测\" 接口名称=lo IP=127.0.0.1"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace kestrelix::core
