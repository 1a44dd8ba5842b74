// The executor: one whole detection over every discovered interface.
//
// Execute discovers the interfaces, runs every interface's pipeline at once as a coroutine
// on the loops of the run's Runtime (net/runtime.h), waits for every one without a time
// limit and builds the result document. No thread is started per interface or per server:
// the threads of a run do not grow with its links. The steps of the pipeline live in
// their own files: nat_step.cc (detectNAT), upnp_step.cc (detectUPnP),
// geo_step.cc (detectGeoLocation); each is a coroutine that the pipeline awaits.
//
// Thread-safety: an Executor is immutable once built; Execute may run concurrently. The
// Runtime it is given outlives it and every task it starts.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/interfaces.h"
#include "core/result.h"
#include "net/coro.h"
#include "net/event_loop.h"
#include "net/runtime.h"
#include "upnp/link.h"
#include "utils/status.h"

namespace kestrelix::core {

class Executor {
 public:
  Executor(const net::Runtime& rt, bool enableNATCheck, bool enableUPnP, bool enableGeoLocation,
           utils::PluginInfo pluginInfo)
      : rt_(&rt),
        enableNATCheck_(enableNATCheck),
        enableUPnP_(enableUPnP),
        enableGeoLocation_(enableGeoLocation),
        pluginInfo_(std::move(pluginInfo)) {}

  // Never fails: a failed discovery gives a document with Status "error".
  DetectResult Execute(const base::ContextPtr& ctx) const;

  // The per-interface pipeline, on `loop`: its steps one after another, in their order. A
  // record with an empty Name means "skipped". `link` is the interface's record from the
  // run's one enumeration (its addresses give the private IPv4 address); `links` answers
  // whether it is up now. Both outlive the task. `upnpHost` is the same enumeration as the
  // UPnP step needs it (core/upnp_step.h).
  net::Task<NetworkDetectResult> detectInterface(
      net::EventLoop& loop, base::ContextPtr ctx, InterfaceInfo iface, const NetInterface* link,
      const LinkLookup* links, std::shared_ptr<const upnp::HostInterfaces> upnpHost) const;

  // The steps, as coroutines on `loop` (they resume there); each writes into `*result`.
  // `*result` and the Executor outlive the task.

  // NAT step for one address of the interface (IPv4 or IPv6).
  net::Task<void> detectNAT(net::EventLoop& loop, NetworkDetectResult* result, std::string ip,
                            std::string ipType, std::string protocol, bool isIPv4) const;
  // The UPnP step from the interface's private IPv4 address (never empty); `host` lists
  // the host's interfaces from the run's enumeration.
  net::Task<void> detectUPnP(net::EventLoop& loop, NetworkDetectResult* result,
                             std::string privateIPv4,
                             std::shared_ptr<const upnp::HostInterfaces> host) const;
  // Geolocation step through connections bound to the interface.
  net::Task<void> detectGeoLocation(net::EventLoop& loop, base::ContextPtr ctx,
                                    NetworkDetectResult* result) const;

  const utils::PluginInfo& pluginInfo() const { return pluginInfo_; }
  // The loops, budgets and resolver the steps run with.
  const net::Runtime& runtime() const { return *rt_; }

 private:
  // Starts every interface's pipeline at once and waits for all of them; the records of
  // the interfaces not skipped, in the order their pipelines finished. `all` is the run's
  // enumeration that `ifaces` were discovered from.
  std::vector<NetworkDetectResult> detectAll(const base::ContextPtr& ctx,
                                             const std::vector<InterfaceInfo>& ifaces,
                                             const std::vector<NetInterface>& all) const;

  const net::Runtime* const rt_;
  const bool enableNATCheck_;
  const bool enableUPnP_;
  const bool enableGeoLocation_;
  const utils::PluginInfo pluginInfo_;
};

inline Executor NewExecutorWithPluginInfo(const net::Runtime& rt, bool enableNATCheck,
                                          bool enableUPnP, bool enableGeoLocation,
                                          utils::PluginInfo pluginInfo) {
  return Executor(rt, enableNATCheck, enableUPnP, enableGeoLocation, std::move(pluginInfo));
}

}  // namespace kestrelix::core
