/*
 * Runs the splitter over a table of accepted and rejected texts, comparing error messages in full,
 * then checks the joiner on hosts with and without colons.
 */
#include "net/host_port.h"

#include <gtest/gtest.h>

namespace kestrelix::net {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: an error
    const char* port;
    const char* err;
  } cases[] = {
      {"stun.example.com:3478", "stun.example.com", "3478", nullptr},
      {"198.51.100.1:19302", "198.51.100.1", "19302", nullptr},
      {"[2001:db8::1]:3478", "2001:db8::1", "3478", nullptr},
      {"[fe80::1%eth0]:3478", "fe80::1%eth0", "3478", nullptr},
      {":3478", "", "3478", nullptr},
      {"host:", "host", "", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"[2001:db8::1]", nullptr, nullptr, "address [2001:db8::1]: missing port in address"},
      {"[2001:db8::1:3478", nullptr, nullptr, "address [2001:db8::1:3478: missing ']' in address"},
      {"2001:db8::1:3478", nullptr, nullptr,
       "address 2001:db8::1:3478: too many colons in address"},
      {"[a]:1:2", nullptr, nullptr, "address [a]:1:2: too many colons in address"},
      {"a[b:1", nullptr, nullptr, "address a[b:1: unexpected '[' in address"},
      {"ab]:1", nullptr, nullptr, "address ab]:1: unexpected '[' in address"},
      {"a:1]", nullptr, nullptr, "address a:1]: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string host, port;
    const base::Error err = SplitHostPort(c.in, &host, &port);
    // A rejected row ends here: its expected host and port are null pointers, which must not reach
    // the string comparisons below.
    if (c.host == nullptr) {
      EXPECT_EQ(err.text(), c.err);
      continue;
    }
    // A row wrongly refused stops the whole table here, since its host and port were never
    // written, whereas a failed EXPECT lets later rows run.
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(JoinHostPort, BracketsOnlyIPv6) {
  EXPECT_EQ(JoinHostPort("198.51.100.1", 80), "198.51.100.1:80");
  // Without brackets this would read 2001:db8::1:443, where the port looks like one more group of
  // the address; SplitHostPort refuses that form.
  EXPECT_EQ(JoinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("host", 3478), "host:3478");
}

}  // namespace
}  // namespace kestrelix::net
