/*
 * Exercises GetDefaultServers with and without overrides, telling which list came back mostly by
 * its size, 29 or 16 for the built-in ones.
 */
#include "model/model.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

namespace kestrelix::model {
namespace {

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process: a variable inherited from the shell or left by
    // another test would change the expected sizes.
    unsetenv(kServersIPv4Env);
    unsetenv(kServersIPv6Env);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ModelTest, ListSelectionByExactWord) {
  EXPECT_EQ(GetDefaultServers("ipv4").size(), 29u);
  EXPECT_EQ(GetDefaultServers("ipv6").size(), 16u);
  for (const char* word : {"both", "IPv4", "", "IPV6"}) {
    const auto all = GetDefaultServers(word);
    ASSERT_EQ(all.size(), 45u) << word;
    EXPECT_EQ(all.front(), "35.159.241.114:3478");
    // Index 29 is the first entry past the 29 IPv4 ones, which pins the order of the join.
    EXPECT_EQ(all[29], "[2a02:247a:204:eb00::1]:3478");
    EXPECT_EQ(all.back(), "[2600:1f16:8c5:101::108]:3478");
  }
  const auto all = GetDefaultServers("both");
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "duplicates";
  for (const auto& s : all) EXPECT_TRUE(s.ends_with(":3478")) << s;
}

TEST_F(ModelTest, EnvironmentReplacesOneList) {
  // Splits into a padded entry, an empty one, a plain one and an empty tail; two survive, trimmed
  // and in order.
  setenv(kServersIPv4Env, " 127.0.0.1:3478 ,,stun.invalid:3478,", 1);
  EXPECT_EQ(GetDefaultServers("ipv4"),
            (std::vector<std::string>{"127.0.0.1:3478", "stun.invalid:3478"}));
  EXPECT_EQ(GetDefaultServers("ipv6").size(), 16u);
  const auto all = GetDefaultServers("both");
  ASSERT_EQ(all.size(), 18u);
  EXPECT_EQ(all[1], "stun.invalid:3478");

  setenv(kServersIPv4Env, "", 1);  // empty: the built-in list
  EXPECT_EQ(GetDefaultServers("ipv4").size(), 29u);
  setenv(kServersIPv6Env, "[::1]:3478", 1);
  EXPECT_EQ(GetDefaultServers("ipv6"), (std::vector<std::string>{"[::1]:3478"}));
}

}  // namespace
}  // namespace kestrelix::model
