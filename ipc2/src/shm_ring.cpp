/*
 * Moves bytes through a power-of-two ring by copying in at most two pieces and then publishing the
 * new position. Writer and reader mirror each other: Write and Read first go through Check, which
 * loads the peer's position, tests it against the last good one and turns it into a byte count. A
 * bad position ends the call with a zero count and leaves this side's position as it was. MayWrite
 * and MayRead only compare positions, so the count still has to come from Check.
 */
#include "shm_ring.h"

#include <algorithm>
#include <cstring>

namespace trevik::proglibs::ipc2::detail {

namespace {

std::uint64_t LoadAcquire(std::uint64_t& shared) {
    return std::atomic_ref<std::uint64_t>(shared).load(std::memory_order_acquire);
}

void StoreRelease(std::uint64_t& shared, std::uint64_t value) {
    std::atomic_ref<std::uint64_t>(shared).store(value, std::memory_order_release);
}

}  // namespace

// Write and Read use capacity - 1 as an index mask, which works only for a power of two: 4096 &
// 4095 is 0 and passes, 6144 & 6143 is 4096 and fails.
bool IsRingCapacity(std::size_t capacity) {
    return capacity >= 4096 && capacity <= (std::size_t{1} << 30) &&
           (capacity & (capacity - 1)) == 0;
}

const char* RingProblem(RingState state) {
    switch (state) {
        case RingState::kGood:
            return "it is sound";
        case RingState::kBackwards:
            return "its position moved back";
        case RingState::kOverrun:
            return "its position is beyond the ring";
    }
    return "it is broken";
}

// The ring begins empty at start, so a tail still below start in the mapping makes the first Check
// return kBackwards.
RingWriter::RingWriter(RingView view, std::uint64_t start)
    : view_(view), head_(start), lastTail_(start) {
    StoreRelease(view_.positions->head, start);
}

bool RingWriter::MayWrite() const {
    const std::uint64_t tail = LoadAcquire(view_.positions->tail);
    // Only an exactly full ring gives false; a tail past head wraps the difference and still gives
    // true.
    return head_.load(std::memory_order_relaxed) - tail != view_.capacity;
}

RingState RingWriter::Check(std::size_t& room) {
    room = 0;
    const std::uint64_t tail = LoadAcquire(view_.positions->tail);  // read once
    if (tail < lastTail_) {
        return RingState::kBackwards;
    }
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::uint64_t used = head - tail;
    // The order needs its own test because the subtraction wraps: head 5 and tail 2^64 - 1 give a
    // used of 6, which would pass as a fit.
    if (tail > head || used > view_.capacity) {
        return RingState::kOverrun;
    }
    // Moved only after both tests, so a rejected tail never becomes the new baseline.
    lastTail_ = tail;
    room = view_.capacity - static_cast<std::size_t>(used);
    return RingState::kGood;
}

RingState RingWriter::Room(std::size_t& room) {
    return Check(room);
}

RingState RingWriter::Write(const std::uint8_t* from, std::size_t n, std::size_t& written) {
    written = 0;
    std::size_t room = 0;
    if (const RingState state = Check(room); state != RingState::kGood) {
        return state;
    }
    const std::size_t count = std::min(n, room);
    if (count == 0) {
        return RingState::kGood;
    }
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    // With capacity 4096, head 8000 and count 300, at is 3904, first is 192 and the remaining 108
    // bytes go to the start of the ring.
    const std::size_t at = static_cast<std::size_t>(head & (view_.capacity - 1));
    const std::size_t first = std::min(count, view_.capacity - at);
    std::memcpy(view_.bytes + at, from, first);
    std::memcpy(view_.bytes, from + first, count - first);
    head_.store(head + count, std::memory_order_relaxed);
    // Has to follow both copies, or the consumer could read bytes not yet written.
    StoreRelease(view_.positions->head, head + count);
    written = count;
    return RingState::kGood;
}

RingReader::RingReader(RingView view, std::uint64_t start)
    : view_(view), tail_(start), lastHead_(start) {
    StoreRelease(view_.positions->tail, start);
}

bool RingReader::MayRead() const {
    return LoadAcquire(view_.positions->head) != tail_.load(std::memory_order_relaxed);
}

RingState RingReader::Check(std::size_t& available) {
    available = 0;
    const std::uint64_t head = LoadAcquire(view_.positions->head);  // read once
    if (head < lastHead_) {
        return RingState::kBackwards;
    }
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::uint64_t held = head - tail;
    if (head < tail || held > view_.capacity) {
        return RingState::kOverrun;
    }
    lastHead_ = head;
    available = static_cast<std::size_t>(held);
    return RingState::kGood;
}

RingState RingReader::Available(std::size_t& available) {
    return Check(available);
}

RingState RingReader::Read(std::uint8_t* into, std::size_t n, std::size_t& read) {
    read = 0;
    std::size_t available = 0;
    if (const RingState state = Check(available); state != RingState::kGood) {
        return state;
    }
    const std::size_t count = std::min(n, available);
    // An empty ring is kGood with read at 0, not an error.
    if (count == 0) {
        return RingState::kGood;
    }
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t at = static_cast<std::size_t>(tail & (view_.capacity - 1));
    const std::size_t first = std::min(count, view_.capacity - at);
    std::memcpy(into, view_.bytes + at, first);
    std::memcpy(into + first, view_.bytes, count - first);
    tail_.store(tail + count, std::memory_order_relaxed);
    // Gives the room back only after the copies out; any earlier and the producer could overwrite
    // bytes still being read.
    StoreRelease(view_.positions->tail, tail + count);
    read = count;
    return RingState::kGood;
}

}  // namespace trevik::proglibs::ipc2::detail
