#include "core/executor.h"

#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "core/upnp_step.h"

namespace kestrelix::core {

namespace log = base::log;

namespace {

// A document without interfaces: its status and message, made now, for `plugin`.
DetectResult Document(std::string status, std::string message, const utils::PluginInfo& plugin) {
  DetectResult doc;
  doc.Status = std::move(status);
  doc.Message = std::move(message);
  doc.Timestamp = std::chrono::system_clock::now();
  doc.Plugin = plugin;
  return doc;
}

// Whether the interface is up now, not at discovery time: it may have gone down or away.
// Logs why not.
bool UpNow(const LinkLookup& links, const InterfaceInfo& iface) {
  const auto flags = links.Flags(iface.Index, iface.Name);
  if (flags.err) {
    log::Error("获取接口信息失败", {{"接口名称", iface.Name}, {"error", flags.err}});
    return false;
  }
  if ((flags.value & IFF_UP) == 0) {
    log::Info("跳过非up状态的接口", {{"接口名称", iface.Name}});
    return false;
  }
  return true;
}

std::string SuccessMessage(std::size_t detected, std::size_t skipped) {
  std::string message = "成功探测 " + std::to_string(detected) + " 个网络接口";
  if (skipped > 0) message += "，跳过 " + std::to_string(skipped) + " 个非活跃接口";
  return message;
}

}  // namespace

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
    return Document("error", "自动发现网络接口失败: " + discovered.err.text(), pluginInfo_);
  }
  const auto& ifaces = discovered.value;
  log::Info("自动发现网络接口完成", {{"count", ifaces.size()}});

  std::vector<NetworkDetectResult> results = detectAll(ctx, ifaces, all.value);
  const std::size_t n = results.size();
  DetectResult doc = Document("success", SuccessMessage(n, ifaces.size() - n), pluginInfo_);
  doc.Interfaces = std::move(results);
  return doc;
}

std::vector<NetworkDetectResult> Executor::detectAll(const base::ContextPtr& ctx,
                                                     const std::vector<InterfaceInfo>& ifaces,
                                                     const std::vector<NetInterface>& all) const {
  std::map<std::string, const NetInterface*> byName;  // names are unique in an enumeration
  for (const NetInterface& ni : all) byName.emplace(ni.name, &ni);
  // Opened before any task, held for the run: the tasks' sockets cannot take its place.
  const LinkLookup links = LinkLookup::Open();
  const auto upnpHost = std::make_shared<const upnp::HostInterfaces>(UPnPHostOf(all));

  // Every interface's pipeline starts now, on the loops in turn; the wait below is for
  // the count of finished pipelines to reach the number started. It has no time limit and
  // does not look at ctx: each step ends by its own bounds.
  struct Finished {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t count = 0;
    std::vector<NetworkDetectResult> results;
  } finished;
  for (const InterfaceInfo& iface : ifaces) {
    net::EventLoop& loop = rt_->NextLoop();
    const NetInterface* link = byName.at(iface.Name);
    loop.Post([this, &loop, &finished, &links, ctx, iface, link, upnpHost] {
      net::Spawn(detectInterface(loop, ctx, iface, link, &links, upnpHost),
                 [&finished](NetworkDetectResult result) {
                   std::lock_guard<std::mutex> lock(finished.mu);
                   if (!result.Name.empty()) finished.results.push_back(std::move(result));
                   ++finished.count;
                   finished.cv.notify_all();
                 });
    });
  }
  rt_->Wait([&] { return finished.count == ifaces.size(); }, finished.mu, finished.cv);
  return std::move(finished.results);
}

net::Task<NetworkDetectResult> Executor::detectInterface(
    net::EventLoop& loop, base::ContextPtr ctx, InterfaceInfo iface, const NetInterface* link,
    const LinkLookup* links, std::shared_ptr<const upnp::HostInterfaces> upnpHost) const {
  log::Info("开始探测接口", {{"接口名称", iface.Name}});
  NetworkDetectResult result;
  result.Index = iface.Index;
  result.Name = iface.Name;
  result.IPv4 = iface.GetPrimaryIPv4();
  result.IPv6 = iface.GetPrimaryIPv6();

  if (!UpNow(*links, iface)) co_return NetworkDetectResult{};
  const std::string privateIPv4 = getPrivateIPv4(*link);

  if (enableNATCheck_ && !result.IPv4.empty()) {
    co_await detectNAT(loop, &result, result.IPv4, "IPv4", "ipv4", true);
  }
  if (enableNATCheck_ && !result.IPv6.empty()) {
    co_await detectNAT(loop, &result, result.IPv6, "IPv6", "ipv6", false);
  }
  if (enableUPnP_ && !privateIPv4.empty()) {
    co_await detectUPnP(loop, &result, privateIPv4, std::move(upnpHost));
  }
  if (enableGeoLocation_) {
    co_await detectGeoLocation(loop, ctx, &result);
  }
  log::Info("接口探测完成", {{"接口名称", iface.Name}});
  co_return result;
}

}  // namespace kestrelix::core
