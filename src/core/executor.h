// The executor: one whole detection over every discovered interface.
//
// Execute discovers the interfaces, runs detectInterface for all of them at once (one
// thread per interface, as many as the system lets it start: RunTasks), waits for every
// task without a time limit and builds the result document. The steps of the
// per-interface pipeline live in their own files: nat_step.cc (detectNAT), upnp_step.cc
// (detectUPnP), geo_step.cc (detectGeoLocation).
//
// Thread-safety: an Executor is immutable once built; Execute may run concurrently.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/thread.h"
#include "core/interfaces.h"
#include "core/result.h"
#include "net/coro.h"
#include "utils/status.h"

namespace kestrelix::core {

class Executor {
 public:
  Executor(bool enableNATCheck, bool enableUPnP, bool enableGeoLocation,
           utils::PluginInfo pluginInfo)
      : enableNATCheck_(enableNATCheck),
        enableUPnP_(enableUPnP),
        enableGeoLocation_(enableGeoLocation),
        pluginInfo_(std::move(pluginInfo)) {}

  // Never fails: a failed discovery gives a document with Status "error".
  DetectResult Execute(const base::ContextPtr& ctx) const;

  // The per-interface pipeline. A record with an empty Name means "skipped". `link` is
  // the interface's record from the run's one enumeration (its addresses give the
  // private IPv4 address); `links` answers whether it is up now.
  NetworkDetectResult detectInterface(const base::ContextPtr& ctx, const InterfaceInfo& iface,
                                      const NetInterface& link, const LinkLookup& links) const;

  // NAT step for one address of the interface (IPv4 or IPv6); writes into `result`.
  void detectNAT(const base::ContextPtr& ctx, NetworkDetectResult& result, const std::string& ip,
                 const std::string& ipType, const std::string& protocol, bool isIPv4) const;
  // UPnP step from the interface's private IPv4 address (never empty).
  void detectUPnP(NetworkDetectResult& result, const std::string& privateIPv4) const;
  // The same as a coroutine on `loop`; `*result` and the Executor outlive the task.
  net::Task<void> detectUPnPOnLoop(net::EventLoop& loop, NetworkDetectResult* result,
                                   std::string privateIPv4) const;
  // Geolocation step through connections bound to the interface.
  void detectGeoLocation(const base::ContextPtr& ctx, NetworkDetectResult& result) const;
  // The same as a coroutine on `loop` (resumes there); `result` must outlive it.
  net::Task<void> detectGeoLocationOnLoop(net::EventLoop& loop, base::ContextPtr ctx,
                                          NetworkDetectResult* result) const;

  const utils::PluginInfo& pluginInfo() const { return pluginInfo_; }

 private:
  const bool enableNATCheck_;
  const bool enableUPnP_;
  const bool enableGeoLocation_;
  const utils::PluginInfo pluginInfo_;
};

// Runs task(0) ... task(count - 1), each exactly once, all at once where the system
// allows: one thread per task is started through `start` until a start fails; the
// tasks not yet taken then wait in a queue for a thread that finished its own, and the
// calling thread takes from the queue too (with no thread at all it runs every task,
// one after another). Returns after every task has returned.
void RunTasks(std::size_t count, const std::function<void(std::size_t)>& task,
              const base::ThreadStarter& start = base::StartSystemThread);

inline Executor NewExecutorWithPluginInfo(bool enableNATCheck, bool enableUPnP,
                                          bool enableGeoLocation, utils::PluginInfo pluginInfo) {
  return Executor(enableNATCheck, enableUPnP, enableGeoLocation, std::move(pluginInfo));
}

}  // namespace kestrelix::core
