// A single-producer, single-consumer byte ring in memory shared with a peer
// process that is not trusted.
//
// The ring's bytes and its two positions live in the shared mapping; each
// side keeps its own position and the ring's capacity in private memory and
// never reads them back from the mapping. The positions count bytes from the
// start and only grow (64 bits do not wrap); the byte at position p is at
// p mod capacity. Each side reads the other's position once per operation,
// into a local, checks it (it never moves backwards, and the bytes between
// the two positions fit the ring) and then copies bytes in or out: nothing
// the peer writes is read twice, and nothing outside the ring is touched.
// The positions are atomics on the mapping (std::atomic_ref): a producer
// publishes its bytes with a release store of its position, the consumer
// takes them with an acquire load, and the other way round for room.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace trevik::proglibs::ipc2::detail {

// One ring's positions, each on a cache line of its own, in the mapping.
struct RingPositions {
    alignas(64) std::uint64_t head;  // written by the producer: bytes written
    alignas(64) std::uint64_t tail;  // written by the consumer: bytes taken
};
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free,
              "ring positions are lock-free atomics between processes");

// A ring as one side sees it: its positions and bytes in the mapping, and
// its capacity (a power of two) as this side set it up.
struct RingView {
    RingPositions* positions = nullptr;
    std::uint8_t* bytes = nullptr;
    std::size_t capacity = 0;
};

// Whether `capacity` can be a ring's: a power of two of at least 4 KiB and
// at most 1 GiB.
bool IsRingCapacity(std::size_t capacity);

// What the peer's position said, once checked.
enum class RingState {
    kGood,
    kBackwards,  // the peer's position moved back
    kOverrun,    // the positions are further apart than the ring holds
};

// Text for a state other than kGood, for a report ("its position moved back").
const char* RingProblem(RingState state);

// The producer's side. One thread at a time.
class RingWriter {
  public:
    // Starts at `start`, the position both sides agreed on (0 for a new ring).
    explicit RingWriter(RingView view, std::uint64_t start = 0);

    // Copies as many of the `n` bytes at `from` as there is room for into
    // the ring and publishes them: how many, in `written`. kGood unless the
    // consumer's position is broken, when nothing is written.
    RingState Write(const std::uint8_t* from, std::size_t n, std::size_t& written);
    // The room there is now, or 0 with a broken state.
    RingState Room(std::size_t& room);
    // Whether a write may go on now: room, or a broken state for the write
    // to find. Safe from any thread, while another writes.
    bool MayWrite() const;
    // Bytes written so far.
    std::uint64_t Position() const { return head_.load(std::memory_order_relaxed); }

  private:
    RingState Check(std::size_t& room);

    RingView view_;
    // Own position, kept here; atomic only for MayWrite from other threads.
    std::atomic<std::uint64_t> head_{0};
    std::uint64_t lastTail_ = 0;  // the consumer's, as last seen
};

// The consumer's side. One thread at a time.
class RingReader {
  public:
    explicit RingReader(RingView view, std::uint64_t start = 0);

    // Copies up to `n` bytes of what the producer has published out of the
    // ring into `into` and gives their room back: how many, in `read`.
    // kGood unless the producer's position is broken, when nothing is read.
    RingState Read(std::uint8_t* into, std::size_t n, std::size_t& read);
    // The bytes there are to read now, or 0 with a broken state.
    RingState Available(std::size_t& available);
    // Whether a read may go on now: bytes, or a broken state for the read
    // to find. Safe from any thread, while another reads.
    bool MayRead() const;
    std::uint64_t Position() const { return tail_.load(std::memory_order_relaxed); }

  private:
    RingState Check(std::size_t& available);

    RingView view_;
    std::atomic<std::uint64_t> tail_{0};
    std::uint64_t lastHead_ = 0;
};

}  // namespace trevik::proglibs::ipc2::detail
