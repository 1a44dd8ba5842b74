#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/executor.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "support/own_runtime.h"

namespace kestrelix::core {
namespace {

// The step as a coroutine on `loop`, waited for.
void DetectOnLoop(const Executor& e, net::EventLoop& loop, NetworkDetectResult* r,
                  const std::string& ip) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  loop.Post([&e, &loop, r, ip, done] {
    net::Spawn(e.detectUPnPOnLoop(loop, r, ip), [done] { done->set_value(); });
  });
  ended.wait();
}

// Failures that end the probe before anything is sent: one error line, no UPnP field,
// and the step's single log line.
TEST(DetectUPnPTest, ProbeFailureBecomesOneErrorLine) {
  struct Case {
    std::string ip;
    std::string line;
  } cases[] = {
      {"not-an-ip", "UPnP探测失败: invalid IP: not-an-ip"},
      // No interface owns this documentation address: the bind fails, nothing is sent.
      {"203.0.113.77",
       "UPnP探测失败: bind to 203.0.113.77 failed: Cannot assign requested address"},
  };
  testing::OwnRuntime own;
  net::EventLoop& loop = own.loop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    std::vector<std::string> lines;
    base::log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
    Executor e(own.rt(), false, true, false, utils::PluginInfo{"kestrelix", "1.0.9"});
    NetworkDetectResult r;
    r.Name = "eth0";
    r.Errors = {"earlier"};
    DetectOnLoop(e, loop, &r, c.ip);
    base::log::SetSinkForTest(nullptr);

    EXPECT_EQ(r.Errors, (std::vector<std::string>{"earlier", c.line}));
    EXPECT_FALSE(r.UPnPEnabled);
    EXPECT_EQ(r.UPnPGateway, "");
    EXPECT_EQ(r.UPnPDevice, "");
    EXPECT_EQ(r.UPnPPublicIP, "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=INFO msg=开始UPnP探测 接口名称=eth0 IP=" + c.ip + "\n"),
              std::string::npos)
        << lines[0];
  }
}

}  // namespace
}  // namespace kestrelix::core
