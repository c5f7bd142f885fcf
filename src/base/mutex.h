// A mutex whose reach the compiler checks. State written QM_GUARDED_BY(mu) may be read or
// written only while `mu` is held, a function written QM_REQUIRES(mu) may be called only so, and
// one written QM_EXCLUDES(mu) (it takes the lock itself, or sends, waits or calls out) never so.
// Clang's thread-safety analysis checks every use (the clang builds make a breach an error);
// other compilers take the marks as comments.
//
// The analysis knows a lock by the expression that names it: take it through the same name
// that the guarded state is written with (`m.mu` for `m.field`), never through an alias.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QM_THREAD_ANNOTATION(x)
#endif

#define QM_CAPABILITY(kind) QM_THREAD_ANNOTATION(capability(kind))
#define QM_SCOPED_CAPABILITY QM_THREAD_ANNOTATION(scoped_lockable)
#define QM_GUARDED_BY(mu) QM_THREAD_ANNOTATION(guarded_by(mu))
#define QM_REQUIRES(...) QM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QM_EXCLUDES(...) QM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QM_ACQUIRE(...) QM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QM_RELEASE(...) QM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace qm {

class QM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QM_ACQUIRE() { m_.lock(); }
  void Unlock() QM_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex for the rest of its scope.
class QM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QM_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() QM_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace qm
