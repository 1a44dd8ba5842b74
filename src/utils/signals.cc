/*
 * Turns blocked signals into values that ordinary code can wait for. SetupSignals blocks them,
 * then starts a receiver that reads each from a descriptor and calls Offer; the holder of the
 * returned queue calls Take and can pass the number to HandleSignal. The receiver must start after
 * the block, because a new thread inherits its creator's mask.
 */
#include "utils/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/log.h"
#include "base/thread.h"

namespace kestrelix::utils {

// mu guards slot; an empty slot means there is room.
struct SignalQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> slot;
};

std::shared_ptr<SignalQueue::State> SignalQueue::MakeState() { return std::make_shared<State>(); }

bool SignalQueue::Offer(int sig) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->slot) return false;
    state_->slot = sig;
  }
  state_->cv.notify_one();
  return true;
}

int SignalQueue::Take() {
  std::unique_lock<std::mutex> lock(state_->mu);
  // The predicate covers spurious wakeups and a signal offered before the wait began.
  state_->cv.wait(lock, [&] { return state_->slot.has_value(); });
  const int sig = *state_->slot;
  state_->slot.reset();
  return sig;
}

namespace {

sigset_t SubscribedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

std::shared_ptr<SignalQueue> SetupSignals() {
  const sigset_t set = SubscribedSignals();
  // Made before the mask changes, so a failure here leaves the caller's signal handling as it was.
  base::UniqueFd fd(signalfd(-1, &set, SFD_CLOEXEC));
  if (!fd.valid()) return nullptr;
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return nullptr;
  // An ignored signal is discarded before it can become pending (SIGUSR1 is ignored until
  // now; a shell ignores SIGINT in background jobs): restore the default dispositions,
  // which cannot act while the signals are blocked everywhere.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGUSR1, SIG_DFL);
  auto queue = std::make_shared<SignalQueue>();
  // The receiver lives as long as the process; it owns the descriptor and its queue.
  std::string why;
  auto receiver = base::StartThread(
      [fd = std::make_shared<base::UniqueFd>(std::move(fd)), queue] {
        for (;;) {
          signalfd_siginfo info;
          const ssize_t n = read(fd->get(), &info, sizeof info);
          if (n < 0 && errno == EINTR) continue;
          // Any other error or a short read leaves no whole record in info, so the receiver ends.
          if (n != static_cast<ssize_t>(sizeof info)) return;
          queue->Offer(static_cast<int>(info.ssi_signo));
        }
      },
      &why);
  if (!receiver) {
    // With no receiver to read them, signals left blocked would stay pending and SIGINT could not
    // stop the process.
    ReleaseSignals();
    base::log::Error("启动信号处理失败", {{"error", why}});
    return nullptr;
  }
  receiver->detach();
  return queue;
}

void ReleaseSignals() {
  const sigset_t set = SubscribedSignals();
  // The mask belongs to the calling thread alone, while the disposition set below holds for the
  // whole process.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  signal(SIGUSR1, SIG_IGN);
}

// Runs as a plain call, not as an installed handler, so it may log, allocate and call back freely.
void HandleSignal(int sig, const std::function<void()>& cancel, const StatusOutput& outputResult,
                  const std::string& pluginName, const std::string& pluginVersion) {
  switch (sig) {
    case SIGINT:
    case SIGTERM:
      base::log::Info("收到停止信号，正在优雅关闭...");
      cancel();
      return;
    case SIGUSR1: {
      base::log::Info("收到状态查询信号");
      ProbeResult status;
      status.Status = "running";
      status.Message = "插件正在运行";
      status.Timestamp = std::chrono::system_clock::now();
      status.Plugin = PluginInfo{pluginName, pluginVersion};
      outputResult(status, "json");
      return;
    }
    default:
      return;
  }
}

}  // namespace kestrelix::utils
