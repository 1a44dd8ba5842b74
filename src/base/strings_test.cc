/*
 * Fixes the limits of the text helpers: folding leaves non-ASCII bytes alone, Trim removes only
 * what its set names, and token characters are tried from both sides.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kestrelix::base {
namespace {

TEST(Strings, CaseFoldingIsASCIIOnly) {
  EXPECT_EQ(ToLowerASCII("UTF-8 Ä"), "utf-8 \xc3\x84");  // the non-ASCII bytes stay
  EXPECT_EQ(ToUpperASCII("token"), "TOKEN");
  EXPECT_TRUE(EqualFoldASCII("Location", "LOCATION"));
  EXPECT_FALSE(EqualFoldASCII("Location", "Locations"));
  EXPECT_TRUE(HasPrefixFoldASCII("HTTPS://x", "https:"));
  // The prefix is longer than the text, so the size check must answer before any comparison.
  EXPECT_FALSE(HasPrefixFoldASCII("http", "https"));
}

TEST(Strings, TrimTakesAnExplicitSet) {
  struct Case {
    std::string_view in, set, want;
  } cases[] = {
      {"  a b \t", kBlanks, "a b"},
      {"\r\n a \r\n", kBlanks, "\r\n a \r\n"},
      {"\r\n a \r\n", kBlanksAndLineEnds, "a"},
      {" \t ", kBlanks, ""},
      {"", kBlanks, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.set), c.want) << c.in;
}

TEST(Strings, TokenCharsAndErrnoText) {
  for (char c : std::string_view("aZ09!#$%&'*+-.^_`|~")) EXPECT_TRUE(IsTokenChar(c)) << c;
  for (char c : std::string_view(" \t:\"(),/;<=>?@[\\]{}\x7f")) EXPECT_FALSE(IsTokenChar(c)) << c;
  // Tested alone because a string_view made from a literal ends at the first NUL.
  EXPECT_FALSE(IsTokenChar('\0'));
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "Connection refused");
}

}  // namespace
}  // namespace kestrelix::base
