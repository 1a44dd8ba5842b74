// Test support: a two-namespace test network and the scriptable fake gateway of
// tests/peers/fake_gateway.py.
//
//   client namespace  <- veth ->  gateway namespace
//   10.213.N.2/24                 10.213.N.1/24 (fake gateway: SSDP + HTTP)
//   route 10.214.N.0/24 via .1    10.214.N.1/24 (another subnet behind the gateway)
//
// Everything is created under a prefix with this process's id and removed again by the
// destructors, also when a test fails. Needs root and iproute2; tests skip otherwise.
//
// The two ends know each other's link-layer address from the start (permanent neighbour
// entries), so nothing on the link waits for ARP. The kernel's neighbour table is one for
// the whole host: its limit (gc_thresh3) counts the entries of every namespace, and while
// a run with hundreds of links elsewhere on the host fills it, each new entry is refused
// ("neighbor table overflow") and unicast to an unresolved neighbour is dropped - the
// gateway's SSDP answers, the probe's HTTP requests. Permanent entries are exempt from
// that limit.
#pragma once

#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/ip.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "upnp/link.h"

namespace kestrelix::testing {

// The interfaces of the named namespace as `ip -j addr show` lists them, in the form the
// UPnP probe takes them (upnp/link.h): what the run's own enumeration would give it.
// Throws when `ip` fails or prints something else.
inline upnp::HostInterfaces HostOf(const std::string& ns) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("ip -j -n " + ns + " addr show").c_str(), "r"),
                                          &::pclose);
  if (!p) throw std::runtime_error("popen ip addr failed");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  const nlohmann::json links = nlohmann::json::parse(out);
  const std::pair<const char*, unsigned> kFlags[] = {{"UP", IFF_UP},
                                                     {"LOOPBACK", IFF_LOOPBACK},
                                                     {"MULTICAST", IFF_MULTICAST},
                                                     {"BROADCAST", IFF_BROADCAST},
                                                     {"POINTOPOINT", IFF_POINTOPOINT}};
  upnp::HostInterfaces host;
  for (const nlohmann::json& l : links) {
    upnp::HostInterface h;
    h.name = l.at("ifname");
    for (const std::string f : l.at("flags")) {
      for (const auto& [name, bit] : kFlags) {
        if (f == name) h.flags |= bit;
      }
    }
    for (const nlohmann::json& a : l.value("addr_info", nlohmann::json::array())) {
      if (a.at("family") != "inet") continue;
      h.ipv4.push_back({*base::IP::Parse(a.at("local").get<std::string>()), a.at("prefixlen")});
      if (a.contains("address"))
        h.peers.push_back(*base::IP::Parse(a["address"].get<std::string>()));
    }
    host.push_back(std::move(h));
  }
  return host;
}

// A client namespace linked to a gateway namespace by one veth pair.
class TestNetwork {
 public:
  // `n` (1..250) picks the subnet 10.213.n.0/24 and keeps names of networks apart.
  explicit TestNetwork(int n) {
    const std::string id = std::to_string(::getpid() % 100000) + "n" + std::to_string(n);
    clientNs = "kxupC" + id;
    gwNs = "kxupG" + id;
    clientIf = "kxc" + id;
    gwIf = "kxg" + id;
    clientIP = "10.213." + std::to_string(n) + ".2";
    gwIP = "10.213." + std::to_string(n) + ".1";
    clientMac = Mac(n, 2);
    gwMac = Mac(n, 1);
    otherIP = "10.214." + std::to_string(n) + ".1";
    try {
      Build(n);
    } catch (...) {
      Remove();
      throw;
    }
  }
  ~TestNetwork() { Remove(); }
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  std::string clientNs, gwNs, clientIf, gwIf, clientIP, gwIP, otherIP;
  std::string clientMac, gwMac;  // of clientIf and gwIf

  // Tells the gateway's side the link-layer address of `ip`, a further address of the
  // client's device; gone with the network, or with UnpinClientAddress.
  void PinClientAddress(const std::string& ip) const {
    Sh("ip -n " + gwNs + " neigh replace " + ip + " lladdr " + clientMac + " dev " + gwIf +
       " nud permanent");
  }
  // What removes the pin of `ip` again (a shell command).
  std::string UnpinClientAddress(const std::string& ip) const {
    return "ip -n " + gwNs + " neigh del " + ip + " dev " + gwIf;
  }

 private:
  // A locally administered unicast address, distinct per network and end.
  static std::string Mac(int n, int end) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:6b:78:%02x:00:%02x", n & 0xff, end & 0xff);
    return mac;
  }

  void Build(int n) {
    Sh("ip netns add " + clientNs);
    Sh("ip netns add " + gwNs);
    Sh("ip link add " + clientIf + " netns " + clientNs + " address " + clientMac +
       " type veth peer name " + gwIf + " netns " + gwNs + " address " + gwMac);
    for (const auto& [ns, dev, ip] :
         {std::tuple{clientNs, clientIf, clientIP}, std::tuple{gwNs, gwIf, gwIP}}) {
      Sh("ip -n " + ns + " link set lo up");
      Sh("ip -n " + ns + " addr add " + ip + "/24 dev " + dev);
      Sh("ip -n " + ns + " link set " + dev + " up");
      // SSDP's group goes out over the link (UDA 1.1 section 1.1.2).
      Sh("ip -n " + ns + " route add 239.0.0.0/8 dev " + dev);
    }
    Sh("ip -n " + clientNs + " neigh replace " + gwIP + " lladdr " + gwMac + " dev " + clientIf +
       " nud permanent");
    PinClientAddress(clientIP);
    Sh("ip -n " + gwNs + " addr add " + otherIP + "/24 dev " + gwIf);
    Sh("ip -n " + clientNs + " route add 10.214." + std::to_string(n) + ".0/24 via " + gwIP);
  }
  void Remove() {
    ShStatus("ip netns del " + clientNs);
    ShStatus("ip netns del " + gwNs);
  }
};

// The fake gateway process in the gateway namespace. The config is the JSON object of
// fake_gateway.py without "bind", "log" and "ready", which are filled in here.
class FakeGateway {
 public:
  FakeGateway(const TestNetwork& net, nlohmann::json cfg) : dir_("gw") {
    cfg["bind"] = net.gwIP;
    cfg["log"] = (dir_.path() / "log.jsonl").string();
    cfg["ready"] = (dir_.path() / "ready").string();
    const std::string config = (dir_.path() / "config.json").string();
    std::ofstream(config) << cfg.dump();
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"ip", "netns", "exec", net.gwNs, "python3",
                                 SourcePath("tests/peers/fake_gateway.py"), config});
    if (!WaitUntil([&] { return std::filesystem::exists(dir_.path() / "ready"); })) {
      throw std::runtime_error("gateway not ready");
    }
  }

  // Every M-SEARCH and HTTP request the gateway received so far, in order.
  std::vector<nlohmann::json> Log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  TempDir dir_;  // destroyed after the process has ended
  std::unique_ptr<Process> process_;
};

}  // namespace kestrelix::testing
