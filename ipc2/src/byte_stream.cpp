// Message buffers with a fixed capacity.

#include "ipc2/byte_stream.h"

#include <utility>

#include "buffer_pool.h"

namespace trevik::proglibs::ipc2 {

namespace detail {

PooledBuffer::PooledBuffer(std::unique_ptr<std::uint8_t[]> bytes, std::size_t capacity,
                           std::shared_ptr<BufferPool> pool)
    : bytes_(std::move(bytes)), capacity_(capacity), pool_(std::move(pool)) {}

// Its own buffer goes back before the other's is taken over, and the other is left empty with
// capacity 0. Without the self check, assigning a buffer to itself would give its bytes away.
PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
    if (this != &other) {
        GiveBack();
        bytes_ = std::move(other.bytes_);
        capacity_ = std::exchange(other.capacity_, 0);
        pool_ = std::move(other.pool_);
    }
    return *this;
}

PooledBuffer::~PooledBuffer() {
    GiveBack();
}

// Moving pool_ to a local keeps the pool alive throughout Give, even if this was the last
// reference, and the buffer passed on no longer names a pool to return to. Without a pool the
// bytes are freed here.
void PooledBuffer::GiveBack() noexcept {
    if (const std::shared_ptr<BufferPool> pool = std::move(pool_); pool && bytes_) {
        pool->Give(std::move(*this));
    }
    bytes_.reset();
    capacity_ = 0;
}

}  // namespace detail

// The buffer is made in place: a stream is made for every message encoded,
// and assigning a buffer would hand over, and give back, one more each time.
ByteStream::ByteStream(std::size_t capacity)
    : data_(inline_),
      capacity_(capacity),
      allocated_(
          capacity > kInlineCapacity
              ? detail::PooledBuffer(std::make_unique_for_overwrite<std::uint8_t[]>(capacity),
                                     capacity, nullptr)
              : detail::PooledBuffer()) {
    if (allocated_) {
        data_ = allocated_.Data();
    }
}

// data_ must be declared before allocated_ in the class: members are initialised in that order,
// and the pointer has to be read before the buffer is moved from.
ByteStream::ByteStream(detail::PooledBuffer buffer, std::size_t capacity)
    : data_(buffer.Data()), capacity_(capacity), allocated_(std::move(buffer)) {}

// Wraps bytes already in the buffer: capacity equals size, so there is no room left to write.
ByteStream::ByteStream(detail::PooledBuffer buffer, std::size_t offset, std::size_t size)
    : data_(buffer.Data() + offset), size_(size), capacity_(size), allocated_(std::move(buffer)) {}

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
