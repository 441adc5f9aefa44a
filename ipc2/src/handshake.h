// The handshake as typed messages (frame.h has their bytes), encoded and
// decoded in this unit alone.
//
// Each side announces the highest transport version it speaks; the two then
// speak the lower of the two highest. A peer announcing a later version than
// this side's is understood as far as this side's version goes, and what a
// later version adds at the end of a message is passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"

namespace trevik::proglibs::ipc2::detail {

inline constexpr std::uint32_t kLowestTransportVersion = 1;
inline constexpr std::uint32_t kHighestTransportVersion = wire::kTransportVersion;

// The server's first message: kWelcome.
struct Welcome {
    std::uint32_t version = kHighestTransportVersion;
    std::string checksum;
    std::vector<std::string> modules;
};

// Who says hello: a client of the registered object, or a watcher of the
// server's calls (watch.h). From version 2 on the hello carries the role as
// a field of its own; a hello of version 1 (a peer of an earlier build, or
// one to a server of it) carries kWatcherText in place of a client's text.
enum class HelloRole : std::uint8_t { kClient = 0, kWatcher = 1 };
inline constexpr std::uint32_t kRoleFieldVersion = 2;
inline constexpr std::string_view kWatcherText = "\x01ipc2-watcher";

// The role the text a connecting side passes asks for.
inline HelloRole RoleOf(std::string_view text) {
    return text == kWatcherText ? HelloRole::kWatcher : HelloRole::kClient;
}

// From version 3 on a client may ask for shared memory (shm_channel.h).
inline constexpr std::uint32_t kSharedMemoryVersion = 3;

// The client's answer: kHello, of the lower of the welcome's version and
// this side's highest. A watcher's has no text of its own.
struct Hello {
    std::uint32_t version = kHighestTransportVersion;
    std::string checksum;
    std::string text;
    std::vector<std::string> modules;
    HelloRole role = HelloRole::kClient;
    bool sharedMemory = false;  // asked for; sent from kSharedMemoryVersion on
};

// The server's kReady: whether the connection goes on in shared memory, and
// the sizes of its rings then.
struct Ready {
    bool sharedMemory = false;
    std::uint32_t requestRing = 0;
    std::uint32_t replyRing = 0;
};

std::vector<std::uint8_t> Encode(const Welcome& welcome);
std::vector<std::uint8_t> Encode(const Hello& hello);
std::vector<std::uint8_t> Encode(const Ready& ready);
// What a refusal is about, for a peer that words it itself. A refusal with
// a code carries it after the reason (4 bytes), where a peer that knows no
// code reads the reason alone.
enum class RefusalCode : std::uint32_t { kUnstated = 0, kSubjectNotAllowed = 1 };
// The payload of kRefused.
std::vector<std::uint8_t> EncodeRefusal(const std::string& reason,
                                        RefusalCode code = RefusalCode::kUnstated);

// None when the payload is not such a message (another magic, a version
// below the lowest, a count or length past the payload or the limits).
std::optional<Welcome> DecodeWelcome(std::span<const std::uint8_t> payload);
std::optional<Hello> DecodeHello(std::span<const std::uint8_t> payload);
// Of a connection that speaks `version`: below kSharedMemoryVersion only
// the empty kReady is one.
std::optional<Ready> DecodeReady(std::span<const std::uint8_t> payload, std::uint32_t version);
std::optional<std::string> DecodeRefusal(std::span<const std::uint8_t> payload);
// A refusal's code; kUnstated when it has none.
RefusalCode RefusalCodeOf(std::span<const std::uint8_t> payload);

}  // namespace trevik::proglibs::ipc2::detail
