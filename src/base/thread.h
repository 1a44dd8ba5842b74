// Starting a thread without an exception: creation fails on hosts that cap tasks (a pids
// cgroup, RLIMIT_NPROC) and std::jthread reports that by throwing std::system_error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrelix::base {

// A thread running `fn`, or nothing when the system would not create one; then `why`,
// when given, receives the system's reason.
// Dropping the result joins the thread at once.
template <class Fn>
[[nodiscard]] std::optional<std::jthread> StartThread(Fn&& fn, std::string* why = nullptr) {
  try {
    return std::jthread(std::forward<Fn>(fn));
  } catch (const std::system_error& e) {
    if (why != nullptr) *why = e.code().message();
    return std::nullopt;
  }
}

// The seam for code that starts threads: tests hand in one that fails on purpose.
using ThreadStarter = std::function<std::optional<std::jthread>(std::function<void()>)>;

[[nodiscard]] inline std::optional<std::jthread> StartSystemThread(std::function<void()> fn) {
  return StartThread(std::move(fn));
}

}  // namespace kestrelix::base
