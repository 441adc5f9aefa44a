/*
 * Turns the handshake messages into payload bytes and back. A welcome and a hello open with the
 * magic and a version, and that version decides which later fields are written or expected; a
 * ready and a refusal carry no version, so DecodeReady is told the connection's. Fields have no
 * tags, so each decoder must read them in exactly the order its encoder wrote them. Decoders build
 * a local message and hand it out only once every check has passed.
 */
#include "handshake.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace trevik::proglibs::ipc2::detail {

namespace {

void WriteMagic(wire::Writer& out, std::uint32_t version) {
    out.Raw(wire::kMagic.data(), wire::kMagic.size());
    out.Int(version);
}

// False unless the payload opens with the magic and a version this side
// understands.
bool ReadMagic(wire::Reader& in, std::uint32_t& version) {
    std::uint8_t magic[wire::kMagic.size()];
    return in.Raw(magic, sizeof magic) &&
           std::equal(std::begin(magic), std::end(magic), wire::kMagic.begin()) &&
           in.Int(version) && version >= kLowestTransportVersion;
}

void WriteNames(wire::Writer& out, const std::vector<std::string>& names) {
    out.Int(static_cast<std::uint32_t>(names.size()));
    for (const std::string& name : names) {
        out.Text(name);
    }
}

bool ReadNames(wire::Reader& in, std::vector<std::string>& names) {
    std::uint32_t count = 0;
    // The limit is checked before the resize, so a count from the peer can't make this side
    // allocate more than kMaxModules strings.
    if (!in.Int(count) || count > wire::kMaxModules) {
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
bool Ends(const wire::Reader& in, std::uint32_t version) {
    // A later version may have added fields at the end, so leftover bytes are accepted there; at a
    // version known here they make the message invalid.
    return version > kHighestTransportVersion || in.AtEnd();
}

}  // namespace

std::vector<std::uint8_t> Encode(const Welcome& welcome) {
    wire::Writer out;
    WriteMagic(out, welcome.version);
    out.Text(welcome.checksum);
    WriteNames(out, welcome.modules);
    return out.Take();
}

std::vector<std::uint8_t> Encode(const Hello& hello) {
    const bool roleField = hello.version >= kRoleFieldVersion;
    const bool watcher = hello.role == HelloRole::kWatcher;
    wire::Writer out;
    WriteMagic(out, hello.version);
    out.Text(hello.checksum);
    // From kRoleFieldVersion on a watcher's text goes out empty, as the role field below tells it
    // apart; a version 1 hello has only the text to say so. Whatever hello.text holds for a
    // watcher is not sent.
    out.Text(watcher ? (roleField ? std::string() : std::string(kWatcherText)) : hello.text);
    WriteNames(out, hello.modules);
    if (roleField) {
        out.Int(static_cast<std::uint8_t>(hello.role));
    }
    // Newer fields follow older ones: a version 2 hello ends after the role, a version 3 one has
    // this byte too.
    if (hello.version >= kSharedMemoryVersion) {
        out.Int(static_cast<std::uint8_t>(hello.sharedMemory ? 1 : 0));
    }
    return out.Take();
}

std::vector<std::uint8_t> Encode(const Ready& ready) {
    wire::Writer out;
    // Without shared memory the payload stays empty, the one form that DecodeReady accepts at
    // every version.
    if (ready.sharedMemory) {
        out.Int(std::uint8_t{1});
        out.Int(ready.requestRing);
        out.Int(ready.replyRing);
    }
    return out.Take();
}

std::optional<Ready> DecodeReady(std::span<const std::uint8_t> payload, std::uint32_t version) {
    Ready ready;
    if (payload.empty()) {
        return ready;
    }
    wire::Reader in(payload);
    std::uint8_t shared = 0;
    // The version is tested first, so below kSharedMemoryVersion any non-empty payload fails. The
    // flag must be 1, since a refusal of shared memory is sent as no bytes, not as 0.
    if (version < kSharedMemoryVersion || !in.Int(shared) || shared != 1 ||
        !in.Int(ready.requestRing) || !in.Int(ready.replyRing) || !in.AtEnd()) {
        return std::nullopt;
    }
    ready.sharedMemory = true;
    return ready;
}

std::vector<std::uint8_t> EncodeRefusal(const std::string& reason, RefusalCode code) {
    wire::Writer out;
    out.Text(reason);
    // An unstated code is left out, so the payload is then the reason alone.
    if (code != RefusalCode::kUnstated) {
        out.Int(static_cast<std::uint32_t>(code));
    }
    return out.Take();
}

std::optional<Welcome> DecodeWelcome(std::span<const std::uint8_t> payload) {
    wire::Reader in(payload);
    Welcome welcome;
    if (!ReadMagic(in, welcome.version) || !in.Text(welcome.checksum) ||
        !ReadNames(in, welcome.modules) || !Ends(in, welcome.version)) {
        return std::nullopt;
    }
    return welcome;
}

std::optional<Hello> DecodeHello(std::span<const std::uint8_t> payload) {
    wire::Reader in(payload);
    Hello hello;
    if (!ReadMagic(in, hello.version) || !in.Text(hello.checksum) || !in.Text(hello.text) ||
        !ReadNames(in, hello.modules)) {
        return std::nullopt;
    }
    if (hello.version >= kRoleFieldVersion) {
        std::uint8_t role = 0;
        // Checked before the cast, so that role holds only a named HelloRole.
        if (!in.Int(role) || role > static_cast<std::uint8_t>(HelloRole::kWatcher)) {
            return std::nullopt;
        }
        hello.role = static_cast<HelloRole>(role);
    } else {
        // Only here does the text decide the role; from version 2 on a client whose text equals
        // kWatcherText remains a client.
        hello.role = RoleOf(hello.text);
    }
    if (hello.version >= kSharedMemoryVersion) {
        std::uint8_t shared = 0;
        if (!in.Int(shared) || shared > 1) {
            return std::nullopt;
        }
        hello.sharedMemory = shared == 1;
    }
    if (!Ends(in, hello.version)) {
        return std::nullopt;
    }
    // Drops the marker text of a version 1 watcher, so watchers look the same to the caller at
    // every version.
    if (hello.role == HelloRole::kWatcher) {
        hello.text.clear();
    }
    return hello;
}

std::optional<std::string> DecodeRefusal(std::span<const std::uint8_t> payload) {
    wire::Reader in(payload);
    std::string reason;
    if (!in.Text(reason)) {
        return std::nullopt;
    }
    return reason;
}

RefusalCode RefusalCodeOf(std::span<const std::uint8_t> payload) {
    wire::Reader in(payload);
    std::string reason;
    std::uint32_t code = 0;
    // A missing code and one unknown here both come out as kUnstated, so a peer may send new codes
    // without breaking this side.
    if (!in.Text(reason) || !in.Int(code) ||
        code != static_cast<std::uint32_t>(RefusalCode::kSubjectNotAllowed)) {
        return RefusalCode::kUnstated;
    }
    return RefusalCode::kSubjectNotAllowed;
}

}  // namespace trevik::proglibs::ipc2::detail
