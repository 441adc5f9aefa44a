// Waking a peer process through memory shared with it: a bell (a futex word
// and a count of its sleepers) that a side rings after publishing, and a
// wait on it that spins for a bounded, adaptive time before it sleeps.
//
// Spin policy. A waiter first looks at what it waits for in a loop, for at
// most its budget, and only then sleeps on the futex, so a reply that comes
// within microseconds costs no sleep and wake. A client waiting for its
// reply always spins kMaxSpin (shm_channel.h); the server's reader, and a
// writer waiting for room, adapt their budget to what the waits find: a wait that the spin ended
// doubles it (up to kMaxSpin); a wait that slept and still came within kMaxSpin sets it to
// kMaxSpin, since a longer spin would have caught it; any other wait halves it, down to kMinSpin.
// An idle connection's waiter sleeps, costing nothing, however long. At most MaxSpinningThreads()
// threads of a process spin at once (half the machine's cores, at most 8, none on one core); a
// waiter that finds every place taken sleeps at once. A caller that spins for what another thread
// of its process hands it (a reply another caller reads) leaves one place to the waiters on a
// ring, so that the reader it waits for is not the one sent to sleep.
//
// Nothing in the bell is trusted: a peer that writes garbage there can make
// a waiter wake for nothing, or sleep until its wait's slice ends, never
// wait for ever, since every sleep is bounded by the caller's time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace trevik::proglibs::ipc2::detail {

// A bell's two words in the mapping, on a cache line of their own.
struct alignas(64) BellWords {
    std::uint32_t sequence;  // the futex word: grows with each ring
    std::uint32_t sleepers;  // waiters asleep on it, or about to be
};
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free,
              "bell words are lock-free atomics between processes");

// After publishing what a waiter on `bell` waits for: wakes the waiters
// asleep, with a system call only when there may be one.
void Ring(BellWords& bell);

// The longest and shortest spin of a waiter's budget.
inline constexpr std::chrono::nanoseconds kMaxSpin = std::chrono::microseconds(50);
inline constexpr std::chrono::nanoseconds kMinSpin = std::chrono::microseconds(3);

// Threads of this process that may spin at once.
unsigned MaxSpinningThreads();

// A waiter's spin budget (one per waiting role: a connection's reader, its
// writer), adapted by each wait.
class SpinBudget {
  public:
    std::chrono::nanoseconds Current() const { return budget_; }
    // The wait ended while spinning.
    void Caught();
    // The wait slept, `waited` in all.
    void Slept(std::chrono::nanoseconds waited);

  private:
    std::chrono::nanoseconds budget_ = kMaxSpin;
};

// Waits until `ready()` holds or `until` passes: spins first as `budget`
// allows, then sleeps on `bell`. Returns what `ready()` says at the end.
// `ready` reads the shared state it looks at each time it is called.
template <class Ready>
bool WaitOnBell(BellWords& bell, SpinBudget& budget, std::chrono::steady_clock::time_point until,
                Ready ready);

// Spins, as a waiter on a bell would before it sleeps, until `ready()` holds
// or `spin` has passed or no spinning place is free: what `ready()` says at
// the end. For a waiter whose wake comes another way (a condition variable
// of this process), so that a reply handed over within microseconds costs
// no sleep.
// A waiter that spins while another thread of the process waits on a bell
// for what it hands on leaves `spare` places to such waiters: spinning
// there, it must not make them sleep.
template <class Ready>
bool SpinUntil(std::chrono::nanoseconds spin, Ready ready, unsigned spare = 0);

// ---------------------------------------------------------------- internals

namespace bell {

using Clock = std::chrono::steady_clock;

// Takes a spinning place, leaving `spare` of them free; false when there is none.
bool EnterSpin(unsigned spare = 0);
void LeaveSpin();
// One step of a spin: tells the core that this thread waits.
void Relax();
std::uint32_t Load(std::uint32_t& word);
void Add(std::uint32_t& word, std::int32_t delta);
// Sleeps while `word` holds `seen`, until woken or `until`.
void Sleep(std::uint32_t& word, std::uint32_t seen, Clock::time_point until);

}  // namespace bell

template <class Ready>
bool WaitOnBell(BellWords& bell, SpinBudget& budget, std::chrono::steady_clock::time_point until,
                Ready ready) {
    if (ready()) {
        return true;
    }
    const auto start = bell::Clock::now();
    if (budget.Current() > std::chrono::nanoseconds::zero() && bell::EnterSpin()) {
        const auto spinEnd = std::min(until, start + budget.Current());
        bool caught = false;
        for (unsigned step = 1;; ++step) {
            bell::Relax();
            if (ready()) {
                caught = true;
                break;
            }
            if (step % 32 == 0 && bell::Clock::now() >= spinEnd) {
                break;
            }
        }
        bell::LeaveSpin();
        if (caught) {
            budget.Caught();
            return true;
        }
    }
    for (;;) {
        const std::uint32_t seen = bell::Load(bell.sequence);
        bell::Add(bell.sleepers, 1);
        if (ready()) {
            bell::Add(bell.sleepers, -1);
            break;
        }
        if (bell::Clock::now() >= until) {
            bell::Add(bell.sleepers, -1);
            return false;
        }
        bell::Sleep(bell.sequence, seen, until);
        bell::Add(bell.sleepers, -1);
        if (ready()) {
            break;
        }
    }
    budget.Slept(bell::Clock::now() - start);
    return true;
}

template <class Ready>
bool SpinUntil(std::chrono::nanoseconds spin, Ready ready, unsigned spare) {
    if (ready()) {
        return true;
    }
    if (spin <= std::chrono::nanoseconds::zero() || !bell::EnterSpin(spare)) {
        return false;
    }
    const auto end = bell::Clock::now() + spin;
    bool found = false;
    for (unsigned step = 1;; ++step) {
        bell::Relax();
        if (ready()) {
            found = true;
            break;
        }
        if (step % 32 == 0 && bell::Clock::now() >= end) {
            break;
        }
    }
    bell::LeaveSpin();
    return found;
}

}  // namespace trevik::proglibs::ipc2::detail
