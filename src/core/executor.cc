#include "core/executor.h"

#include <net/if.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

namespace kestrelix::core {

namespace log = base::log;

DetectResult Executor::Execute(const base::ContextPtr& ctx) const {
  log::Info("开始自动发现网络接口");
  // One enumeration per run: discovery and the tasks' addresses come from it, and a task
  // asks the system only for its own interface's flags.
  auto all = EnumerateInterfaces();
  auto discovered =
      all.err
          ? base::Result<std::vector<InterfaceInfo>>{{}, base::Wrap("获取网络接口失败", all.err)}
          : DiscoverFrom(all.value);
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

  std::map<std::string, const NetInterface*> byName;  // names are unique in an enumeration
  for (const NetInterface& ni : all.value) byName.emplace(ni.name, &ni);
  // Opened before any task, held for the run: the tasks' sockets cannot take its place.
  const LinkLookup links = LinkLookup::Open();

  std::vector<NetworkDetectResult> results;
  std::mutex mu;  // guards results
  // One task per interface, all at once; RunTasks returns when every task has ended,
  // which is the wait for the counter to reach zero. The wait has no time limit and does
  // not look at ctx.
  RunTasks(ifaces.size(), [&](std::size_t i) {
    const InterfaceInfo iface = ifaces[i];  // the task's own copy
    NetworkDetectResult result = detectInterface(ctx, iface, *byName.at(iface.Name), links);
    if (result.Name.empty()) return;
    std::lock_guard<std::mutex> lock(mu);
    results.push_back(std::move(result));
  });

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
                                              const InterfaceInfo& iface, const NetInterface& link,
                                              const LinkLookup& links) const {
  log::Info("开始探测接口", {{"接口名称", iface.Name}});
  NetworkDetectResult result;
  result.Index = iface.Index;
  result.Name = iface.Name;
  result.IPv4 = iface.GetPrimaryIPv4();
  result.IPv6 = iface.GetPrimaryIPv6();

  // The interface's state now, not at discovery time: it may have gone down or away.
  const auto flags = links.Flags(iface.Index, iface.Name);
  if (flags.err) {
    log::Error("获取接口信息失败", {{"接口名称", iface.Name}, {"error", flags.err}});
    return {};
  }
  if ((flags.value & IFF_UP) == 0) {
    log::Info("跳过非up状态的接口", {{"接口名称", iface.Name}});
    return {};
  }
  const std::string privateIPv4 = getPrivateIPv4(link);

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

void RunTasks(std::size_t count, const std::function<void(std::size_t)>& task,
              const base::ThreadStarter& start) {
  std::atomic<std::size_t> next{0};
  // Bounded by `count`: every turn takes a fresh index or ends.
  const auto drain = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) task(i);
  };
  std::vector<std::jthread> workers;  // joined on the way out
  workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto worker = start(drain);
    if (!worker) break;  // the system caps our threads: the queue takes the rest
    workers.push_back(std::move(*worker));
  }
  drain();
}

}  // namespace kestrelix::core
