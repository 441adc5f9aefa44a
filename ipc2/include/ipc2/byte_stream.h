// A message buffer with a fixed capacity and a read position.
//
// A stream never grows past the capacity it was made with, so a message built
// from exact sizes is allocated once; a read never hands out bytes beyond what
// the message holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevik::proglibs::ipc2 {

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

    void Write(const void* bytes, std::size_t n);  // appends; StreamOverflow past capacity
    const std::uint8_t* Read(std::size_t n);       // next n bytes, advances; StreamUnderflow
    std::span<const std::uint8_t> Bytes() const;   // every byte held, from the first
    std::size_t Remaining() const;                 // bytes not yet read
    std::size_t Capacity() const { return capacity_; }

  private:
    [[noreturn]] void FailWrite(std::size_t n) const;
    [[noreturn]] void FailRead(std::size_t n) const;

    std::vector<std::uint8_t> bytes_;
    std::size_t capacity_;
    std::size_t position_ = 0;
};

// Inline: a message is written and read a few bytes at a time.

inline void ByteStream::Write(const void* bytes, std::size_t n) {
    if (n > capacity_ - bytes_.size()) [[unlikely]] {
        FailWrite(n);
    }
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    bytes_.insert(bytes_.end(), first, first + n);
}

inline const std::uint8_t* ByteStream::Read(std::size_t n) {
    if (n > Remaining()) [[unlikely]] {
        FailRead(n);
    }
    const std::uint8_t* at = bytes_.data() + position_;
    position_ += n;
    return at;
}

inline std::size_t ByteStream::Remaining() const {
    return bytes_.size() - position_;
}

}  // namespace trevik::proglibs::ipc2
