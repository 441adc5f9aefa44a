// Primitive wire forms, written and read byte by byte so the result does not
// depend on the host's byte order.

#include "ipc2/marshallers.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "ipc2/little_endian.h"

namespace trevik::proglibs::ipc2 {

// The forms on the stream itself; the marshallers below are these in the
// runtime's calling convention.
namespace primitive {
namespace {

void WriteInt(ByteStream& stream, std::int32_t value) {
    std::uint8_t bytes[4];
    wire::PutU32(bytes, static_cast<std::uint32_t>(value));
    stream.Write(bytes, sizeof bytes);
}

std::int32_t ReadInt(ByteStream& stream) {
    return static_cast<std::int32_t>(wire::GetU32(stream.Read(4)));  // modular since C++20
}

void WriteBool(ByteStream& stream, bool value) {
    const std::uint8_t byte = value ? 1 : 0;
    stream.Write(&byte, 1);
}

bool ReadBool(ByteStream& stream) {
    return *stream.Read(1) != 0;
}

void WriteString(ByteStream& stream, const std::string& value) {
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw StreamOverflow("StringMarshaller::Encode: a text of " + std::to_string(value.size()) +
                             " bytes has no length form");
    }
    WriteInt(stream, static_cast<std::int32_t>(value.size()));
    stream.Write(value.data(), value.size());
}

std::string ReadString(ByteStream& stream) {
    const std::int32_t length = ReadInt(stream);
    // Checked before anything is allocated: the length came from the peer.
    if (length < 0 || static_cast<std::size_t>(length) > stream.Remaining()) {
        throw StreamUnderflow("StringMarshaller::Decode: length " + std::to_string(length) +
                              " with " + std::to_string(stream.Remaining()) + " bytes left");
    }
    const auto n = static_cast<std::size_t>(length);
    const auto* bytes = reinterpret_cast<const char*>(stream.Read(n));
    return std::string(bytes, bytes + n);
}

}  // namespace
}  // namespace primitive

void IntMarshaller::Encode(std::shared_ptr<ByteStream> stream, std::int32_t value,
                           std::shared_ptr<ConnectionHandler>) {
    primitive::WriteInt(*stream, value);
}

std::int32_t IntMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                   std::shared_ptr<ConnectionHandler>) {
    return primitive::ReadInt(*stream);
}

std::int32_t IntMarshaller::SizeOf(std::int32_t) {
    return 4;
}

void BoolMarshaller::Encode(std::shared_ptr<ByteStream> stream, bool value,
                            std::shared_ptr<ConnectionHandler>) {
    primitive::WriteBool(*stream, value);
}

bool BoolMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                            std::shared_ptr<ConnectionHandler>) {
    return primitive::ReadBool(*stream);
}

std::int32_t BoolMarshaller::SizeOf(bool) {
    return 1;
}

void StringMarshaller::Encode(std::shared_ptr<ByteStream> stream, const std::string& value,
                              std::shared_ptr<ConnectionHandler>) {
    primitive::WriteString(*stream, value);
}

std::string StringMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                     std::shared_ptr<ConnectionHandler>) {
    return primitive::ReadString(*stream);
}

// A text too long for its length form has the largest size, so that a sender
// that sums sizes sees a message no stream can hold (its Encode fails).
std::int32_t StringMarshaller::SizeOf(const std::string& value) {
    constexpr auto kLargest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(kLargest, 4 + value.size()));
}

void ByteMarshaller::Encode(std::shared_ptr<ByteStream> stream, std::uint8_t value,
                            std::shared_ptr<ConnectionHandler>) {
    stream->Write(&value, 1);
}

}  // namespace trevik::proglibs::ipc2
