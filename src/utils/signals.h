// Signal subscription and handling: SIGINT/SIGTERM ask the run to stop, SIGUSR1 asks for
// a status document.
//
// SetupSignals blocks the three signals in the calling thread - and so in every thread
// created after it, which keeps blocking calls elsewhere free of EINTR - and starts a
// receiver thread that takes them from a signalfd and offers each to a queue with room
// for one signal. Delivery never waits: a signal that finds the queue full is dropped.
// Call it before any other thread exists.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "utils/status.h"

namespace kestrelix::utils {

// A first-in first-out queue with room for one signal.
// Thread-safety: Offer and Take are safe for concurrent access.
class SignalQueue {
 public:
  SignalQueue() = default;
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Puts sig in the queue unless it is full; never waits. Returns false when dropped.
  bool Offer(int sig);
  // Waits for the next signal and takes it.
  int Take();

 private:
  struct State;
  std::shared_ptr<State> state_ = MakeState();
  static std::shared_ptr<State> MakeState();
};

// Subscribes to SIGINT, SIGTERM and SIGUSR1 and returns the queue they arrive on. From
// its return on, these signals no longer end the process. Returns nullptr when the
// subscription could not be made (no descriptor, or no thread for the receiver: that is
// logged); the stop signals then keep their default actions.
[[nodiscard]] std::shared_ptr<SignalQueue> SetupSignals();

// Gives the subscription up in the calling thread and every thread it starts later,
// for a run that has no watcher to take the queue: SIGINT and SIGTERM end the process
// again by their default action, SIGUSR1 is ignored.
void ReleaseSignals();

using StatusOutput = std::function<void(const ProbeResult&, const std::string& format)>;

// SIGINT/SIGTERM: log the stop line, call cancel. SIGUSR1: log, write the status document
// in JSON through outputResult. Other signals: nothing.
void HandleSignal(int sig, const std::function<void()>& cancel, const StatusOutput& outputResult,
                  const std::string& pluginName, const std::string& pluginVersion);

}  // namespace kestrelix::utils
