// Detached tasks with a small stack, for the many short-lived detection tasks of a vote
// (one per server and interface: thousands at once on a host with many links).
//
// A task owns everything it touches (it captures shared_ptrs or copies); nobody joins
// it, and it never keeps the process alive: the process may exit while tasks still run.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace kestrelix::stuncheck {

// Stack per task. A detection's deepest path is the system resolver for host-name
// servers; 256 KiB leaves ample room (sanitizer builds get more).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kTaskStackBytes = 2 * 1024 * 1024;
#else
inline constexpr std::size_t kTaskStackBytes = 256 * 1024;
#endif

// Starts `fn` on a new detached thread; the thread-creation error when none starts.
[[nodiscard]] base::Error StartDetachedTask(std::function<void()> fn);

// Tests only: from now on at most `n` more tasks start, later starts fail as a capped host's
// would; a negative `n` lifts the cap.
void LimitTaskStartsForTesting(int n);

}  // namespace kestrelix::stuncheck
