// The watch protocol (ipc2/watch.h): a watcher's requests and the server's
// replies as typed messages, each message's encoder beside its decoder, used
// by the server's answers (watch_answers.h) and the Watcher alike.
//
// A request is a kind byte and its fields; a reply is the fields of the kind
// asked. Fixed-size integers go least significant byte first, texts and byte
// strings after a 4-byte length (ipc2/little_endian.h).
//
//   kInfo          -> pid (4), uid (4), checksum, module count (4) and names,
//                     TLS address, start (8), connections now (8), watchers
//                     (8), version
//   kEvents        wait in ms (4) -> event count (4), events
//   kStats         -> start (8), connections now (8) and in total (8),
//                     operation count (4) and operations, connection count
//                     (4) and connections
//   kNamedEvents,  as kEvents and kStats, with each event's and open
//   kNamedStats    connection's program and client name after what those
//                  carry; kNamedStats then, where there is any, watcher
//                  count (4) and the other watchers, then operation count
//                  (4) and each operation's buckets with calls: their count
//                  (4), each bucket's index (2) and calls (8)
//
// A server older than the named kinds fails them (a kFailed frame; the
// connection stays open), and the watcher asks the first kinds from then on;
// a watcher older than them never asks them. What a later protocol adds at
// the end of a request or a reply is passed over; anything cut short, or a
// count or length past the bytes there, is no message; so is a bucket
// count past kLatencyBuckets, a bucket that is none, or buckets out of
// order. (What follows the watchers and does not begin with the count of
// the reply's operations is not their buckets, and is passed over.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipc2/watch.h"

namespace trevik::proglibs::ipc2::detail::watch_protocol {

enum class Ask : std::uint8_t {
    kInfo = 1,
    kEvents = 2,
    kStats = 3,
    kNamedEvents = 4,
    kNamedStats = 5,
};

// A watcher's request. `named`: of kNamedEvents or kNamedStats.
struct Request {
    enum class Kind : std::uint8_t { kInfo, kEvents, kStats };
    Kind kind = Kind::kInfo;
    bool named = false;
    std::uint32_t waitMs = 0;  // kEvents: how long the reply waits for an event

    bool operator==(const Request&) const = default;
};
std::vector<std::uint8_t> Encode(const Request& request);
std::optional<Request> DecodeRequest(std::span<const std::uint8_t> bytes);

// The replies. Events and stats are of the named kinds or not as the request
// they answer was.
std::vector<std::uint8_t> EncodeInfo(const WatchServerInfo& info);
std::optional<WatchServerInfo> DecodeInfo(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> EncodeEvents(const std::vector<WatchEvent>& events, bool named);
std::optional<std::vector<WatchEvent>> DecodeEvents(std::span<const std::uint8_t> bytes,
                                                    bool named);

std::vector<std::uint8_t> EncodeStats(const WatchStats& stats, bool named);
std::optional<WatchStats> DecodeStats(std::span<const std::uint8_t> bytes, bool named);

}  // namespace trevik::proglibs::ipc2::detail::watch_protocol
