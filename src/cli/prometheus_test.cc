/*
 * Checks the metrics text at two levels. One test feeds single label values to the escaper; the
 * others build result documents by hand and encode them. The large document is compared as one
 * complete string, so a change to a help text, a label order or the family order shows up there.
 * The error document is only searched for a few lines, which leaves it unaffected by most wording
 * changes.
 */
#include "cli/prometheus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kestrelix::cli {
namespace {

// Covers the three escaped characters, text that must pass through unchanged, including multi-byte
// characters, and one invalid byte, 0xff, that becomes the three bytes of U+FFFD.
TEST(PrometheusTest, LabelValuesAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"eth0", "eth0"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"中国 电信", "中国 电信"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out;
    // The input is also the failure message, since the rows have no names.
    AppendLabelValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Families appear once each with HELP and TYPE, in a fixed order; families without a
// sample are left out; an interface without a gateway reports 0; the vote's counts are
// written for each family whose vote ran, an inconclusive one with no usable server too.
TEST(PrometheusTest, Document) {
  core::DetectResult doc;
  doc.Status = "success";
  // The 123 ms beyond the whole second must come out as the fraction .123 in the timestamp sample.
  doc.Timestamp = base::SysTime(std::chrono::milliseconds(1766053200123));
  core::NetworkDetectResult a;
  a.Name = "eth0";
  a.IPv4NATType = "FullCone";
  a.IPv4Confidence = 90;
  a.IPv4ExternalIP = "203.0.113.5";
  a.IPv4ExternalPort = 40000;
  // The order is servers, usable, agreeing, rfc5780. Four different numbers make a mix-up between
  // the gauges visible in the expected text.
  a.IPv4Vote = core::NATVote{5, 4, 3, 2};
  a.UPnPEnabled = true;
  a.UPnPGateway = "192.168.1.1:5000";
  // The quotes show that label values are escaped on the way through the encoder too, not just
  // when the escaper is called directly.
  a.UPnPDevice = "Router \"X\"";
  a.PublicIP = "203.0.113.5";
  a.Country = "中国";
  core::NetworkDetectResult b;
  b.Name = "ppp0";
  // An inconclusive verdict is still a non-empty type, so this path is not skipped: its type, its
  // confidence of 0 and its vote are all expected. Port and address are unset and must yield no
  // sample for ppp0.
  b.IPv6NATType = "Inconclusive";
  b.IPv6Vote = core::NATVote{2, 0, 0, 0};
  // Only the number of texts is exported, so the expected value is 2 and neither text appears.
  b.Errors = {"x", "y"};
  doc.Interfaces = {a, b};

  // Samples of one family follow the order of the interfaces, eth0 before ppp0, even though the
  // encoder handles eth0 completely before it starts on ppp0.
  EXPECT_EQ(
      EncodePrometheus(doc),
      "# HELP kestrelix_run_success Whether the last run's status was success (1) or not (0).\n"
      "# TYPE kestrelix_run_success gauge\n"
      "kestrelix_run_success 1\n"
      "# HELP kestrelix_last_run_timestamp_seconds When the last run made its document.\n"
      "# TYPE kestrelix_last_run_timestamp_seconds gauge\n"
      "kestrelix_last_run_timestamp_seconds 1766053200.123\n"
      "# HELP kestrelix_interfaces Interfaces in the last run's document.\n"
      "# TYPE kestrelix_interfaces gauge\n"
      "kestrelix_interfaces 2\n"
      "# HELP kestrelix_nat_type NAT type of an interface's path (1 for the type found).\n"
      "# TYPE kestrelix_nat_type gauge\n"
      "kestrelix_nat_type{interface=\"eth0\",family=\"ipv4\",type=\"FullCone\"} 1\n"
      "kestrelix_nat_type{interface=\"ppp0\",family=\"ipv6\",type=\"Inconclusive\"} 1\n"
      "# HELP kestrelix_nat_confidence Confidence of the NAT verdict.\n"
      "# TYPE kestrelix_nat_confidence gauge\n"
      "kestrelix_nat_confidence{interface=\"eth0\",family=\"ipv4\"} 90\n"
      "kestrelix_nat_confidence{interface=\"ppp0\",family=\"ipv6\"} 0\n"
      "# HELP kestrelix_external_port External port the STUN servers saw.\n"
      "# TYPE kestrelix_external_port gauge\n"
      "kestrelix_external_port{interface=\"eth0\",family=\"ipv4\"} 40000\n"
      "# HELP kestrelix_external_address_info External address the STUN servers saw.\n"
      "# TYPE kestrelix_external_address_info gauge\n"
      "kestrelix_external_address_info{interface=\"eth0\",family=\"ipv4\","
      "address=\"203.0.113.5\"} 1\n"
      "# HELP kestrelix_nat_vote_servers STUN servers asked in the family's vote.\n"
      "# TYPE kestrelix_nat_vote_servers gauge\n"
      "kestrelix_nat_vote_servers{interface=\"eth0\",family=\"ipv4\"} 5\n"
      "kestrelix_nat_vote_servers{interface=\"ppp0\",family=\"ipv6\"} 2\n"
      "# HELP kestrelix_nat_vote_usable Servers of the vote that gave a usable verdict.\n"
      "# TYPE kestrelix_nat_vote_usable gauge\n"
      "kestrelix_nat_vote_usable{interface=\"eth0\",family=\"ipv4\"} 4\n"
      "kestrelix_nat_vote_usable{interface=\"ppp0\",family=\"ipv6\"} 0\n"
      "# HELP kestrelix_nat_vote_agreeing Servers of the vote agreeing with the verdict.\n"
      "# TYPE kestrelix_nat_vote_agreeing gauge\n"
      "kestrelix_nat_vote_agreeing{interface=\"eth0\",family=\"ipv4\"} 3\n"
      "kestrelix_nat_vote_agreeing{interface=\"ppp0\",family=\"ipv6\"} 0\n"
      "# HELP kestrelix_nat_vote_rfc5780 Agreeing servers whose verdict came from the RFC 5780 "
      "tests.\n"
      "# TYPE kestrelix_nat_vote_rfc5780 gauge\n"
      "kestrelix_nat_vote_rfc5780{interface=\"eth0\",family=\"ipv4\"} 2\n"
      "kestrelix_nat_vote_rfc5780{interface=\"ppp0\",family=\"ipv6\"} 0\n"
      "# HELP kestrelix_upnp_gateway Whether a UPnP gateway answered on the interface.\n"
      "# TYPE kestrelix_upnp_gateway gauge\n"
      "kestrelix_upnp_gateway{interface=\"eth0\",gateway=\"192.168.1.1:5000\","
      "device=\"Router \\\"X\\\"\",public_ip=\"\"} 1\n"
      "kestrelix_upnp_gateway{interface=\"ppp0\",gateway=\"\",device=\"\",public_ip=\"\"} 0\n"
      "# HELP kestrelix_geolocation_info Public address and its location from the lookup.\n"
      "# TYPE kestrelix_geolocation_info gauge\n"
      "kestrelix_geolocation_info{interface=\"eth0\",public_ip=\"203.0.113.5\",isp=\"\","
      "country=\"中国\",province=\"\",city=\"\"} 1\n"
      "# HELP kestrelix_interface_errors Error texts in the interface's record.\n"
      "# TYPE kestrelix_interface_errors gauge\n"
      "kestrelix_interface_errors{interface=\"eth0\"} 0\n"
      "kestrelix_interface_errors{interface=\"ppp0\"} 2\n");
}

// With no interfaces, only the three document-level families have samples, and the per-interface
// ones must vanish completely.
TEST(PrometheusTest, ErrorDocument) {
  core::DetectResult doc;
  doc.Status = "error";
  doc.Timestamp = base::SysTime(std::chrono::seconds(1766053200));
  const std::string text = EncodePrometheus(doc);
  // The leading line feed ties the match to the start of a line, so the HELP and TYPE lines, which
  // also contain the name, cannot satisfy it.
  EXPECT_NE(text.find("\nkestrelix_run_success 0\n"), std::string::npos) << text;
  // A whole second still carries three fraction digits, .000.
  EXPECT_NE(text.find("\nkestrelix_last_run_timestamp_seconds 1766053200.000\n"),
            std::string::npos);
  // Searching for the bare name rules out the HELP and TYPE lines as well as samples.
  EXPECT_EQ(text.find("kestrelix_nat_type"), std::string::npos);
}

}  // namespace
}  // namespace kestrelix::cli
