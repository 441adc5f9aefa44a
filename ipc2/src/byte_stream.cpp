// Message buffers with a fixed capacity.

#include "ipc2/byte_stream.h"

#include <utility>

#include "buffer_pool.h"

namespace trevik::proglibs::ipc2 {

// The buffer is made in place: a stream is made for every message encoded,
// and assigning a buffer would hand over, and give back, one more each time.
ByteStream::ByteStream(std::size_t capacity)
    : data_(inline_),
      capacity_(capacity),
      allocated_(capacity > kInlineCapacity
                     ? std::make_unique_for_overwrite<std::uint8_t[]>(capacity)
                     : nullptr),
      allocatedCapacity_(allocated_ ? capacity : 0) {
    if (allocated_) {
        data_ = allocated_.get();
    }
}

ByteStream::ByteStream(detail::PooledBuffer buffer, std::size_t capacity)
    : data_(buffer.Data()),
      capacity_(capacity),
      allocated_(std::move(buffer.bytes_)),
      allocatedCapacity_(std::exchange(buffer.capacity_, 0)),
      pool_(std::move(buffer.pool_)) {}

ByteStream::ByteStream(detail::PooledBuffer buffer, std::size_t offset, std::size_t size)
    : data_(buffer.Data() + offset),
      size_(size),
      capacity_(size),
      allocated_(std::move(buffer.bytes_)),
      allocatedCapacity_(std::exchange(buffer.capacity_, 0)),
      pool_(std::move(buffer.pool_)) {}

ByteStream::ByteStream(std::vector<std::uint8_t> bytes)
    : data_(nullptr), size_(bytes.size()), capacity_(bytes.size()), adopted_(std::move(bytes)) {
    data_ = adopted_.data();
}

// The copy gets storage of its own with the same capacity, wherever the other's bytes live, and
// the same read position.
ByteStream::ByteStream(const ByteStream& other) : ByteStream(other.capacity_) {
    Write(other.data_, other.size_);
    position_ = other.position_;
}

void ByteStream::GiveBack() noexcept {
    // Made whole again, the buffer goes back to its pool as it goes.
    const detail::PooledBuffer buffer(std::move(allocated_), std::exchange(allocatedCapacity_, 0),
                                      std::move(pool_));
}

void ByteStream::LetGo() noexcept {
    if (pool_) {
        GiveBack();
    }
    allocated_.reset();
    allocatedCapacity_ = 0;
    adopted_ = std::vector<std::uint8_t>();
    data_ = inline_;
    size_ = capacity_ = position_ = 0;
}

void ByteStream::FailWrite(std::size_t n) const {
    throw StreamOverflow("ByteStream::Write of " + std::to_string(n) + " bytes with " +
                         std::to_string(capacity_ - size_) + " of " + std::to_string(capacity_) +
                         " left");
}

void ByteStream::FailRead(std::size_t n) const {
    throw StreamUnderflow("ByteStream::Read of " + std::to_string(n) + " bytes with " +
                          std::to_string(Remaining()) + " left");
}

}  // namespace trevik::proglibs::ipc2
