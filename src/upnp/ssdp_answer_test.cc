/*
 * Feeds literal answers to ParseSsdpAnswer and checks the status, the header lookup and the
 * rejected forms.
 */
#include "upnp/ssdp_answer.h"

#include <gtest/gtest.h>

namespace kestrelix::upnp {
namespace {

// The text after the empty line looks like a header but must not be found, as parsing ends there.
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

// This answer has no closing empty line; the end of the data ends the headers too.
TEST(SsdpAnswerTest, BareLineFeedsAndOtherStatuses) {
  auto a = ParseSsdpAnswer("HTTP/1.0 404 Not Found\nST: x\n");
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.value.status, 404);
  EXPECT_EQ(a.value.Header("st"), "x");
}

// "20 OK" fails because the third character taken as a digit is a space.
TEST(SsdpAnswerTest, RejectsMalformedAnswers) {
  for (const char* bad :
       {"", "NOTIFY * HTTP/1.1\r\n\r\n", "HTTP/1.1 20 OK\r\n", "HTTP/1.1 2000 OK\r\n",
        "HTTP/1.1\r\n", "HTTP/1.1 abc\r\n", "HTTP/1.1 200 OK\r\nno colon\r\n",
        "HTTP/1.1 200 OK\r\n: empty\r\n", "HTTP/1.1 200 OK\r\nBad Name: x\r\n"}) {
    EXPECT_TRUE(ParseSsdpAnswer(bad).err) << bad;
  }
}

}  // namespace
}  // namespace kestrelix::upnp
