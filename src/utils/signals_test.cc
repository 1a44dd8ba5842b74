/*
 * Exercises the queue and the signal actions by direct calls, raising no real signal and starting
 * no thread. Each Take follows a successful Offer, since on an empty queue it would block the test
 * forever.
 */
#include "utils/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace kestrelix::utils {
namespace {

TEST(SignalQueueTest, HoldsOneAndDropsTheRest) {
  SignalQueue q;
  EXPECT_TRUE(q.Offer(SIGUSR1));
  EXPECT_FALSE(q.Offer(SIGINT));  // full: dropped, never waits
  EXPECT_EQ(q.Take(), SIGUSR1);
  EXPECT_TRUE(q.Offer(SIGTERM));
  EXPECT_EQ(q.Take(), SIGTERM);
}

TEST(HandleSignalTest, ActionsPerSignal) {
  std::vector<std::string> lines;
  base::log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  int cancels = 0;
  std::vector<std::pair<ProbeResult, std::string>> outputs;
  const auto cancel = [&] { ++cancels; };
  const auto out = [&](const ProbeResult& r, const std::string& f) { outputs.emplace_back(r, f); };

  HandleSignal(SIGINT, cancel, out, "kestrelix", "1.0.9");
  HandleSignal(SIGTERM, cancel, out, "kestrelix", "1.0.9");
  HandleSignal(SIGUSR1, cancel, out, "kestrelix", "1.0.9");
  // SIGHUP reaches the default branch, so it adds no cancel, output or log line to the counts
  // below.
  HandleSignal(SIGHUP, cancel, out, "kestrelix", "1.0.9");
  // The sink refers to the local lines, so it is removed before the ASSERT checks, which can leave
  // the test early.
  base::log::SetSinkForTest(nullptr);

  EXPECT_EQ(cancels, 2);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].second, "json");
  EXPECT_EQ(outputs[0].first.Status, "running");
  EXPECT_EQ(outputs[0].first.Message, "插件正在运行");
  EXPECT_EQ(outputs[0].first.Plugin.Name, "kestrelix");
  EXPECT_EQ(outputs[0].first.Plugin.Version, "1.0.9");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=INFO msg=收到停止信号，正在优雅关闭...\n"), std::string::npos);
  EXPECT_NE(lines[2].find("level=INFO msg=收到状态查询信号\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrelix::utils
