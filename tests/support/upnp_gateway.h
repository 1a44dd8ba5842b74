// Test support: a two-namespace test network and the scriptable fake gateway of
// tests/peers/fake_gateway.py.
//
//   client namespace  <- veth ->  gateway namespace
//   10.213.N.2/24                 10.213.N.1/24 (fake gateway: SSDP + HTTP)
//   route 10.214.N.0/24 via .1    10.214.N.1/24 (another subnet behind the gateway)
//
// Everything is created under a prefix with this process's id and removed again by the
// destructors, also when a test fails. Needs root and iproute2; tests skip otherwise.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/netns.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrelix::testing {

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

 private:
  void Build(int n) {
    Sh("ip netns add " + clientNs);
    Sh("ip netns add " + gwNs);
    Sh("ip link add " + clientIf + " netns " + clientNs + " type veth peer name " + gwIf +
       " netns " + gwNs);
    for (const auto& [ns, dev, ip] :
         {std::tuple{clientNs, clientIf, clientIP}, std::tuple{gwNs, gwIf, gwIP}}) {
      Sh("ip -n " + ns + " link set lo up");
      Sh("ip -n " + ns + " addr add " + ip + "/24 dev " + dev);
      Sh("ip -n " + ns + " link set " + dev + " up");
      // SSDP's group goes out over the link (UDA 1.1 section 1.1.2).
      Sh("ip -n " + ns + " route add 239.0.0.0/8 dev " + dev);
    }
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
