// A message buffer with a fixed capacity and a read position.
//
// A stream never grows past the capacity it was made with, so a message built
// from exact sizes is allocated once; a read never hands out bytes beyond what
// the message holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevik::proglibs::ipc2 {

class ConnectionHandler;

namespace detail {

// The runtime's own, opaque here: the buffers a connection keeps for its
// messages, and one such buffer, which goes back to its pool when let go of.
class BufferPool;
class PooledBuffer;

}  // namespace detail

// A read asked for more bytes than remain in the stream.
class StreamUnderflow : public std::runtime_error {
  public:
    explicit StreamUnderflow(const std::string& what) : std::runtime_error(what) {}
};

// A write went past the stream's allocated capacity.
class StreamOverflow : public std::runtime_error {
  public:
    explicit StreamOverflow(const std::string& what) : std::runtime_error(what) {}
};

class ByteStream {
  public:
    explicit ByteStream(std::size_t capacity);             // empty, room for exactly `capacity`
    explicit ByteStream(std::vector<std::uint8_t> bytes);  // holds `bytes`, read position 0
    ByteStream(const ByteStream& other);                   // the same bytes and read position
    // The runtime's own: in a buffer its connection keeps, which goes back
    // with the stream. Empty with room for exactly `capacity` (at most the
    // buffer's), or holding the `size` bytes at `offset` of the buffer.
    ByteStream(detail::PooledBuffer buffer, std::size_t capacity);
    ByteStream(detail::PooledBuffer buffer, std::size_t offset, std::size_t size);
    ByteStream& operator=(const ByteStream&) = delete;
    ~ByteStream() {
        if (pool_) [[unlikely]] {
            GiveBack();
        }
    }

    void Write(const void* bytes, std::size_t n);  // appends; StreamOverflow past capacity
    const std::uint8_t* Read(std::size_t n);       // next n bytes, advances; StreamUnderflow
    std::span<const std::uint8_t> Bytes() const;   // every byte held, from the first
    std::size_t Remaining() const;                 // bytes not yet read
    std::size_t Capacity() const { return capacity_; }

    // Messages of up to this many bytes live inside the stream itself, so a
    // stream made with make_shared is one allocation.
    static constexpr std::size_t kInlineCapacity = 128;

  private:
    friend class ConnectionHandler;  // its Free lets the storage go

    [[noreturn]] void FailWrite(std::size_t n) const;
    [[noreturn]] void FailRead(std::size_t n) const;
    // A kept buffer goes back to pool_.
    void GiveBack() noexcept;
    // The storage goes now; the stream holds no byte from then on.
    void LetGo() noexcept;

    // The storage is one of: inline_, allocated_ (room made for a capacity
    // past kInlineCapacity, not initialised, or a connection's kept buffer of
    // allocatedCapacity_ bytes, which goes back to pool_) or adopted_ (bytes
    // handed over).
    std::uint8_t* data_;
    std::size_t size_ = 0;
    std::size_t capacity_;
    std::size_t position_ = 0;
    std::unique_ptr<std::uint8_t[]> allocated_;
    std::size_t allocatedCapacity_ = 0;
    std::shared_ptr<detail::BufferPool> pool_;
    std::vector<std::uint8_t> adopted_;
    std::uint8_t inline_[kInlineCapacity];
};

// Inline: a message is written and read a few bytes at a time.

inline void ByteStream::Write(const void* bytes, std::size_t n) {
    if (n > capacity_ - size_) [[unlikely]] {
        FailWrite(n);
    }
    if (n != 0) {
        std::memcpy(data_ + size_, bytes, n);
        size_ += n;
    }
}

inline const std::uint8_t* ByteStream::Read(std::size_t n) {
    if (n > Remaining()) [[unlikely]] {
        FailRead(n);
    }
    const std::uint8_t* at = data_ + position_;
    position_ += n;
    return at;
}

inline std::size_t ByteStream::Remaining() const {
    return size_ - position_;
}

inline std::span<const std::uint8_t> ByteStream::Bytes() const {
    return {data_, size_};
}

}  // namespace trevik::proglibs::ipc2
