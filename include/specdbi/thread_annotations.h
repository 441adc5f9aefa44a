// Locks the compiler checks in the library: Clang's thread-safety attributes
// (-Wthread-safety) under names of the library's own, and a mutex and its
// scoped lock that the analysis knows as such. The library relies on the
// runtime's published contract alone, so it keeps these itself rather than
// borrow the runtime's. Other compilers see a plain mutex.
//
// A member guarded by a lock says so with SPECDBI_GUARDED_BY(lock); a
// function that needs a lock held says SPECDBI_REQUIRES(lock).
#pragma once

#include <mutex>

#if defined(__clang__)
#define SPECDBI_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define SPECDBI_THREAD_ATTRIBUTE(x)
#endif

#define SPECDBI_CAPABILITY(x) SPECDBI_THREAD_ATTRIBUTE(capability(x))
#define SPECDBI_SCOPED_CAPABILITY SPECDBI_THREAD_ATTRIBUTE(scoped_lockable)
#define SPECDBI_GUARDED_BY(x) SPECDBI_THREAD_ATTRIBUTE(guarded_by(x))
#define SPECDBI_PT_GUARDED_BY(x) SPECDBI_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define SPECDBI_ACQUIRED_AFTER(...) SPECDBI_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define SPECDBI_REQUIRES(...) SPECDBI_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define SPECDBI_EXCLUDES(...) SPECDBI_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define SPECDBI_ACQUIRE(...) SPECDBI_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define SPECDBI_RELEASE(...) SPECDBI_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

namespace trevik::iface::specdbi::detail {

// A std::mutex the analysis knows as a lock.
class SPECDBI_CAPABILITY("mutex") Mutex {
  public:
    void lock() SPECDBI_ACQUIRE() { mutex_.lock(); }
    void unlock() SPECDBI_RELEASE() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope (std::lock_guard).
class SPECDBI_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) SPECDBI_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() SPECDBI_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

}  // namespace trevik::iface::specdbi::detail
