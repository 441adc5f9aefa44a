// Message buffers a connection keeps between its calls.
//
// A reply of a few hundred kilobytes encoded into a fresh buffer, and freed
// once written, costs its page faults every time, and its free sets off the
// allocator's consolidation and a trim of the heap. A connection instead takes
// its message buffers from a pool of its own and gives them back when the
// message is done with. The pool keeps at most a bounded number of bytes; a
// buffer that would pass the bound (a rare huge message) is freed as it comes
// back. Any thread may take and give. Below the byte stream: a stream's
// storage may be such a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ipc2/thread_annotations.h"

namespace trevik::proglibs::ipc2 {
class ByteStream;
}  // namespace trevik::proglibs::ipc2

namespace trevik::proglibs::ipc2::detail {

class BufferPool;

// A buffer of a pool: goes back to its pool when let go of; without a pool,
// it is freed.
class PooledBuffer {
  public:
    PooledBuffer() = default;
    PooledBuffer(std::unique_ptr<std::uint8_t[]> bytes, std::size_t capacity,
                 std::shared_ptr<BufferPool> pool);
    PooledBuffer(PooledBuffer&& other) noexcept = default;
    PooledBuffer& operator=(PooledBuffer&& other) noexcept;
    ~PooledBuffer();

    std::uint8_t* Data() const { return bytes_.get(); }
    std::size_t Capacity() const { return capacity_; }
    explicit operator bool() const { return bytes_ != nullptr; }

  private:
    friend class BufferPool;
    friend class ipc2::ByteStream;  // takes the parts over, and gives them back as one
    void GiveBack() noexcept;

    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
    std::shared_ptr<BufferPool> pool_;
};

class BufferPool : public std::enable_shared_from_this<BufferPool> {
  public:
    // Messages smaller than this are not worth a kept buffer: the allocator
    // serves them from its own caches.
    static constexpr std::size_t kPooledFrom = 4 * 1024;
    // Buffers kept at most, whatever their size.
    static constexpr std::size_t kMaxKept = 32;

    explicit BufferPool(std::size_t limit) : limit_(limit) {}
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer of at least `size` bytes (not initialised) that comes back here
    // when its holder lets go of it: the smallest kept one that is large
    // enough, else a new one.
    PooledBuffer Take(std::size_t size);
    // A kept buffer of at least `size` bytes; an empty one when none is kept.
    PooledBuffer TakeKept(std::size_t size);
    // Keeps `buffer` when the bound allows, dropping smaller kept ones to make
    // room for it; frees it otherwise.
    void Give(PooledBuffer buffer);

    std::size_t Limit() const { return limit_; }
    // Bytes kept, in buffers no one holds.
    std::size_t KeptBytes() const;

  private:
    const std::size_t limit_;
    mutable Mutex mutex_;
    std::vector<PooledBuffer> kept_ IPC2_GUARDED_BY(mutex_);  // by capacity, smallest first
    std::size_t keptBytes_ IPC2_GUARDED_BY(mutex_) = 0;
};

}  // namespace trevik::proglibs::ipc2::detail
