#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrelix::base {
namespace {

TEST(CutUTF8, KeepsWholeCharactersWithinTheLimit) {
  const std::string han = "\xe4\xb8\xad";  // U+4E2D, three bytes
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd"},
      {"a" + han, 3, "a"},        // the character would cross the limit: dropped whole
      {"a" + han, 4, "a" + han},  // fits exactly
      {"ab\xff\xfe"
       "cd",
       4, "ab\xff\xfe"},        // invalid bytes count one each
      {"\xe4\xb8", 1, "\xe4"},  // a truncated sequence is invalid bytes, one each
  };
  for (const auto& c : cases) EXPECT_EQ(CutUTF8(c.in, c.max), c.want) << c.in;
}

TEST(CutUTF8, DefaultLimitIsThePeerTextBound) {
  const std::string long_text(1 << 20, 'x');
  EXPECT_EQ(CutUTF8(long_text).size(), kMaxPeerTextBytes);
  std::string han;
  for (int i = 0; i < 100; ++i) han += "\xe4\xb8\xad";
  EXPECT_EQ(CutUTF8(han).size(), 255u);  // 85 characters; the 86th would need byte 258
}

}  // namespace
}  // namespace kestrelix::base
