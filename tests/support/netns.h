// Test support: running code inside network namespaces the tests create.
//
// Tests that build namespaces name them with a prefix of their own that includes this
// process's id, so runs of other test binaries on the same machine never collide, and
// remove them again (destructors, TearDownTestSuite), also when a test fails.
//
// A network namespace belongs to a thread: sockets a thread opens (and threads it starts)
// while it is inside a namespace belong to that namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrelix::testing {

// Whether this process may create namespaces: root and iproute2.
inline bool CanUseNetns() {
  return ::geteuid() == 0 && std::system("ip netns list >/dev/null 2>&1") == 0;
}

// Runs shell commands with their output discarded; returns the exit status (-1 when the
// shell did not exit normally).
inline int ShStatus(const std::string& cmd) {
  const int rc = std::system(("{ " + cmd + "\n} >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Runs a shell command that must succeed; throws otherwise (for fixture set-up that
// unwinds through destructors).
inline void Sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// Moves the calling thread into the named namespace (/run/netns/NAME) until destroyed,
// then back to the namespace it came from. ok() tells whether the move happened.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& name) {
    home_ = ::open(("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net").c_str(),
                   O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~NetnsScope() {
    if (ok_) ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// A NetnsScope that must succeed: throws when the namespace cannot be entered.
class RequiredNetnsScope : public NetnsScope {
 public:
  explicit RequiredNetnsScope(const std::string& name) : NetnsScope(name) {
    if (!ok()) throw std::runtime_error("setns " + name + " failed");
  }
};

// Runs `fn` on a thread of its own inside the named namespace and waits for it. The
// calling thread stays where it is; threads `fn` starts inherit the namespace. Returns
// false, without running `fn`, when the namespace could not be entered.
[[nodiscard]] inline bool RunInNetns(const std::string& name, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    const NetnsScope in(name);
    entered = in.ok();
    if (entered) fn();
  });
  t.join();
  return entered;
}

// Runs `fn` on a thread of its own inside a new, empty network namespace (only a loopback
// device that is down): nothing it sends can leave. The namespace ends with the thread.
// Returns false, without running `fn`, when the namespace could not be made.
[[nodiscard]] inline bool RunInEmptyNetns(const std::function<void()>& fn) {
  bool made = false;
  std::thread t([&] {
    made = ::unshare(CLONE_NEWNET) == 0;
    if (made) fn();
  });
  t.join();
  return made;
}

}  // namespace kestrelix::testing
