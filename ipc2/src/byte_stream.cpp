// Message buffers with a fixed capacity.

#include "ipc2/byte_stream.h"

#include <utility>

namespace trevik::proglibs::ipc2 {

ByteStream::ByteStream(std::size_t capacity) : data_(inline_), capacity_(capacity) {
    if (capacity > kInlineCapacity) {
        allocated_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        data_ = allocated_.get();
    }
}

ByteStream::ByteStream(std::vector<std::uint8_t> bytes)
    : data_(nullptr), size_(bytes.size()), capacity_(bytes.size()), adopted_(std::move(bytes)) {
    data_ = adopted_.data();
}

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
