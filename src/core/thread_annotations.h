// Lock annotations for clang's thread-safety analysis (-Wthread-safety), and a mutex and lock
// guard that carry them. Other compilers see plain code. Shared state says which lock guards it
// (GUARDED_BY) next to its declaration; functions that expect the caller to hold a lock say so
// (REQUIRES).
#pragma once

#include <mutex>

#if defined(__clang__)
#define VEK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VEK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VEK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VEK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VEK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VEK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VEK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VEK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VEK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VEK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VEK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VEK_THREAD_ANNOTATION(no_thread_safety_analysis)

// std::mutex with the annotations; lockable by std::unique_lock too (for condition variables,
// which the analysis does not follow).
class CAPABILITY("mutex") annotated_mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds an annotated_mutex for its scope.
class SCOPED_CAPABILITY mutex_lock {
 public:
  explicit mutex_lock(annotated_mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~mutex_lock() RELEASE() { mutex_.unlock(); }
  mutex_lock(const mutex_lock&) = delete;
  mutex_lock& operator=(const mutex_lock&) = delete;

 private:
  annotated_mutex& mutex_;
};
