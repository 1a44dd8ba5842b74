#include "core/executor.h"

#include <net/if.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace kestrelix::core {

namespace log = base::log;

DetectResult Executor::Execute(const base::ContextPtr& ctx) const {
  log::Info("开始自动发现网络接口");
  auto discovered = DiscoverInterfaces();
  if (discovered.err) {
    DetectResult doc;
    doc.Status = "error";
    doc.Message = "自动发现网络接口失败: " + discovered.err.text();
    doc.Timestamp = std::chrono::system_clock::now();
    doc.Plugin = pluginInfo_;
    return doc;
  }
  const auto& ifaces = discovered.value;
  log::Info("自动发现网络接口完成", {{"count", ifaces.size()}});

  std::vector<NetworkDetectResult> results;
  std::mutex mu;  // guards results
  {
    // One task per interface, all at once; joining them all is the wait for the counter
    // to reach zero. The wait has no time limit and does not look at ctx.
    std::vector<std::jthread> tasks;
    tasks.reserve(ifaces.size());
    for (const InterfaceInfo& iface : ifaces) {
      tasks.emplace_back([this, ctx, iface, &results, &mu] {
        NetworkDetectResult result = detectInterface(ctx, iface);
        if (result.Name.empty()) return;
        std::lock_guard<std::mutex> lock(mu);
        results.push_back(std::move(result));
      });
    }
  }

  const auto n = results.size();
  const auto skipped = ifaces.size() - n;
  DetectResult doc;
  doc.Status = "success";
  doc.Message = skipped > 0 ? "成功探测 " + std::to_string(n) + " 个网络接口，跳过 " +
                                  std::to_string(skipped) + " 个非活跃接口"
                            : "成功探测 " + std::to_string(n) + " 个网络接口";
  doc.Timestamp = std::chrono::system_clock::now();
  doc.Plugin = pluginInfo_;
  doc.Interfaces = std::move(results);
  return doc;
}

NetworkDetectResult Executor::detectInterface(const base::ContextPtr& ctx,
                                              const InterfaceInfo& iface) const {
  log::Info("开始探测接口", {{"接口名称", iface.Name}});
  NetworkDetectResult result;
  result.Index = iface.Index;
  result.Name = iface.Name;
  result.IPv4 = iface.GetPrimaryIPv4();
  result.IPv6 = iface.GetPrimaryIPv6();

  // The interface's state now, not at discovery time: it may have gone down or away.
  auto net_iface = InterfaceByName(iface.Name);
  if (net_iface.err) {
    log::Error("获取接口信息失败", {{"接口名称", iface.Name}, {"error", net_iface.err}});
    return {};
  }
  if ((net_iface.value.flags & IFF_UP) == 0) {
    log::Info("跳过非up状态的接口", {{"接口名称", iface.Name}});
    return {};
  }
  const std::string privateIPv4 = getPrivateIPv4(net_iface.value);

  if (enableNATCheck_ && !result.IPv4.empty()) {
    detectNAT(ctx, result, result.IPv4, "IPv4", "ipv4", true);
  }
  if (enableNATCheck_ && !result.IPv6.empty()) {
    detectNAT(ctx, result, result.IPv6, "IPv6", "ipv6", false);
  }
  if (enableUPnP_ && !privateIPv4.empty()) {
    detectUPnP(result, privateIPv4);
  }
  if (enableGeoLocation_) {
    detectGeoLocation(ctx, result);
  }
  log::Info("接口探测完成", {{"接口名称", iface.Name}});
  return result;
}

}  // namespace kestrelix::core
