/*
 * Checks the logger at two depths. QuoteIfNeeded, FormatRecord, ParseLevel and NamesStream are
 * compared as plain functions of their arguments, while two tests run Setup and the level
 * functions and collect whole lines through SetSinkForTest. Those two change process-wide state,
 * so they put back the sink and the kInfo level before they assert on the collected lines.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace kestrelix::base::log {
namespace {

TEST(LogTest, Quoting) {
  struct Case {
    // std::string, not const char*, so that a case can carry a NUL: the explicit length 5 keeps
    // the 'x' that follows it.
    std::string in, out;
  } cases[] = {
      {"自动发现网络接口完成", "自动发现网络接口完成"},  // printable non-ASCII stays bare
      {"eth0", "eth0"},
      {"a\\b", "a\\b"},  // a backslash alone: bare
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"nl\n", "\"nl\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bad\xff", "\"bad\\xff\""},          // invalid UTF-8
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},  // non-ASCII space
      {"\xe3\x80\x80", "\"\\u3000\""},      // ideographic space
      {"zw\xe2\x80\x8b", "\"zw\\u200b\""},  // non-printable format char
      {"del\x7f", "\"del\\x7f\""},
      {"a\\\"", "\"a\\\\\\\"\""},  // quoted: backslash escaped too
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteIfNeeded(c.in), c.out) << c.in;
}

TEST(LogTest, RecordLayout) {
  EXPECT_EQ(FormatRecord(Level::kInfo, "自动发现网络接口完成", {{"count", 2}}),
            "level=INFO msg=自动发现网络接口完成 count=2\n");
  // Only the value with a space is quoted; its non-ASCII key stays bare. Before "::" the name
  // Error is looked up among types and namespaces only, so it means the class and not this
  // namespace's Error function.
  EXPECT_EQ(FormatRecord(Level::kError, "获取接口信息失败",
                         {{"接口名称", "my if"}, {"error", Error::New("no such")}}),
            "level=ERROR msg=获取接口信息失败 接口名称=\"my if\" error=\"no such\"\n");
  EXPECT_EQ(FormatRecord(Level::kWarn, "x", {{"n", -4}}), "level=WARN msg=x n=-4\n");
}

TEST(LogTest, LevelWords) {
  EXPECT_EQ(ParseLevel("debug"), Level::kDebug);
  EXPECT_EQ(ParseLevel("DEBUG"), Level::kDebug);
  EXPECT_EQ(ParseLevel("Warn"), Level::kWarn);
  EXPECT_EQ(ParseLevel("warning"), Level::kInfo);
  EXPECT_EQ(ParseLevel(""), Level::kInfo);
  EXPECT_EQ(ParseLevel("error"), Level::kError);
}

TEST(LogTest, MinimumLevelAndTimeField) {
  std::vector<std::string> lines;
  // The sink holds a reference to `lines`, so it must be removed before the vector goes out of
  // scope.
  SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  // Qualified because testing::Test has a private member named Setup, which an unqualified call
  // would find first.
  log::Setup(Level::kWarn);
  Info("hidden");
  Warn("shown", {{"k", "v"}});
  log::Setup(Level::kInfo);
  SetSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // regex_match must cover the whole line, hence the line break inside the raw string. The zone
  // may be Z or an offset, depending on the host.
  const std::regex re(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN msg=shown k=v
)");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
}

TEST(LogTest, JournalStreamValues) {
  // Only "8:1234" names device 8, inode 1234. The others have a different number or break the
  // form: an extra colon, an empty half, a blank, a sign, a hex prefix.
  struct Case {
    const char* value;
    bool names;
  } cases[] = {
      {"8:1234", true},   {"8:1235", false},  {"9:1234", false},   {"8:1234:", false},
      {":1234", false},   {"8:", false},      {"", false},         {"8 1234", false},
      {"+8:1234", false}, {"8:-1234", false}, {"0x8:1234", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesStream(c.value, 8, 1234), c.names) << c.value;
}

// Standard error as the journal's stream: every level's line starts with its priority; the
// same variable naming another file leaves lines unchanged (a child whose stderr was
// redirected inherits it).
TEST(LogTest, JournalPriorityPrefix) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // A pipe gives standard error a device and inode that the test can read back with fstat and put
  // into JOURNAL_STREAM.
  ASSERT_EQ(dup2(pipefd[1], STDERR_FILENO), STDERR_FILENO);
  struct stat st {};
  ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // Same device, next inode: a match on the device alone must not add the prefix.
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);

  std::vector<std::string> lines;
  SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  setenv("JOURNAL_STREAM", stream.c_str(), 1);
  log::Setup(Level::kDebug);
  Debug("d");
  Info("i");
  Warn("w");
  Error("e");
  setenv("JOURNAL_STREAM", other.c_str(), 1);
  // Setup runs again after the variable changes, so that the new value is the one in effect for
  // the next line.
  log::Setup(Level::kDebug);
  Error("plain");
  // Cleared before the last Setup, so that later tests start without the prefix.
  unsetenv("JOURNAL_STREAM");
  log::Setup(Level::kInfo);
  SetSinkForTest(nullptr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(pipefd[0]);
  close(pipefd[1]);

  ASSERT_EQ(lines.size(), 5u);
  const char* want[] = {"<7>time=", "<6>time=", "<4>time=", "<3>time="};
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i].rfind(want[i], 0), 0u) << lines[i];
  EXPECT_EQ(lines[4].rfind("time=", 0), 0u) << lines[4];
}

}  // namespace
}  // namespace kestrelix::base::log
