// Encoders of the primitive wire forms (see ipc2.h). The connection argument is
// part of every marshaller's shape; the primitives never use it, so it may be empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ipc2/byte_stream.h"

namespace trevik::proglibs::ipc2 {

class ConnectionHandler;

struct IntMarshaller {  // 4 bytes, least significant first
    static void Encode(std::shared_ptr<ByteStream> stream, std::int32_t value,
                       std::shared_ptr<ConnectionHandler> connection);
    static std::int32_t Decode(std::shared_ptr<ByteStream> stream,
                               std::shared_ptr<ConnectionHandler> connection);
    static std::int32_t SizeOf(std::int32_t value);
};

struct BoolMarshaller {  // 1 byte: 1 for true, 0 for false; any other byte reads as true
    static void Encode(std::shared_ptr<ByteStream> stream, bool value,
                       std::shared_ptr<ConnectionHandler> connection);
    static bool Decode(std::shared_ptr<ByteStream> stream,
                       std::shared_ptr<ConnectionHandler> connection);
    static std::int32_t SizeOf(bool value);
};

// 4-byte length (least significant first), then the bytes, no terminator. A
// negative length, or one beyond the bytes that remain, is StreamUnderflow.
struct StringMarshaller {
    static void Encode(std::shared_ptr<ByteStream> stream, const std::string& value,
                       std::shared_ptr<ConnectionHandler> connection);
    static std::string Decode(std::shared_ptr<ByteStream> stream,
                              std::shared_ptr<ConnectionHandler> connection);
    static std::int32_t SizeOf(const std::string& value);
};

struct ByteMarshaller {  // Encode only: 1 byte
    static void Encode(std::shared_ptr<ByteStream> stream, std::uint8_t value,
                       std::shared_ptr<ConnectionHandler> connection);
};

}  // namespace trevik::proglibs::ipc2
