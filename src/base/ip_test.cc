/*
 * Checks address parsing, formatting, classification and equality, mostly through tables of text,
 * with attention to mapped IPv4 and to values on either side of a range boundary. Each case starts
 * from text, so a parser failure also shows up in the formatting and classification tests.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

namespace kestrelix::base {
namespace {

TEST(IPTest, TextForms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"::ffff:192.0.2.1", "192.0.2.1"},        // IPv4-mapped is IPv4
      {"::1.2.3.4", "::102:304"},               // not the deprecated IPv4-compatible form
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},  // lower case, longest zero run
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"fe80::0001", "fe80::1"},
      {"::", "::"},
      {"1::", "1::"},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    // Stops the test here on a parse failure, since the next line dereferences the optional.
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
  }
}

TEST(IPTest, RejectsBadText) {
  // Covers too few and too many parts, an out-of-range part, a leading zero, a zone, a bad digit
  // and trailing space.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "fe80::1%eth0", "::g",
                          "1.2.3.4 ", "abc"}) {
    EXPECT_FALSE(IP::Parse(bad)) << bad;
  }
}

// Neighbouring rows pin the mask edges: febf is the last link-local first group and fec0 lies just
// outside, as 172.31 and 172.32 do for the private range.
TEST(IPTest, Classes) {
  struct Case {
    const char* in;
    bool loopback, link_local, priv;
  } cases[] = {
      {"127.0.0.1", true, false, false},       {"::1", true, false, false},
      {"169.254.3.4", false, true, false},     {"fe80::1", false, true, false},
      {"febf::1", false, true, false},         {"fec0::1", false, false, false},
      {"10.1.2.3", false, false, true},        {"172.16.0.1", false, false, true},
      {"172.31.255.1", false, false, true},    {"172.32.0.1", false, false, false},
      {"192.168.1.5", false, false, true},     {"198.51.100.7", false, false, false},
      {"::ffff:10.0.0.1", false, false, true},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.link_local) << c.in;
    EXPECT_EQ(ip->IsPrivate(), c.priv) << c.in;
  }
}

TEST(IPTest, MappedEqualsFourByteForm) {
  EXPECT_EQ(*IP::Parse("::ffff:10.0.0.1"), *IP::Parse("10.0.0.1"));
  EXPECT_FALSE(*IP::Parse("::a00:1") == *IP::Parse("10.0.0.1"));
}

TEST(IPTest, CIDRAndHostPort) {
  auto c = ParseCIDR("::ffff:192.0.2.1/96");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ip.String(), "192.0.2.1");
  EXPECT_EQ(c->prefix_len, 96);
  EXPECT_FALSE(ParseCIDR("10.0.0.1"));
  EXPECT_FALSE(ParseCIDR("10.0.0.1/33"));
  EXPECT_FALSE(ParseCIDR("10.0.0.1/x"));
  EXPECT_EQ(JoinHostPort("2001:db8::1", 3478), "[2001:db8::1]:3478");
  EXPECT_EQ(JoinHostPort("198.51.100.1", 3478), "198.51.100.1:3478");
}

}  // namespace
}  // namespace kestrelix::base
