// A mutex that clang's thread-safety analysis understands (-Wthread-safety, in the clang
// build): libstdc++'s std::mutex carries no annotations, so state it guards could not be
// declared as such. Data members say which mutex guards them (KX_GUARDED_BY), functions
// what they must hold (KX_REQUIRES); the analysis checks every access at compile time. g++
// ignores the annotations.
//
// Thread-safety: a Mutex is a std::mutex; MutexLock holds it for a scope.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KX_THREAD_ANNOTATION(x)
#endif

#define KX_CAPABILITY(x) KX_THREAD_ANNOTATION(capability(x))
#define KX_SCOPED_CAPABILITY KX_THREAD_ANNOTATION(scoped_lockable)
#define KX_GUARDED_BY(x) KX_THREAD_ANNOTATION(guarded_by(x))
#define KX_PT_GUARDED_BY(x) KX_THREAD_ANNOTATION(pt_guarded_by(x))
#define KX_REQUIRES(...) KX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KX_ACQUIRE(...) KX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KX_RELEASE(...) KX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KX_EXCLUDES(...) KX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KX_NO_THREAD_SAFETY_ANALYSIS KX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kestrelix::base {

class KX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KX_ACQUIRE() { mu_.lock(); }
  void Unlock() KX_RELEASE() { mu_.unlock(); }
  // The names std::unique_lock and std::condition_variable_any call.
  void lock() KX_ACQUIRE() { mu_.lock(); }
  void unlock() KX_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds `mu` from construction to the end of the scope.
class KX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KX_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() KX_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace kestrelix::base
