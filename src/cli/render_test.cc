/*
 * Pins the exact text of the JSON and plain text forms. Helpers build documents around one fixed
 * instant, and a guard object sets the time zone, because the rendered timestamps depend on it.
 * The JSON tests cover a full record, the rules for leaving keys out, and timestamps with
 * different fractions and offsets; separate tests cover string escaping and the choice of form.
 * Since the zone is process-wide state, a test that compares a timestamp must hold a guard while
 * it renders.
 */
#include "cli/render.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace kestrelix::cli {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-03-06T02:27:44Z
constexpr std::int64_t kEpochSeconds = 1772764064;

// The sum is formed in nanoseconds and then converted to the clock's own tick, so At(120000000)
// lies 0.12 s after the fixed second. The nine-digit expectations below need a clock with
// nanosecond ticks.
base::SysTime At(std::int64_t nanos) {
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(seconds(kEpochSeconds) +
                                                                           nanoseconds(nanos)));
}

// Sets TZ for the test's lifetime and restores the previous value.
class ScopedTZ {
 public:
  // The old value is copied into a string first, since the pointer from getenv may no longer be
  // valid once setenv has changed the variable. The call to tzset makes the C library take up the
  // new zone.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A variable that was not set before is removed again, not left behind as an empty one, because
  // the two can mean different zones.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A second guard made by copying would restore the environment twice.
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  // Empty when TZ was not set at all, which is distinct from TZ set to an empty string.
  std::optional<std::string> old_;
};

// Makes a document without interfaces; tests that need some assign them afterwards.
core::DetectResult Doc(std::string status, std::string message, std::int64_t nanos = 0) {
  core::DetectResult d;
  d.Status = std::move(status);
  d.Message = std::move(message);
  d.Timestamp = At(nanos);
  d.Plugin = {"kestrelix", "1.0.9"};
  return d;
}

TEST(EncodeJSONTest, FullDocument) {
  // In the POSIX notation the sign is reversed: CST-8 is eight hours ahead of UTC, so 02:27:44Z is
  // expected as 10:27:44+08:00.
  ScopedTZ tz("CST-8");
  // 120000000 ns is 0.12 s, and with trailing zeros dropped the expected fraction is .12.
  core::DetectResult d = Doc("success", "成功探测 2 个网络接口", 120000000);
  core::NetworkDetectResult full;
  full.Index = 2;
  full.Name = "eth0";
  full.IPv4 = "10.0.0.5";
  full.IPv6 = "2001:db8::5";
  full.IPv4NATType = "FullCone";
  full.IPv4NATTypeNum = 1;
  full.IPv6NATType = "Symmetric";
  full.IPv6NATTypeNum = 5;
  full.IPv4ExternalIP = "198.51.100.7";
  full.IPv4ExternalPort = 40000;
  full.IPv6ExternalIP = "2001:db8::7";
  full.IPv6ExternalPort = 3478;
  full.IPv4Confidence = 80;
  full.IPv6Confidence = 100;
  full.IPv4Vote = core::NATVote{29, 5, 4, 3};
  full.IPv6Vote = core::NATVote{16, 0, 0, 0};  // a failed vote: the counts are still written
  full.UPnPEnabled = true;
  full.UPnPGateway = "10.0.0.1:1900";
  full.UPnPDevice = "Router & Co <AX>";
  full.UPnPPublicIP = "203.0.113.9";
  full.PublicIP = "203.0.113.9";
  full.ISP = "电信";
  full.Country = "中国";
  full.Province = "广东";
  full.City = "深圳";
  full.Errors = {"第一个错误", "second: \"quoted\""};
  // The second record sets so little that only index, name, ipv6 and the always present
  // upnp_enabled remain. It also checks the comma between array elements.
  core::NetworkDetectResult bare;
  bare.Index = 7;
  bare.Name = "ppp0";
  bare.IPv6 = "2001:db8::1";
  d.Interfaces = {full, bare};

  EXPECT_EQ(
      EncodeJSON(d),
      R"({"status":"success","message":"成功探测 2 个网络接口",)"
      R"("timestamp":"2026-03-06T10:27:44.12+08:00",)"
      R"("plugin":{"name":"kestrelix","version":"1.0.9"},)"
      R"("interfaces":[{"index":2,"name":"eth0","ipv4":"10.0.0.5","ipv6":"2001:db8::5",)"
      R"("ipv4_nat_type":"FullCone","ipv4_nat_type_num":1,)"
      R"("ipv6_nat_type":"Symmetric","ipv6_nat_type_num":5,)"
      R"("ipv4_external_ip":"198.51.100.7","ipv4_external_port":40000,)"
      R"("ipv6_external_ip":"2001:db8::7","ipv6_external_port":3478,)"
      R"("ipv4_confidence":80,"ipv4_vote":{"servers":29,"usable":5,"agreeing":4,"rfc5780":3},)"
      R"("ipv6_confidence":100,"ipv6_vote":{"servers":16,"usable":0,"agreeing":0,"rfc5780":0},)"
      R"("upnp_enabled":true,)"
      R"("upnp_gateway":"10.0.0.1:1900","upnp_device":"Router \u0026 Co \u003cAX\u003e",)"
      R"("upnp_public_ip":"203.0.113.9","public_ip":"203.0.113.9","isp":"电信",)"
      R"("country":"中国","province":"广东","city":"深圳",)"
      R"("errors":["第一个错误","second: \"quoted\""]},)"
      R"({"index":7,"name":"ppp0","ipv6":"2001:db8::1","upnp_enabled":false}]})");
}

// Which keys are left out: empty texts, zero integers and empty lists, except the keys that
// are always written.
TEST(EncodeJSONTest, Omission) {
  ScopedTZ tz("UTC0");
  struct Case {
    const char* what;
    core::NetworkDetectResult rec;
    std::string want;
  };
  core::NetworkDetectResult disabled;
  disabled.Index = 3;
  disabled.Name = "eth0";
  disabled.IPv4 = "10.0.0.5";
  disabled.IPv6 = "2001:db8::5";
  // Starts as a copy of the record above, so the address removed on the next line is the only one
  // that should disappear from the output.
  core::NetworkDetectResult open = disabled;
  open.IPv6.clear();
  open.IPv4NATType = "OpenInternet";  // number 0: the name stays, the number goes
  open.IPv6NATType = "Blocked";
  open.IPv6NATTypeNum = 6;
  // Index keeps its default of 0 and must still be written, unlike the other integers of a record.
  core::NetworkDetectResult zeroIndex;
  zeroIndex.Name = "x";
  zeroIndex.Errors = {""};  // a list with an empty text is not an empty list
  const Case cases[] = {
      {"all steps disabled", disabled,
       R"({"index":3,"name":"eth0","ipv4":"10.0.0.5","ipv6":"2001:db8::5","upnp_enabled":false})"},
      {"nat type number 0", open,
       R"({"index":3,"name":"eth0","ipv4":"10.0.0.5","ipv4_nat_type":"OpenInternet",)"
       R"("ipv6_nat_type":"Blocked","ipv6_nat_type_num":6,"upnp_enabled":false})"},
      {"index 0 and an empty error text", zeroIndex,
       R"({"index":0,"name":"x","upnp_enabled":false,"errors":[""]})"},
  };
  for (const Case& c : cases) {
    core::DetectResult d = Doc("success", "m");
    // Each row supplies just one record; the envelope around it is the same for all rows, so the
    // table only has to spell out the interface object.
    d.Interfaces = {c.rec};
    EXPECT_EQ(EncodeJSON(d), R"({"status":"success","message":"m",)"
                             R"("timestamp":"2026-03-06T02:27:44Z",)"
                             R"("plugin":{"name":"kestrelix","version":"1.0.9"},)"
                             R"("interfaces":[)" +
                                 c.want + "]}")
        << c.what;
  }

  // No interfaces: no "interfaces" key; an empty message goes, status and plugin stay.
  EXPECT_EQ(EncodeJSON(Doc("error", "自动发现网络接口失败: boom")),
            R"({"status":"error","message":"自动发现网络接口失败: boom",)"
            R"("timestamp":"2026-03-06T02:27:44Z",)"
            R"("plugin":{"name":"kestrelix","version":"1.0.9"}})");
  // Everything but the timestamp is left at its default. Status, plugin name and version appear as
  // empty strings, while message and interfaces are missing.
  core::DetectResult empty;
  empty.Timestamp = At(0);
  EXPECT_EQ(EncodeJSON(empty), R"({"status":"","timestamp":"2026-03-06T02:27:44Z",)"
                               R"("plugin":{"name":"","version":""}})");
}

TEST(EncodeJSONTest, TimestampFractionAndZone) {
  struct Case {
    const char* tz;
    std::int64_t nanos;
    std::string want;
  };
  // The rows run from no fraction to all nine digits, and a single nanosecond must keep its
  // leading zeros. EST5 is behind UTC and moves the date back to 5 March, while IST-5:30 checks an
  // offset that is not a whole number of hours.
  const Case cases[] = {
      {"UTC0", 0, "2026-03-06T02:27:44Z"},
      {"UTC0", 120000000, "2026-03-06T02:27:44.12Z"},
      {"UTC0", 1, "2026-03-06T02:27:44.000000001Z"},
      {"UTC0", 999999999, "2026-03-06T02:27:44.999999999Z"},
      {"CST-8", 500000000, "2026-03-06T10:27:44.5+08:00"},
      {"EST5", 0, "2026-03-05T21:27:44-05:00"},
      {"IST-5:30", 0, "2026-03-06T07:57:44+05:30"},
  };
  for (const Case& c : cases) {
    // Created anew in each pass and destroyed at its end, so one row's zone is undone before the
    // next is set.
    ScopedTZ tz(c.tz);
    const std::string json = EncodeJSON(Doc("running", "插件正在运行", c.nanos));
    EXPECT_EQ(json, R"({"status":"running","message":"插件正在运行","timestamp":")" + c.want +
                        R"(","plugin":{"name":"kestrelix","version":"1.0.9"}})")
        << c.tz << " " << c.nanos;
  }
}

TEST(AppendJSONStringTest, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The row of control characters passes its length of 5 explicitly, because its first byte is
  // zero and would end a C string at once. Its last byte, 0x7f, is expected unescaped.
  const Case cases[] = {
      {"", R"("")"},
      {"eth0", R"("eth0")"},
      {"中文 ü", R"("中文 ü")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f\x7f", 5), "\"\\u0000\\u0001\\u000b\\u001f\x7f\""},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xe4\xb8z", R"("a\ufffd\ufffdz")"},         // truncated: each byte replaced
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays as it is
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // 4-byte rune unescaped
  };
  for (const Case& c : cases) {
    // Starting with a non-empty string proves that the function appends and does not overwrite.
    std::string out = "x";
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << testing::PrintToString(c.in);
  }
}

TEST(RenderDocumentTest, Forms) {
  ScopedTZ tz("CST-8");
  // All nine fraction digits are in use, so the JSON form must show .123456789 while the text
  // forms must stop at the whole second.
  core::DetectResult d = Doc("success", "成功探测 2 个网络接口", 123456789);
  core::NetworkDetectResult n;
  n.Index = 1;
  n.Name = "eth0";
  d.Interfaces = {n};
  const std::string json = EncodeJSON(d);
  // The table below compares with this same encoder's output, so the timestamp is first checked
  // against a literal.
  ASSERT_NE(json.find(R"("timestamp":"2026-03-06T10:27:44.123456789+08:00")"), std::string::npos);
  struct Case {
    std::string format;
    std::string want;
  };
  const std::string other =
      "Status: success\nMessage: 成功探测 2 个网络接口\nTimestamp: 2026-03-06T10:27:44+08:00\n";
  // Names are matched exactly: different capitals or a leading space lead to the fallback form,
  // just like an unknown name.
  const Case cases[] = {
      {"", json},
      {"json", json},
      {"yaml",
       "status: success\nmessage: 成功探测 2 个网络接口\ntimestamp: 2026-03-06T10:27:44+08:00\n"},
      {"compact", "success|成功探测 2 个网络接口|2026-03-06T10:27:44+08:00"},
      {"JSON", other},
      {"Yaml", other},
      {"xml", other},
      {" json", other},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderDocument(d, c.format), c.want) << c.format;
}

TEST(RenderDocumentTest, TextFormsInsertValuesUnescaped) {
  ScopedTZ tz("UTC0");
  // Quotes, markup, a line feed and an invalid byte must all come through byte for byte, where the
  // JSON form would escape them. The 5 ns are dropped, leaving 02:27:44Z.
  const core::DetectResult d = Doc("error", "失败: \"a\"<b>&\n\xff", 5);
  EXPECT_EQ(RenderDocument(d, "compact"), "error|失败: \"a\"<b>&\n\xff|2026-03-06T02:27:44Z");
  EXPECT_EQ(RenderDocument(d, "yaml"),
            "status: error\nmessage: 失败: \"a\"<b>&\n\xff\ntimestamp: 2026-03-06T02:27:44Z\n");
}

}  // namespace
}  // namespace kestrelix::cli
