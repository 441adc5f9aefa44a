// The blocks of implementation objects that each thread keeps (impl_blocks.h).

#include "impl_blocks.h"

#include <array>

namespace trevik::iface::specdbi::detail {

namespace {

// Size classes: 16, 32, ... kLargestKeptBlock bytes.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = kLargestKeptBlock / kGranule;

constexpr std::size_t ClassOf(std::size_t size) noexcept {
    return (size - 1) / kGranule;
}
constexpr std::size_t ClassBytes(std::size_t sizeClass) noexcept {
    return (sizeClass + 1) * kGranule;
}

// A kept block, linked through its first bytes.
struct KeptBlock {
    KeptBlock* next;
};

// One thread's kept blocks. Trivially destructible, so it stays readable for
// the whole life of the thread, also while other objects of the thread (or,
// on the main thread, static objects) are destroyed after the blocks went
// back to the heap.
struct ThreadBlocks {
    enum class State : unsigned char { kNone, kKeeping, kEnded };
    std::array<KeptBlock*, kClasses> lists{};
    std::size_t bytes = 0;
    State state = State::kNone;
};

constinit thread_local ThreadBlocks tBlocks;

// Made when a thread first keeps a block; gives every kept block back to the
// heap when the thread ends, and from then on the thread keeps none.
struct ThreadEnd {
    ThreadEnd() noexcept { tBlocks.state = ThreadBlocks::State::kKeeping; }
    ~ThreadEnd() {
        for (std::size_t sizeClass = 0; sizeClass < kClasses; ++sizeClass) {
            while (KeptBlock* block = tBlocks.lists[sizeClass]) {
                tBlocks.lists[sizeClass] = block->next;
                ::operator delete(block);
            }
        }
        tBlocks.bytes = 0;
        tBlocks.state = ThreadBlocks::State::kEnded;
    }
    ThreadEnd(const ThreadEnd&) = delete;
    ThreadEnd& operator=(const ThreadEnd&) = delete;
};

bool Keeping() noexcept {
    if (tBlocks.state == ThreadBlocks::State::kKeeping) [[likely]] {
        return true;
    }
    if (tBlocks.state == ThreadBlocks::State::kEnded) {
        return false;
    }
    thread_local ThreadEnd end;  // its destructor runs at the thread's end
    static_cast<void>(end);
    return true;
}

}  // namespace

void* TakeBlock(std::size_t size) {
    if (!kBlockCache || size == 0 || size > kLargestKeptBlock) {
        return ::operator new(size);
    }
    // Every block of a class has the class's size, so that any object of the
    // class can take it again.
    const std::size_t sizeClass = ClassOf(size);
    if (KeptBlock* block = tBlocks.lists[sizeClass]) {
        tBlocks.lists[sizeClass] = block->next;
        tBlocks.bytes -= ClassBytes(sizeClass);
        return block;
    }
    return ::operator new(ClassBytes(sizeClass));
}

void GiveBlock(void* block, std::size_t size) noexcept {
    if (!kBlockCache || size == 0 || size > kLargestKeptBlock) {
        ::operator delete(block);
        return;
    }
    const std::size_t sizeClass = ClassOf(size);
    const std::size_t bytes = ClassBytes(sizeClass);
    if (tBlocks.bytes + bytes <= kThreadBlockBytes && Keeping()) {
        auto* kept = ::new (block) KeptBlock{tBlocks.lists[sizeClass]};
        tBlocks.lists[sizeClass] = kept;
        tBlocks.bytes += bytes;
        return;
    }
    ::operator delete(block);
}

std::size_t ThreadKeptBlockBytes() noexcept {
    return tBlocks.bytes;
}

}  // namespace trevik::iface::specdbi::detail
