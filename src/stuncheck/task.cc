/*
 * Moves a callable to the heap and passes it to a new detached thread, which runs and frees it. A
 * process-wide test counter is checked first and can refuse a start before pthread is touched.
 */
#include "stuncheck/task.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

namespace kestrelix::stuncheck {
namespace {

void* Run(void* arg) {
  // Takes ownership, so the callable and its captures are destroyed on this thread once it
  // returns.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

std::atomic<int> g_startsLeft{-1};  // negative: no test cap

}  // namespace

void LimitTaskStartsForTesting(int n) { g_startsLeft = n; }

base::Error StartDetachedTask(std::function<void()> fn) {
  if (g_startsLeft.load() >= 0 && g_startsLeft.fetch_sub(1) <= 0) {
    // With n = 1, the first start takes 1 to 0 and proceeds; the second takes 0 to -1 and fails.
    // Left at -1, the counter would mean no cap, so 0 is restored.
    g_startsLeft = 0;
    return base::Error::New("pthread_create: " + std::generic_category().message(EAGAIN));
  }
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return base::Error::New("pthread_attr_init: " + std::generic_category().message(rc));
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kTaskStackBytes);
  auto* owned = new std::function<void()>(std::move(fn));
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, Run, owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Run never started, so the callable still belongs to this function.
    delete owned;
    return base::Error::New("pthread_create: " + std::generic_category().message(rc));
  }
  return {};
}

}  // namespace kestrelix::stuncheck
