#include "geolocation/url.h"

#include <gtest/gtest.h>

namespace kestrelix::geolocation {
namespace {

TEST(ParseURL, Table) {
  struct Case {
    const char* raw;
    const char* err;  // substring; nullptr: success
    const char* host;
    int port;
    const char* target;
  };
  const Case cases[] = {
      {"https://api.example.com/x/web-interface/zone", nullptr, "api.example.com", 0,
       "/x/web-interface/zone"},
      {"HTTPS://127.0.0.1:8443/ipdata/?datatype=xml", nullptr, "127.0.0.1", 8443,
       "/ipdata/?datatype=xml"},
      {"https://[2001:db8::1]:443?q", nullptr, "2001:db8::1", 443, "/?q"},
      {"http://h", nullptr, "h", 0, "/"},
      {"https://h/p#frag", nullptr, "h", 0, "/p"},
      {"https://user@h/p", "user information", nullptr, 0, nullptr},
      {"https://h:0/", "invalid port \":0\"", nullptr, 0, nullptr},
      {"https://h:65536/", "invalid port", nullptr, 0, nullptr},
      {"https://h:x/", "invalid port", nullptr, 0, nullptr},
      {"https://[2001:db8::1/", "missing ']'", nullptr, 0, nullptr},
      {"https://[1.2.3.4]/", "invalid IPv6 host", nullptr, 0, nullptr},
      {"https://a%2fb/", "invalid character \"%\" in host name", nullptr, 0, nullptr},
      {"https:///p", "missing host", nullptr, 0, nullptr},
      {"https://h/p q", "invalid space", nullptr, 0, nullptr},
      {"https://h/p\r\nX: y", "invalid control character", nullptr, 0, nullptr},
      {"h/p", "missing protocol scheme", nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto r = ParseURL(c.raw);
    if (c.err != nullptr) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.text().rfind(std::string("parse \""), 0), 0u) << r.err.text();
      EXPECT_NE(r.err.text().find(c.err), std::string::npos) << r.err.text();
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.host, c.host);
    EXPECT_EQ(r.value.port, c.port);
    EXPECT_EQ(r.value.target, c.target);
  }
}

// A host setting must never reach into the path, query or credentials of the URL.
TEST(CheckHostPort, RefusesAnythingButHostAndPort) {
  for (const char* ok : {"api.example.com", "127.0.0.1:8443", "[2001:db8::5]:443", "a-b_c.d"}) {
    EXPECT_FALSE(CheckHostPort(ok)) << ok;
  }
  for (const char* bad :
       {"", "evil.example/x?", "a@b", "h:1/x", "h?q", "h#f", "h:", "h h", "[::1", ":443"}) {
    EXPECT_TRUE(CheckHostPort(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestrelix::geolocation
