/*
 * Rings a futex bell and supplies the steps a waiter on it is built from. The ringer bumps
 * sequence and then reads sleepers, while a waiter adds itself to sleepers and then looks at its
 * condition; sequentially consistent order ensures that one of them sees the other. A process-wide
 * counter limits the spinners, so each successful EnterSpin needs one LeaveSpin.
 */
#include "shm_wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace trevik::proglibs::ipc2::detail {

namespace {

std::atomic<unsigned> spinning{0};

}  // namespace

unsigned MaxSpinningThreads() {
    static const unsigned most = [] {
        const unsigned cores = std::thread::hardware_concurrency();
        // An unknown core count arrives as 0 and means no spinning; 6 cores give 3 places, 32 give
        // 8.
        return cores <= 1 ? 0u : std::min(8u, std::max(1u, cores / 2));
    }();
    return most;
}

void Ring(BellWords& bell) {
    // Comes before the sleepers check so that a waiter holding the old sequence fails its futex
    // wait instead of sleeping through this ring.
    std::atomic_ref<std::uint32_t>(bell.sequence).fetch_add(1, std::memory_order_seq_cst);
    if (std::atomic_ref<std::uint32_t>(bell.sleepers).load(std::memory_order_seq_cst) != 0) {
        // Shared between processes: not a private futex.
        ::syscall(SYS_futex, &bell.sequence, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
}

void SpinBudget::Caught() {
    budget_ = std::min(kMaxSpin, budget_ * 2);
}

void SpinBudget::Slept(std::chrono::nanoseconds waited) {
    budget_ = waited <= kMaxSpin ? kMaxSpin : std::max(kMinSpin, budget_ / 2);
}

namespace bell {

bool EnterSpin(unsigned spare) {
    const unsigned most = MaxSpinningThreads();
    unsigned now = spinning.load(std::memory_order_relaxed);
    do {
        // With most at 4 and spare at 1, a fourth spinner is refused. A failed exchange reloads
        // now, so the limit is tested again.
        if (now + spare >= most) {
            return false;
        }
    } while (!spinning.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
}

void LeaveSpin() {
    spinning.fetch_sub(1, std::memory_order_relaxed);
}

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

std::uint32_t Load(std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(word).load(std::memory_order_seq_cst);
}

void Add(std::uint32_t& word, std::int32_t delta) {
    // A delta of -1 becomes 2^32 - 1, and the wrapping add then takes one off.
    std::atomic_ref<std::uint32_t>(word).fetch_add(static_cast<std::uint32_t>(delta),
                                                   std::memory_order_seq_cst);
}

void Sleep(std::uint32_t& word, std::uint32_t seen, Clock::time_point until) {
    // FUTEX_WAIT takes a relative timeout, so the deadline is converted here.
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) {
        return;
    }
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
    // EAGAIN (rung meanwhile), EINTR and ETIMEDOUT all send the waiter back
    // to look at what it waits for.
    ::syscall(SYS_futex, &word, FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

}  // namespace bell

}  // namespace trevik::proglibs::ipc2::detail
