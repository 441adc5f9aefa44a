// Message buffers with a fixed capacity.

#include "ipc2/byte_stream.h"

#include <utility>

namespace trevik::proglibs::ipc2 {

ByteStream::ByteStream(std::size_t capacity) : capacity_(capacity) {
    bytes_.reserve(capacity);
}

ByteStream::ByteStream(std::vector<std::uint8_t> bytes)
    : bytes_(std::move(bytes)), capacity_(bytes_.size()) {}

void ByteStream::FailWrite(std::size_t n) const {
    throw StreamOverflow("ByteStream::Write of " + std::to_string(n) + " bytes with " +
                         std::to_string(capacity_ - bytes_.size()) + " of " +
                         std::to_string(capacity_) + " left");
}

void ByteStream::FailRead(std::size_t n) const {
    throw StreamUnderflow("ByteStream::Read of " + std::to_string(n) + " bytes with " +
                          std::to_string(Remaining()) + " left");
}

std::span<const std::uint8_t> ByteStream::Bytes() const {
    return {bytes_.data(), bytes_.size()};
}

}  // namespace trevik::proglibs::ipc2
