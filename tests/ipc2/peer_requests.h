// What the transport tests send to the peer server (peer_server.cpp): requests
// to its objects, and raw frames for peers that misbehave.
#pragma once

#include <ipc2/ipc2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace peer_requests {

using Bytes = std::vector<std::uint8_t>;
namespace ipc2 = trevik::proglibs::ipc2;

inline const std::vector<std::string> kModules = {"test"};

// A connector whose registering and connecting the tests call directly.
class TestConnector : public ipc2::Connector {
  public:
    using Connector::ConnectImpl;
    using Connector::RegisterServerImpl;
    using Connector::SetProtocolChecksum;
    using Connector::UnregisterServerImpl;
};

// A request to object `id`: module byte 1, method, then the payload.
inline std::shared_ptr<ipc2::ByteStream> Request(std::int32_t method, const Bytes& payload = {},
                                                 std::int32_t id = 0) {
    auto request = std::make_shared<ipc2::ByteStream>(9 + payload.size());
    ipc2::IntMarshaller::Encode(request, id, nullptr);
    ipc2::ByteMarshaller::Encode(request, 1, nullptr);
    ipc2::IntMarshaller::Encode(request, method, nullptr);
    request->Write(payload.data(), payload.size());
    return request;
}

inline Bytes IntBytes(std::int32_t value) {
    auto stream = std::make_shared<ipc2::ByteStream>(4);
    ipc2::IntMarshaller::Encode(stream, value, nullptr);
    return {stream->Bytes().begin(), stream->Bytes().end()};
}

inline Bytes BytesOf(const std::shared_ptr<ipc2::ByteStream>& stream) {
    return {stream->Bytes().begin(), stream->Bytes().end()};
}

inline std::int32_t IntOf(const std::shared_ptr<ipc2::ByteStream>& stream) {
    return ipc2::IntMarshaller::Decode(stream, nullptr);
}

// A frame as the transport writes it: length, call id 1, kind, payload.
inline Bytes Frame(std::uint32_t length, std::uint8_t kind, const Bytes& payload = {}) {
    Bytes frame = IntBytes(static_cast<std::int32_t>(length));
    const Bytes id = IntBytes(1);
    frame.insert(frame.end(), id.begin(), id.end());
    frame.push_back(kind);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The client's handshake frame with `checksum`, no connect text and no modules.
inline Bytes Hello(const std::string& checksum, const std::string& text = "") {
    Bytes payload = {'i', 'p', 'c', '2', 1, 0, 0, 0};
    for (const std::string* part : {&checksum, &text}) {
        const Bytes length = IntBytes(static_cast<std::int32_t>(part->size()));
        payload.insert(payload.end(), length.begin(), length.end());
        payload.insert(payload.end(), part->begin(), part->end());
    }
    const Bytes none = IntBytes(0);
    payload.insert(payload.end(), none.begin(), none.end());  // module names
    return Frame(static_cast<std::uint32_t>(payload.size()), 2, payload);
}

}  // namespace peer_requests
