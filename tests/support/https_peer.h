// Test support: a scriptable HTTPS peer (tests/peers/geo_server.py) with a CA made at test
// time.
//
// TestCerts() makes a CA and server certificates once per process in a temporary
// directory (removed at exit). A TestServer runs one python3 server process, optionally
// inside a network namespace, and ends it (by its PID) when destroyed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"

namespace kestrelix::testing {

struct Certs {
  std::string dir;
  std::string ca() const { return dir + "/ca.pem"; }
  Certs() {
    char tmpl[] = "/tmp/kxgeo-certs-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    const std::string cmd = "bash " + SourcePath("tests/peers/make-certs") + " " + dir;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-certs failed");
  }
  ~Certs() { std::filesystem::remove_all(dir); }
};

inline const Certs& TestCerts() {
  static const Certs certs;
  return certs;
}

class TestServer {
 public:
  struct Options {
    std::string bind = "127.0.0.1";
    std::string netns;            // empty: the caller's namespace
    std::string cert = "server";  // "server" or "rogue"
    bool plain = false;           // HTTP instead of HTTPS
    int port = 0;                 // 0: the system picks one

    Options& Bind(std::string v) {
      bind = std::move(v);
      return *this;
    }
    Options& Netns(std::string v) {
      netns = std::move(v);
      return *this;
    }
    Options& Cert(std::string v) {
      cert = std::move(v);
      return *this;
    }
    Options& Plain() {
      plain = true;
      return *this;
    }
    Options& Port(int v) {
      port = v;
      return *this;
    }
  };

  TestServer() : TestServer(Options{}) {}
  explicit TestServer(const Options& opt) {
    const Certs& certs = TestCerts();
    char tmpl[] = "/tmp/kxgeo-srv-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    SetScript(nlohmann::json::object());
    std::vector<std::string> args;
    if (!opt.netns.empty()) args = {"ip", "netns", "exec", opt.netns};
    args.insert(args.end(), {"python3", SourcePath("tests/peers/geo_server.py"), "--bind", opt.bind,
                             "--cert", certs.dir + "/" + opt.cert + ".pem", "--key",
                             certs.dir + "/" + opt.cert + ".key", "--script", dir_ + "/script.json",
                             "--log", dir_ + "/log.jsonl", "--port", std::to_string(opt.port)});
    if (opt.plain) args.push_back("--plain");
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a test that crashed
      const int err = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[64] = {0};
    const bool got = out != nullptr && std::fgets(line, sizeof line, out) != nullptr;
    if (out != nullptr) std::fclose(out);
    if (!got || std::sscanf(line, "PORT %d", &port_) != 1) {
      Stop();
      throw std::runtime_error("test server did not start");
    }
  }
  ~TestServer() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "host:port" of this server for `host` (an address or name its certificate names).
  std::string hostport(const std::string& host = "127.0.0.1") const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port_);
  }

  // Replaces the answers (see tests/peers/geo_server.py); takes effect with the next request.
  void SetScript(const nlohmann::json& script) {
    const std::string tmp = dir_ + "/script.json.tmp";
    std::ofstream(tmp) << script.dump();
    std::filesystem::rename(tmp, dir_ + "/script.json");
  }
  void Route(const std::string& target, const nlohmann::json& answer) {
    SetScript({{"routes", {{target, answer}}}});
  }

  // The requests seen so far, oldest first.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/log.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  void ClearRequests() { std::filesystem::remove(dir_ + "/log.jsonl"); }

  // The value of header `name` (exact case) in a logged request, or "<absent>".
  static std::string Header(const nlohmann::json& req, const std::string& name) {
    for (const auto& h : req["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "<absent>";
  }

 private:
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kestrelix::testing
