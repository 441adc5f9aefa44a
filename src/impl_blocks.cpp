// The blocks of implementation objects that each thread keeps (impl_blocks.h).

#include "impl_blocks.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace trevik::iface::specdbi::detail {

constinit thread_local ThreadBlocks tThreadBlocks;

namespace {

// Made when a thread first keeps a block; gives every kept block back to the
// heap when the thread ends, and from then on the thread keeps none.
struct ThreadEnd {
    ThreadEnd() noexcept { tThreadBlocks.state = ThreadBlocks::State::kKeeping; }
    ~ThreadEnd() {
        for (KeptBlock*& list : tThreadBlocks.lists) {
            while (KeptBlock* block = list) {
                list = block->next;
                ::operator delete(block);
            }
        }
        tThreadBlocks.bytes = 0;
        tThreadBlocks.state = ThreadBlocks::State::kEnded;
    }
    ThreadEnd(const ThreadEnd&) = delete;
    ThreadEnd& operator=(const ThreadEnd&) = delete;
};

bool Keeping() noexcept {
    if (tThreadBlocks.state == ThreadBlocks::State::kKeeping) [[likely]] {
        return true;
    }
    if (tThreadBlocks.state == ThreadBlocks::State::kEnded) {
        return false;
    }
    thread_local ThreadEnd end;  // its destructor runs at the thread's end
    static_cast<void>(end);
    return true;
}

}  // namespace

void* TakeNewBlock(std::size_t size) {
    if (!ThreadBlocks::Kept(size)) {
        return ::operator new(size);
    }
    return ::operator new(ThreadBlocks::ClassBytes(ThreadBlocks::ClassOf(size)));
}

void GiveBackBlock(void* block, std::size_t size) noexcept {
    if (ThreadBlocks::Kept(size)) {
        const std::size_t sizeClass = ThreadBlocks::ClassOf(size);
        const std::size_t bytes = ThreadBlocks::ClassBytes(sizeClass);
        if (tThreadBlocks.bytes + bytes <= kThreadBlockBytes && Keeping()) {
            tThreadBlocks.lists[sizeClass] =
                ::new (block) KeptBlock{tThreadBlocks.lists[sizeClass]};
            tThreadBlocks.bytes += bytes;
            return;
        }
    }
    ::operator delete(block);
}

void Text::ThrowTooLong() {
    throw std::length_error("a text of more than 4294967295 characters");
}

void Text::AdoptString(std::string&& string) noexcept {
    ::new (&string_) std::string(std::move(string));
    size_ = static_cast<std::uint32_t>(string_.size());
    kind_ = Kind::kString;
}

void Text::ReleaseHeld() noexcept {
    if (kind_ == Kind::kBlock) {
        GiveBlock(block_.bytes, block_.length);
    } else {
        std::destroy_at(&string_);
    }
}

std::size_t ThreadKeptBlockBytes() noexcept {
    return tThreadBlocks.bytes;
}

}  // namespace trevik::iface::specdbi::detail
