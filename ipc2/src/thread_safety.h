// Locks the compiler checks: Clang's thread-safety attributes (-Wthread-safety)
// on a mutex of the runtime's own, nothing with other compilers.
//
// A member guarded by a lock says so with GUARDED_BY(lock); a function that
// needs a lock held says REQUIRES(lock); a lock taken while another is held
// is declared ACQUIRED_AFTER(other), which is the lock order.
#pragma once

#include <mutex>

#if defined(__clang__)
#define IPC2_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define IPC2_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) IPC2_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY IPC2_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) IPC2_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) IPC2_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) IPC2_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) IPC2_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define REQUIRES(...) IPC2_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) IPC2_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) IPC2_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) IPC2_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) IPC2_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) IPC2_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS IPC2_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace trevik::proglibs::ipc2::detail {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
    friend class UniqueLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope (std::lock_guard).
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& mutex_;
};

// Holds a Mutex for its scope and lends it to a condition variable, whose
// waits give it up and take it back (std::unique_lock). Waits are written as
// loops around Native(), so the analysis sees each condition read under it.
class SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    // Gives the lock up for a while, and takes it back.
    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { lock_.lock(); }

    std::unique_lock<std::mutex>& Native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace trevik::proglibs::ipc2::detail
