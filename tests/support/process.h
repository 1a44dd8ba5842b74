// Test support: peer processes (servers, daemons, the Python peers under tests/peers)
// started by a test and ended by their PID when the owner is destroyed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrelix::testing {

// A path inside the source tree, e.g. SourcePath("tests/peers/fake_gateway.py").
inline std::string SourcePath(const std::string& relative) {
  return std::string(KX_SOURCE_DIR) + "/" + relative;
}

// One child process: argv[0] is looked up in PATH; standard output goes to `output` and
// standard error to `errors` (files created or truncated; an empty `errors` shares
// `output`). Ended with SIGTERM, and waited for, by Stop() or the destructor. Throws
// std::runtime_error when the process cannot be started.
class Process {
 public:
  explicit Process(std::vector<std::string> argv, const std::string& output = "/dev/null",
                   const std::string& errors = "") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errors.empty()) {
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `sig` while the process has not been reaped.
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Reaps the process if it has ended, without waiting; true once it has ended.
  bool Exited() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  // The wait status once Exited() or Stop() reaped the process.
  int status() const { return status_; }

  void Stop() { End(SIGTERM); }
  void Kill() { End(SIGKILL); }

 private:
  void End(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int status_ = 0;
};

// Waits until `ready()` holds, checking every 20 ms, for at most `limit`. Returns false
// when the limit passed first.
template <class Pred>
bool WaitUntil(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The whole text of a file ("" when it does not exist).
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process that announces its readiness in its output: ready once `readyText` shows in
// `log` (within 10 s, or the constructor throws).
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, const std::filesystem::path& log,
         const std::string& readyText)
      : process_(argv, log.string()) {
    if (!WaitUntil([&] { return ReadText(log).find(readyText) != std::string::npos; })) {
      process_.Stop();
      throw std::runtime_error(argv[0] + " not ready: " + ReadText(log));
    }
    // Some daemons announce readiness before every socket of theirs listens.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

 private:
  Process process_;
};

}  // namespace kestrelix::testing
