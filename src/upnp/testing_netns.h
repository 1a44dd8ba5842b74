// Test support (header only, not part of the library): a two-namespace test network
// and the scriptable fake gateway of tests/upnp/fake_gateway.py.
//
//   client namespace  <- veth ->  gateway namespace
//   10.213.N.2/24                 10.213.N.1/24 (fake gateway: SSDP + HTTP)
//   route 10.214.N.0/24 via .1    10.214.N.1/24 (another subnet behind the gateway)
//
// Everything is created under a prefix with this process's id and removed again by the
// destructors, also when a test fails. Needs root and iproute2; tests skip otherwise.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrelix::upnp::testing {

inline bool CanUseNetns() {
  return ::geteuid() == 0 && std::system("ip netns list >/dev/null 2>&1") == 0;
}

inline void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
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
    std::system(("ip netns del " + clientNs + " 2>/dev/null").c_str());
    std::system(("ip netns del " + gwNs + " 2>/dev/null").c_str());
  }
};

// Moves the calling thread into a named network namespace until destroyed. Sockets
// opened meanwhile (and threads started meanwhile) belong to that namespace.
class InNetns {
 public:
  explicit InNetns(const std::string& ns) {
    home_ = ::open(("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net").c_str(),
                   O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("setns " + ns + " failed");
    }
    ::close(fd);
  }
  ~InNetns() {
    ::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;

 private:
  int home_ = -1;
};

// A directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& tag)
      : path_(std::filesystem::temp_directory_path() /
              ("kxup-" + tag + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A process started with its standard output and error in `log`, ready once `readyText`
// shows in the log; stopped by its PID (SIGTERM) when destroyed.
class Daemon {
 public:
  Daemon(std::vector<std::string> args, const std::filesystem::path& log,
         const std::string& readyText) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find(readyText) != std::string::npos) break;
      if (std::chrono::steady_clock::now() > until) {
        Stop();
        throw std::runtime_error(args[0] + " not ready: " + ss.str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

 private:
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

// The fake gateway process in the gateway namespace. The config is the JSON object of
// fake_gateway.py without "bind", "log" and "ready", which are filled in here.
class FakeGateway {
 public:
  FakeGateway(const TestNetwork& net, nlohmann::json cfg) {
    dir_ = std::filesystem::temp_directory_path() /
           ("kxup-gw-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    cfg["bind"] = net.gwIP;
    cfg["log"] = (dir_ / "log.jsonl").string();
    cfg["ready"] = (dir_ / "ready").string();
    std::ofstream(dir_ / "config.json") << cfg.dump();
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "../../tests/upnp/fake_gateway.py")
            .lexically_normal()
            .string();
    const std::string config = (dir_ / "config.json").string();
    std::vector<std::string> args = {"ip", "netns", "exec", net.gwNs, "python3", script, config};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "ip", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the fake gateway");
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(dir_ / "ready")) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("gateway not ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~FakeGateway() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // Every M-SEARCH and HTTP request the gateway received so far, in order.
  std::vector<nlohmann::json> Log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace kestrelix::upnp::testing
