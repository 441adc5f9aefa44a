// Message buffers a connection keeps between its calls.
//
// A reply of a few hundred kilobytes encoded into a fresh buffer, and freed
// once written, costs its page faults every time, and its free sets off the
// allocator's consolidation and a trim of the heap. A connection instead takes
// its message buffers from a pool of its own and gives them back when the
// message is done with. The pool keeps at most a bounded number of bytes; a
// buffer that would pass the bound (a rare huge message) is freed as it comes
// back. Any thread may take and give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ipc2/byte_stream.h"

namespace trevik::proglibs::ipc2::detail {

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
    mutable std::mutex mutex_;        // guards kept_ and keptBytes_
    std::vector<PooledBuffer> kept_;  // by capacity, smallest first
    std::size_t keptBytes_ = 0;
};

}  // namespace trevik::proglibs::ipc2::detail
