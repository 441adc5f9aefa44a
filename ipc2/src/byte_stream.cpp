// Message buffers with a fixed capacity.

#include "ipc2/byte_stream.h"

#include <utility>

namespace trevik::proglibs::ipc2 {

ByteStream::ByteStream(std::size_t capacity) : capacity_(capacity) {
    bytes_.reserve(capacity);
}

ByteStream::ByteStream(std::vector<std::uint8_t> bytes)
    : bytes_(std::move(bytes)), capacity_(bytes_.size()) {}

void ByteStream::Write(const void* bytes, std::size_t n) {
    if (n > capacity_ - bytes_.size()) {
        throw StreamOverflow("ByteStream::Write of " + std::to_string(n) + " bytes with " +
                             std::to_string(capacity_ - bytes_.size()) + " of " +
                             std::to_string(capacity_) + " left");
    }
    if (n == 0) {
        return;
    }
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    bytes_.insert(bytes_.end(), first, first + n);
}

const std::uint8_t* ByteStream::Read(std::size_t n) {
    if (n > Remaining()) {
        throw StreamUnderflow("ByteStream::Read of " + std::to_string(n) + " bytes with " +
                              std::to_string(Remaining()) + " left");
    }
    const std::uint8_t* at = bytes_.data() + position_;
    position_ += n;
    return at;
}

std::span<const std::uint8_t> ByteStream::Bytes() const {
    return {bytes_.data(), bytes_.size()};
}

std::size_t ByteStream::Remaining() const {
    return bytes_.size() - position_;
}

}  // namespace trevik::proglibs::ipc2
