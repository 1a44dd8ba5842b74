#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrelix::base {
namespace {

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"中文", "\"中文\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xe4\xb8", "\"\\xe4\\xb8\""},                // truncated sequence: byte by byte
      {"\xc2\x85", "\"\\u0085\""},                   // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},               // line separator
      {"\xc2\xa0", "\"\\u00a0\""},                   // no-break space is not printable here
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // tag character (format)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kestrelix::base
