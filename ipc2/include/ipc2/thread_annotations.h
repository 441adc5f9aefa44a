// Locks the compiler checks: Clang's thread-safety attributes
// (-Wthread-safety) under names of the runtime's own, so that they never meet
// a host's macros, and a mutex the analysis knows as a lock. Other compilers
// see plain mutexes.
//
// A member guarded by a lock says so with IPC2_GUARDED_BY(lock); a function
// that needs a lock held says IPC2_REQUIRES(lock); a lock taken while another
// is held is declared IPC2_ACQUIRED_AFTER(other), which is the lock order.
#pragma once

#include <mutex>

#if defined(__clang__)
#define IPC2_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define IPC2_THREAD_ATTRIBUTE(x)
#endif

#define IPC2_CAPABILITY(x) IPC2_THREAD_ATTRIBUTE(capability(x))
#define IPC2_SCOPED_CAPABILITY IPC2_THREAD_ATTRIBUTE(scoped_lockable)
#define IPC2_GUARDED_BY(x) IPC2_THREAD_ATTRIBUTE(guarded_by(x))
#define IPC2_PT_GUARDED_BY(x) IPC2_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define IPC2_ACQUIRED_AFTER(...) IPC2_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define IPC2_ACQUIRED_BEFORE(...) IPC2_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define IPC2_REQUIRES(...) IPC2_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define IPC2_EXCLUDES(...) IPC2_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define IPC2_ACQUIRE(...) IPC2_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define IPC2_RELEASE(...) IPC2_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define IPC2_TRY_ACQUIRE(...) IPC2_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define IPC2_RETURN_CAPABILITY(x) IPC2_THREAD_ATTRIBUTE(lock_returned(x))
#define IPC2_NO_THREAD_SAFETY_ANALYSIS IPC2_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace trevik::proglibs::ipc2::detail {

// A std::mutex the analysis knows as a lock.
class IPC2_CAPABILITY("mutex") Mutex {
  public:
    void lock() IPC2_ACQUIRE() { mutex_.lock(); }
    void unlock() IPC2_RELEASE() { mutex_.unlock(); }
    bool try_lock() IPC2_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
    friend class UniqueLock;
    std::mutex mutex_;
};

// A std::recursive_mutex the analysis knows as a lock. Taking it again on the
// thread that holds it is seen only where the analysis cannot follow the call
// (through a std::function); written out in one function it is an error.
class IPC2_CAPABILITY("mutex") RecursiveMutex {
  public:
    void lock() IPC2_ACQUIRE() { mutex_.lock(); }
    void unlock() IPC2_RELEASE() { mutex_.unlock(); }

  private:
    std::recursive_mutex mutex_;
};

// Holds a lock for its scope (std::lock_guard).
template <class Lockable>
class IPC2_SCOPED_CAPABILITY ScopedLock {
  public:
    explicit ScopedLock(Lockable& mutex) IPC2_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~ScopedLock() IPC2_RELEASE() { mutex_.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

  private:
    Lockable& mutex_;
};

using MutexLock = ScopedLock<Mutex>;
using RecursiveMutexLock = ScopedLock<RecursiveMutex>;

// Holds a Mutex for its scope and lends it to a condition variable, whose
// waits give it up and take it back (std::unique_lock). Waits are written as
// loops around Native(), so the analysis sees each condition read under it.
class IPC2_SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& mutex) IPC2_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueLock() IPC2_RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    // Gives the lock up for a while, and takes it back.
    void Unlock() IPC2_RELEASE() { lock_.unlock(); }
    void Lock() IPC2_ACQUIRE() { lock_.lock(); }

    std::unique_lock<std::mutex>& Native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace trevik::proglibs::ipc2::detail
