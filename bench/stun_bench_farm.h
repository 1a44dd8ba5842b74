// Shared by the STUN benchmarks: fake STUN servers in a child process (so the measured
// process holds only the detection's own threads and descriptors), and resource probes.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_stun_server.h"

namespace kestrelix::bench {

// Raises the soft RLIMIT_NOFILE to the hard limit, as the entry does at start.
inline void RaiseNoFile() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

inline void SetSoftNoFile(rlim_t n) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = n < rl.rlim_max ? n : rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

inline rlim_t SoftNoFile() {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

// `n` fake RFC 5780 servers (no NAT, every reply after `delay`) on 127.0.0.1/127.0.0.2
// in a child process. Must be created before the parent starts threads.
class ServerFarm {
 public:
  ServerFarm(int n, std::chrono::milliseconds delay) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::vector<std::unique_ptr<testing::FakeStunServer>> servers;
      std::string list;
      for (int i = 0; i < n; ++i) {
        servers.push_back(std::make_unique<testing::FakeStunServer>());
        servers.back()->SetHandler(testing::NatHandler(
            servers.back().get(), {testing::Mapping::kNone,
                                   testing::Filtering::kEndpointIndependent, true, true, delay}));
        list += (i ? "," : "") + servers.back()->Primary();
      }
      list += "\n";
      (void)!write(fds[1], list.data(), list.size());
      close(fds[1]);
      pause();
      _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<std::size_t>(got));
      if (!text.empty() && text.back() == '\n') break;
    }
    close(fds[0]);
    if (!text.empty()) text.pop_back();
    std::size_t start = 0;
    while (start < text.size()) {
      auto comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      servers_.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
  }
  ~ServerFarm() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::vector<std::string>& servers() const { return servers_; }
  std::string List(int n) const {
    std::string out;
    for (int i = 0; i < n && i < static_cast<int>(servers_.size()); ++i)
      out += (i ? "," : "") + servers_[i];
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> servers_;
};

inline int OpenFds() {
  int n = -2;  // "." and ".."
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 1;  // the directory's own descriptor
}

inline int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// Samples threads and descriptors every few milliseconds while alive; keeps the peaks.
class PeakSampler {
 public:
  PeakSampler()
      : t_([this] {
          while (!stop_) {
            peak_threads_ = std::max(peak_threads_.load(), Threads());
            peak_fds_ = std::max(peak_fds_.load(), OpenFds());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~PeakSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  int peak_threads() const { return peak_threads_; }
  int peak_fds() const { return peak_fds_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_threads_{0};
  std::atomic<int> peak_fds_{0};
  std::thread t_;
};

struct Usage {
  double cpu_s;
  long max_rss_kib;
};
inline Usage GetUsage() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return {
      ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
      ru.ru_maxrss};
}

}  // namespace kestrelix::bench
