#include "handshake.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace trevik::proglibs::ipc2::detail {

namespace {

void WriteMagic(HandshakeWriter& out, std::uint32_t version) {
    out.Bytes(wire::kMagic.data(), wire::kMagic.size());
    out.U32(version);
}

// False unless the payload opens with the magic and a version this side
// understands.
bool ReadMagic(HandshakeReader& in, std::uint32_t& version) {
    std::uint8_t magic[wire::kMagic.size()];
    return in.Bytes(magic, sizeof magic) &&
           std::equal(std::begin(magic), std::end(magic), wire::kMagic.begin()) &&
           in.U32(version) && version >= kLowestTransportVersion;
}

void WriteNames(HandshakeWriter& out, const std::vector<std::string>& names) {
    out.U32(static_cast<std::uint32_t>(names.size()));
    for (const std::string& name : names) {
        out.Text(name);
    }
}

bool ReadNames(HandshakeReader& in, std::vector<std::string>& names) {
    std::uint32_t count = 0;
    if (!in.U32(count) || count > wire::kMaxModules) {
        return false;
    }
    names.resize(count);
    for (std::string& name : names) {
        if (!in.Text(name)) {
            return false;
        }
    }
    return true;
}

// A message of this side's version ends where its fields do.
bool Ends(const HandshakeReader& in, std::uint32_t version) {
    return version > kHighestTransportVersion || in.AtEnd();
}

}  // namespace

std::vector<std::uint8_t> Encode(const Welcome& welcome) {
    HandshakeWriter out;
    WriteMagic(out, welcome.version);
    out.Text(welcome.checksum);
    WriteNames(out, welcome.modules);
    return out.Payload();
}

std::vector<std::uint8_t> Encode(const Hello& hello) {
    HandshakeWriter out;
    WriteMagic(out, hello.version);
    out.Text(hello.checksum);
    out.Text(hello.role == HelloRole::kWatcher ? std::string(kWatcherText) : hello.text);
    WriteNames(out, hello.modules);
    return out.Payload();
}

std::vector<std::uint8_t> EncodeRefusal(const std::string& reason, RefusalCode code) {
    HandshakeWriter out;
    out.Text(reason);
    if (code != RefusalCode::kUnstated) {
        out.U32(static_cast<std::uint32_t>(code));
    }
    return out.Payload();
}

std::optional<Welcome> DecodeWelcome(std::span<const std::uint8_t> payload) {
    HandshakeReader in(payload);
    Welcome welcome;
    if (!ReadMagic(in, welcome.version) || !in.Text(welcome.checksum) ||
        !ReadNames(in, welcome.modules) || !Ends(in, welcome.version)) {
        return std::nullopt;
    }
    return welcome;
}

std::optional<Hello> DecodeHello(std::span<const std::uint8_t> payload) {
    HandshakeReader in(payload);
    Hello hello;
    if (!ReadMagic(in, hello.version) || !in.Text(hello.checksum) || !in.Text(hello.text) ||
        !ReadNames(in, hello.modules) || !Ends(in, hello.version)) {
        return std::nullopt;
    }
    hello.role = RoleOf(hello.text);
    if (hello.role == HelloRole::kWatcher) {
        hello.text.clear();
    }
    return hello;
}

std::optional<std::string> DecodeRefusal(std::span<const std::uint8_t> payload) {
    HandshakeReader in(payload);
    std::string reason;
    if (!in.Text(reason)) {
        return std::nullopt;
    }
    return reason;
}

RefusalCode RefusalCodeOf(std::span<const std::uint8_t> payload) {
    HandshakeReader in(payload);
    std::string reason;
    std::uint32_t code = 0;
    if (!in.Text(reason) || !in.U32(code) ||
        code != static_cast<std::uint32_t>(RefusalCode::kSubjectNotAllowed)) {
        return RefusalCode::kUnstated;
    }
    return RefusalCode::kSubjectNotAllowed;
}

void HandshakeWriter::Bytes(const void* bytes, std::size_t n) {
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    payload_.insert(payload_.end(), first, first + n);
}

void HandshakeWriter::U32(std::uint32_t value) {
    std::uint8_t bytes[4];
    wire::PutU32(bytes, value);
    Bytes(bytes, 4);
}

void HandshakeWriter::Text(const std::string& text) {
    U32(static_cast<std::uint32_t>(text.size()));
    Bytes(text.data(), text.size());
}

bool HandshakeReader::Bytes(void* into, std::size_t n) {
    if (n > payload_.size() - position_) {
        return false;
    }
    std::memcpy(into, payload_.data() + position_, n);
    position_ += n;
    return true;
}

bool HandshakeReader::U32(std::uint32_t& value) {
    std::uint8_t bytes[4];
    if (!Bytes(bytes, 4)) {
        return false;
    }
    value = wire::GetU32(bytes);
    return true;
}

bool HandshakeReader::Text(std::string& text) {
    std::uint32_t length = 0;
    if (!U32(length) || length > payload_.size() - position_) {
        return false;
    }
    text.assign(reinterpret_cast<const char*>(payload_.data() + position_), length);
    position_ += length;
    return true;
}

}  // namespace trevik::proglibs::ipc2::detail
