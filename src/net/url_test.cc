/*
 * Checks the URL functions of both policies against literal inputs paired with the expected parts,
 * text or failure. The tests share no state, and the larger ones walk a table in a loop. Inside
 * such a loop a failed ASSERT ends the whole test and leaves later rows unrun, while a failed
 * EXPECT lets them continue. Error wording is pinned only for ParseServiceURL; the other tests
 * just ask whether an error came back.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace kestrelix::net {
namespace {

TEST(ParseServiceURL, Table) {
  struct Case {
    const char* raw;
    const char* err;  // substring; nullptr: success
    const char* host;
    int port;
    const char* target;
  };
  // In success rows port 0 means the URL named none, which is why an explicit ":0" has to be an
  // error. An empty path becomes "/", also in front of a query: "?q" gives "/?q".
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
    // Adds the input to any failure message below, since the comparisons of host, port and target
    // don't print it themselves.
    SCOPED_TRACE(c.raw);
    const auto r = ParseServiceURL(c.raw);
    if (c.err != nullptr) {
      ASSERT_TRUE(r.err);
      // rfind with position 0 can match only at the start, so this is a prefix test that doesn't
      // search the rest of the text.
      EXPECT_EQ(r.err.text().rfind(std::string("parse \""), 0), 0u) << r.err.text();
      EXPECT_NE(r.err.text().find(c.err), std::string::npos) << r.err.text();
      // Error rows hold null for host and target, and comparing a std::string with a null pointer
      // is undefined, so they must not reach the checks below.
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
    // A returned error converts to true, so true here means the setting was refused.
    EXPECT_TRUE(CheckHostPort(bad)) << bad;
  }
}

TEST(HostAsWrittenTest, KeepsHostAndPortAsWritten) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://192.168.1.1:1900/rootDesc.xml", "192.168.1.1:1900"},
      {"http://192.168.1.1/rootDesc.xml", "192.168.1.1"},
      {"http://192.168.1.1", "192.168.1.1"},
      {"http://192.168.1.1:5000?x=1", "192.168.1.1:5000"},
      {"http://192.168.1.1#frag", "192.168.1.1"},
      {"http://user:pw@10.0.0.1:80/d.xml", "10.0.0.1:80"},
      {"http://a@b@10.0.0.1/", "10.0.0.1"},
      {"http://[fe80::1]:49152/desc", "[fe80::1]:49152"},
      {"http://[2001:db8::1]/desc", "[2001:db8::1]"},
      {"HTTP://Router.Lan:80/x", "Router.Lan:80"},  // case kept as written
      {"http:relative", ""},
      {"urn:schemas-upnp-org:device", ""},
      {"no-scheme", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HostAsWritten(c.url), c.want) << c.url;
}

TEST(ParsePeerURLTest, AcceptsAbsoluteURLsOfAnySchemeAndRejectsTheRest) {
  for (const char* ok : {"http://192.168.1.1:1900/rootDesc.xml", "https://10.0.0.1/x",
                         "file:///etc/passwd", "http://[2001:db8::1]:80/"}) {
    EXPECT_FALSE(ParsePeerURL(ok).err) << ok;
  }
  for (const char* bad : {"", "rootDesc.xml", "http://10.0.0.1:99999/", "http://[::1/",
                          "http://10.0.0.1/\x01", "://x"}) {
    EXPECT_TRUE(ParsePeerURL(bad).err) << bad;
  }
  EXPECT_TRUE(ParsePeerURL(std::string_view("http://a/\0b", 11)).err);
}

TEST(SplitPeerURLTest, PartsAfterNormalisation) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
  } cases[] = {
      {"http://2130706433/", "http", "127.0.0.1", 0, "/"},
      {"HTTP://Router.LAN:5000/a?b=1#f", "http", "router.lan", 5000, "/a?b=1"},
      {"http://[2001:DB8::1]:8080/x", "http", "2001:db8::1", 8080, "/x"},
      {"http://[fe80::1%25eth0]/x", "http", "fe80::1", 0, "/x"},
      {"https://u:p@10.0.0.1", "https", "10.0.0.1", 0, "/"},
  };
  for (const Case& c : cases) {
    auto r = SplitPeerURL(c.text);
    ASSERT_FALSE(r.err) << c.text << ": " << r.err.text();
    EXPECT_EQ(r.value.scheme, c.scheme) << c.text;
    EXPECT_EQ(r.value.host, c.host) << c.text;
    EXPECT_EQ(r.value.port, c.port) << c.text;
    EXPECT_EQ(r.value.target, c.target) << c.text;
  }
  // The file URL passes ParsePeerURL but fails here.
  for (const char* bad : {"", "rootDesc.xml", "http://10.0.0.1:99999/", "file:///etc/passwd"}) {
    EXPECT_TRUE(SplitPeerURL(bad).err) << bad;
  }
}

// A relative reference replaces what follows the base path's last slash: "../c" on "/a/b" starts
// from "/a/", goes up to "/" and gives "/c".
TEST(ResolveURLTest, FollowsRFC3986) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://10.0.0.1:5000/rootDesc.xml", "/ctl/IPConn", "http://10.0.0.1:5000/ctl/IPConn"},
      {"http://10.0.0.1:5000/a/rootDesc.xml", "ctl", "http://10.0.0.1:5000/a/ctl"},
      {"http://10.0.0.1:5000/a/b", "../c", "http://10.0.0.1:5000/c"},
      {"http://10.0.0.1:5000/a", "http://10.0.0.2/x", "http://10.0.0.2/x"},
      {"http://10.0.0.1:5000/a", "", "http://10.0.0.1:5000/a"},
  };
  for (const Case& c : cases) {
    auto r = ResolveURL(c.base, c.ref);
    ASSERT_FALSE(r.err) << c.ref << ": " << r.err.text();
    EXPECT_EQ(r.value, c.want) << c.ref;
  }
  // The base must be absolute even when the reference carries a full path.
  EXPECT_TRUE(ResolveURL("not a url", "/x").err);
}

TEST(IsFetchableURLTest, OnlyHttpAndHttps) {
  EXPECT_TRUE(IsFetchableURL("http://10.0.0.1/"));
  EXPECT_TRUE(IsFetchableURL("HTTPS://10.0.0.1/"));
  // "httpx" shows that starting with "http" is not enough, and "http:/x" that both slashes are
  // needed.
  for (const char* u : {"file:///etc/passwd", "ftp://10.0.0.1/", "gopher://x/", "dict://x/",
                        "httpx://x/", "http:/x", ""}) {
    EXPECT_FALSE(IsFetchableURL(u)) << u;
  }
}

}  // namespace
}  // namespace kestrelix::net
