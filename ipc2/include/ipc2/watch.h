// Watching a running server: the calls it serves as they complete, its
// statistics since it started, and what it is.
//
// A server records raw events only (connection identity, object and method
// ids, request and reply bytes, times, outcome); what they mean is for the
// watcher to decode. A watcher attaches like a client connects, through the
// same socket or TLS listener and under the same rules of who may connect,
// then asks for events on its own connection. Each watcher has a bounded
// buffer on the server: a call is recorded there and never waits for the
// watcher, and a watcher that falls behind is told how many events it missed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ipc2/transport_options.h"

namespace trevik::proglibs::ipc2 {

// Watchers one server admits at once; one more is refused. Of them, one
// source (a uid over the Unix socket, a certificate subject over TLS) holds
// at most kWatcherShare, so that watchers of one source never keep every
// other out.
inline constexpr std::size_t kMaxWatchers = 4;
inline constexpr std::size_t kWatcherShare = 3;
// A watcher that has asked for nothing this long (none of its requests under
// way) is idle: the next watcher to attach drops it, with a warning, so that
// watchers that attach and never ask hold no place for long. The tool asks
// every 200 ms; a watcher stopped (SIGSTOP) this long loses its place too.
inline constexpr std::chrono::milliseconds kWatcherIdle{5000};
// How long one of a watcher's requests waits for its reply beyond the wait
// it asks for (Next), unless the options' callDeadline says otherwise: a
// server that does not answer by then is taken for lost.
inline constexpr std::chrono::milliseconds kWatchReplyDeadline{5000};
// A client's name as a connection keeps it for watchers (longer ones are cut).
inline constexpr std::size_t kMaxWatchedName = 256;
// Events, and bytes of their requests and replies, one watcher's buffer holds
// on the server; past either the newest are not kept, and counted. A call
// whose request and reply together pass kWatchEventBytes is counted too.
inline constexpr std::size_t kWatchBufferEvents = 4096;
inline constexpr std::size_t kWatchBufferBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kWatchEventBytes = 1024 * 1024;

// Method ids a server keeps statistics of, each its own; the calls of ids
// past them (a hostile client's) share one entry, of kOtherMethodIds, so
// that no client makes the statistics grow without bound. A call of
// kOtherMethodIds itself counts there.
inline constexpr std::size_t kWatchedMethodIds = 1024;
inline constexpr std::int32_t kOtherMethodIds = INT32_MIN;

// The object and method ids of a request, as the protocol served lays them
// out: the runtime does not know the layout, so the protocol's own code
// tells it (the library does, as it registers its server). -1 for what a
// request does not hold.
struct RequestIds {
    std::int32_t objectId = -1;
    std::int32_t methodId = -1;
};
using RequestIdsReader = RequestIds (*)(std::span<const std::uint8_t> request);
// Used by the servers of this process for their calls' events, statistics
// and trace lines from then on; until one is set, every id is -1.
void SetRequestIdsReader(RequestIdsReader reader);

// Whether servers of this process admit watchers (read at each attach and
// call). By default they do, unless $IPC2_WATCHERS is "off" or "0". While
// they do not and none is attached, calls are not recorded: no statistics,
// as nobody could read them.
void SetWatchersAllowed(bool allowed);

// What servers of this process tell watchers of their version ("name 1.2.0").
void SetServerVersion(const std::string& version);

struct WatchEvent {
    enum class Kind : std::uint8_t { kCall = 1, kOpened = 2, kClosed = 3, kMissed = 4 };
    enum class Outcome : std::uint8_t { kAnswered = 0, kNoReply = 1, kConnectionLost = 2 };
    Kind kind = Kind::kCall;
    std::int64_t timeUs = 0;       // when it completed, microseconds since the epoch
    std::uint64_t connection = 0;  // the server's number for the connection
    std::string peer;              // who is at its other end, as the transport says
    // Its program as the server saw it when it accepted the connection
    // (a Unix socket's peer: its process's name, as the kernel says; empty
    // when unknown, and over TLS, where `peer` has the certificate subject).
    std::string program;
    // The name the connection's client gave itself last (registerClient), at
    // the time of the event; empty before it did. Both are the peer's own
    // texts: bounded, and to be shown with their control bytes replaced.
    std::string client;
    std::int32_t objectId = 0;
    std::int32_t methodId = 0;
    std::vector<std::uint8_t> request;  // as received, object id first
    std::vector<std::uint8_t> reply;    // as sent; empty without a reply
    std::uint32_t durationUs = 0;
    // kNoReply: failed on the server; kConnectionLost: the connection went away
    // before the reply was written (`reply` holds what was made, if anything).
    Outcome outcome = Outcome::kAnswered;
    std::uint64_t missed = 0;  // kMissed: events not kept for this watcher
};

// The buckets a server counts each operation's durations in: 16 of one
// microsecond each, then 8 per power of two, each within 1/8 of its top;
// durations past 2^40 us count in the bucket of 2^40 - 1.
inline constexpr std::size_t kLatencyBuckets = 320;

// The durations one bucket holds, in microseconds, both bounds included
// (an index past the buckets: the last's).
struct LatencyBounds {
    std::uint64_t lowestUs = 0;
    std::uint64_t highestUs = 0;
};
LatencyBounds LatencyBucketBounds(std::size_t index);
// The bucket of a duration.
std::size_t LatencyBucketOf(std::uint64_t us);

// The calls counted in one bucket.
struct LatencyCount {
    std::uint16_t bucket = 0;  // its index, below kLatencyBuckets
    std::uint64_t calls = 0;

    bool operator==(const LatencyCount&) const = default;
};

struct WatchOperationStats {
    std::int32_t methodId = 0;
    std::uint64_t count = 0;
    std::uint64_t failures = 0;  // calls without a reply, or whose connection was lost before it
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    // Durations in microseconds; p50 and p99 are the upper bounds of the
    // buckets they fall in (within 1/8 of the value).
    std::uint64_t p50Us = 0;
    std::uint64_t p99Us = 0;
    std::uint64_t maxUs = 0;
    // The buckets with calls, by index; told for a named request by a
    // server that tells them, empty otherwise.
    std::vector<LatencyCount> latency;
};

struct WatchConnectionStats {
    std::uint64_t id = 0;
    std::string peer;
    std::string program;  // as WatchEvent's
    std::string client;
    std::int64_t sinceUs = 0;
    std::uint64_t calls = 0;
    std::uint64_t inFlight = 0;
};

struct WatchStats {
    std::int64_t startedUs = 0;
    std::uint64_t connectionsNow = 0;  // watchers not counted
    std::uint64_t connectionsTotal = 0;
    std::vector<WatchOperationStats> operations;  // those called at least once
    std::vector<WatchConnectionStats> connections;
    // The other watchers attached (peer, program, since), not the one asking;
    // told for a named request by a server that tells them, empty otherwise.
    std::vector<WatchConnectionStats> watchers;
};

struct WatchServerInfo {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::string checksum;
    std::vector<std::string> moduleNames;
    std::string tlsAddress;  // "tls://ADDRESS:PORT", or empty
    std::int64_t startedUs = 0;
    std::uint64_t connectionsNow = 0;
    std::uint64_t watchers = 0;
    std::string version;  // as SetServerVersion set it, or empty
};

// A watcher attached to one server.
class Watcher {
  public:
    // Attaches to the server registered as `serverName` in another process,
    // as a client would connect (`options` as a client's; over TLS when an
    // address is configured for the name), within options.handshakeTimeout
    // (none given: 5 s). ConnectFailed when it cannot be reached, or
    // refuses: this uid or certificate, watchers at all, kMaxWatchers
    // attached already or kWatcherShare of this source.
    static std::unique_ptr<Watcher> Attach(const std::string& serverName,
                                           const TransportOptions& options = {});
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Every request gives up after its wait (Next's) and the options'
    // callDeadline (none given: kWatchReplyDeadline), or at the end set by
    // EndBy if that comes first; the watcher's connection is closed then.
    // False when the connection is lost or the server did not answer in time
    // (LastSendError() says kDeadlinePassed then, on the calling thread).
    bool Info(WatchServerInfo& info);
    bool Stats(WatchStats& stats);
    // The events recorded since the last call, after waiting up to `wait`
    // (at most a second) for one.
    bool Next(std::vector<WatchEvent>& events, std::chrono::milliseconds wait);
    // No request made from now on waits for its reply past `end`.
    void EndBy(std::chrono::steady_clock::time_point end);

  private:
    struct State;
    explicit Watcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace trevik::proglibs::ipc2
