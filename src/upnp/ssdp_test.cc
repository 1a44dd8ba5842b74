/*
 * Pins down the search request byte for byte and the two ways of reading an answer: parseLocation,
 * which splits at CRLF only, and ParseSsdpAnswer, which also accepts a bare LF.
 */
#include "upnp/ssdp.h"

#include <gtest/gtest.h>

#include "upnp/host_search.h"
#include "upnp/upnp.h"

namespace kestrelix::upnp {
namespace {

TEST(SsdpTest, BoundSearchRequestIsTheFixed135Bytes) {
  const std::string want =
      "M-SEARCH * HTTP/1.1\r\n"
      "HOST: 239.255.255.250:1900\r\n"
      "MAN: \"ssdp:discover\"\r\n"
      "MX: 3\r\n"
      "ST: urn:schemas-upnp-org:device:WANConnectionDevice:1\r\n"
      "\r\n";
  // Checks the literal itself, so an edit to the expected text cannot quietly change the length.
  EXPECT_EQ(want.size(), 135u);
  EXPECT_EQ(BuildSearchRequest(kBoundSearchTarget, kBoundSearchMX), want);
}

// In the case where a bare LF does not split, the whole input is one line that starts with HTTP,
// so no LOCATION is found. Where the LF sits inside the value it stays, since trimming touches
// only the edges.
TEST(parseLocationTest, Cases) {
  struct Case {
    const char* name;
    std::string resp;
    std::string want;
  } cases[] = {
      {"mixed case header", "HTTP/1.1 200 OK\r\nLocation: http://192.168.1.1:1900/d.xml\r\n\r\n",
       "http://192.168.1.1:1900/d.xml"},
      {"lower case", "HTTP/1.1 200 OK\r\nlocation:http://10.0.0.1/x\r\n", "http://10.0.0.1/x"},
      {"surrounding white space", "LOCATION: \t http://10.0.0.1/x \t\r\n", "http://10.0.0.1/x"},
      {"last line without CRLF", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1/x",
       "http://10.0.0.1/x"},
      {"value keeps its colons", "LOCATION: http://[fe80::1]:80/\r\n", "http://[fe80::1]:80/"},
      {"first match wins even when empty",
       "HTTP/1.1 200 OK\r\nLOCATION:\r\nLOCATION: http://10.0.0.1/x\r\n", ""},
      {"first of two", "LOCATION: http://a/\r\nLOCATION: http://b/\r\n", "http://a/"},
      {"space before the colon", "HTTP/1.1 200 OK\r\nLOCATION : http://10.0.0.1/x\r\n", ""},
      {"bare LF does not split", "HTTP/1.1 200 OK\nLOCATION: http://10.0.0.1/x\n", ""},
      {"bare LF kept inside the value", "LOCATION: http://a/\nX: y\r\n", "http://a/\nX: y"},
      {"no location", "HTTP/1.1 200 OK\r\nST: x\r\n\r\n", ""},
      {"header name must start the line", "X-LOCATION: http://a/\r\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLocation(c.resp), c.want) << c.name;
}

TEST(parseLocationTest, LinePastTheReceiveBufferIsCutAway) {
  // The bound search hands parseLocation at most the first 1024 bytes of a datagram.
  std::string resp =
      "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(1010, 'p') + "\r\nLOCATION: http://10.0.0.1/x\r\n";
  // The status line takes 17 bytes and the pad's name 7, so the padding would run to byte 1034. A
  // cut at 1024 leaves 1000 of its 1010 characters and nothing of the LOCATION line.
  EXPECT_EQ(parseLocation(std::string_view(resp).substr(0, kCollectBuffer)), "");
}

TEST(SsdpAnswerTest, ParsesStatusAndHeadersCaseInsensitively) {
  auto a = ParseSsdpAnswer(
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nst: urn:x:1\r\n"
      "Location:  http://10.0.0.1:5000/rootDesc.xml \r\nUSN: uuid:1::urn:x:1\r\n\r\nignored: 1");
  ASSERT_FALSE(a.err) << a.err.text();
  EXPECT_EQ(a.value.status, 200);
  EXPECT_EQ(a.value.Header("ST"), "urn:x:1");
  EXPECT_EQ(a.value.Header("LOCATION"), "http://10.0.0.1:5000/rootDesc.xml");
  EXPECT_EQ(a.value.Header("usn"), "uuid:1::urn:x:1");
  EXPECT_EQ(a.value.Header("ignored"), "");
}

// Mixes bare LF and CRLF in one answer; each line is split by the end it has.
TEST(SsdpAnswerTest, BareLineFeedsAndOtherStatuses) {
  auto a = ParseSsdpAnswer("HTTP/1.0 404 Not Found\nST: x\nLOCATION: http://a/\r\n");
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.value.status, 404);
  EXPECT_EQ(a.value.Header("st"), "x");
  EXPECT_EQ(a.value.Header("location"), "http://a/");
}

// A lone LF is not an empty answer: it gives one empty line, which then fails as a status line.
TEST(SsdpAnswerTest, RejectsMalformedAnswers) {
  for (const char* bad :
       {"", "\n", "NOTIFY * HTTP/1.1\r\n\r\n", "HTTP/1.1 20 OK\r\n", "HTTP/1.1 2000 OK\r\n",
        "HTTP/1.1\r\n", "HTTP/1.1 abc\r\n", "HTTP/1.1 200 OK\r\nno colon\r\n",
        "HTTP/1.1 200 OK\r\n: empty\r\n", "HTTP/1.1 200 OK\r\nBad Name: x\r\n"}) {
    EXPECT_TRUE(ParseSsdpAnswer(bad).err) << bad;
  }
}

}  // namespace
}  // namespace kestrelix::upnp
