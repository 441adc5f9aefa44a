/*
 * Turns the requests and replies between a watcher and a server into bytes and back. Fields carry
 * no tags, so each reader must take them in exactly the order and width in which its writer puts
 * them, and both sides must agree on the flag named. Decoders stop at the first field that cannot
 * be read and return nullopt. Bytes left over at the end are not an error, which lets a later form
 * append to a message; the statistics use this for two optional lists.
 */
#include "watch_protocol.h"

#include <algorithm>
#include <string>

#include "ipc2/little_endian.h"

namespace trevik::proglibs::ipc2::detail::watch_protocol {

namespace {

using wire::Reader;
using wire::Writer;

// A count read from a peer is no promise: elements are read while the bytes
// last, never reserved for in advance.
template <class T, class ReadOne>
bool ReadList(Reader& in, std::vector<T>& list, ReadOne readOne) {
    std::uint32_t count = 0;
    if (!in.Int(count)) {
        return false;
    }
    list.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        T element;
        // A count of 4,000,000,000 followed by a few bytes fails here as soon as an element cannot
        // be read. The list then holds the elements read so far, and the callers discard it.
        if (!readOne(element)) {
            return false;
        }
        list.push_back(std::move(element));
    }
    return true;
}

// ---------------------------------------------------------------- events

void WriteEvent(Writer& out, const WatchEvent& e, bool named) {
    // The order of these writes is the format, which ReadEvent mirrors. The two names stand last
    // and only in the named form, so the part before them is the same in both.
    out.Int(static_cast<std::uint8_t>(e.kind));
    out.Int(e.timeUs);
    out.Int(e.connection);
    out.Text(e.peer);
    out.Int(e.objectId);
    out.Int(e.methodId);
    out.Blob(e.request);
    out.Blob(e.reply);
    out.Int(e.durationUs);
    out.Int(static_cast<std::uint8_t>(e.outcome));
    out.Int(e.missed);
    if (named) {
        out.Text(e.program);
        out.Text(e.client);
    }
}

bool ReadEvent(Reader& in, WatchEvent& e, bool named) {
    std::uint8_t kind = 0;
    std::uint8_t outcome = 0;
    // The chain stops at the first field that fails. The event is then only partly filled, so its
    // contents count only when true is returned.
    const bool read = in.Int(kind) && in.Int(e.timeUs) && in.Int(e.connection) && in.Text(e.peer) &&
                      in.Int(e.objectId) && in.Int(e.methodId) && in.Blob(e.request) &&
                      in.Blob(e.reply) && in.Int(e.durationUs) && in.Int(outcome) &&
                      in.Int(e.missed) && (!named || (in.Text(e.program) && in.Text(e.client)));
    e.kind = static_cast<WatchEvent::Kind>(kind);
    e.outcome = static_cast<WatchEvent::Outcome>(outcome);
    return read;
}

// ---------------------------------------------------------------- stats

void WriteOperation(Writer& out, const WatchOperationStats& op) {
    out.Int(op.methodId);
    out.Int(op.count);
    out.Int(op.failures);
    out.Int(op.bytesIn);
    out.Int(op.bytesOut);
    out.Int(op.p50Us);
    out.Int(op.p99Us);
    out.Int(op.maxUs);
}

bool ReadOperation(Reader& in, WatchOperationStats& op) {
    return in.Int(op.methodId) && in.Int(op.count) && in.Int(op.failures) && in.Int(op.bytesIn) &&
           in.Int(op.bytesOut) && in.Int(op.p50Us) && in.Int(op.p99Us) && in.Int(op.maxUs);
}

// An operation's buckets with calls: their count (4), then each bucket's
// index (2) and calls (8), by index.
void WriteLatency(Writer& out, const std::vector<LatencyCount>& latency) {
    out.Int(static_cast<std::uint32_t>(latency.size()));
    for (const LatencyCount& bucket : latency) {
        out.Int(bucket.bucket);
        out.Int(bucket.calls);
    }
}

// No more buckets than there are, each a bucket there is, by index and
// each once: what else a peer sends is no reply.
bool ReadLatency(Reader& in, std::vector<LatencyCount>& latency) {
    std::uint32_t count = 0;
    if (!in.Int(count) || count > kLatencyBuckets) {
        return false;
    }
    latency.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        LatencyCount bucket;
        // Each index must exceed the one before: 3, 7, 9 passes, while 3, 7, 7 and 7, 3 fail at
        // the last entry. Whoever uses the list can therefore index by bucket without meeting one
        // out of range or twice.
        if (!in.Int(bucket.bucket) || !in.Int(bucket.calls) || bucket.bucket >= kLatencyBuckets ||
            (!latency.empty() && bucket.bucket <= latency.back().bucket)) {
            return false;
        }
        latency.push_back(bucket);
    }
    return true;
}

// Serves the clients and the attached watchers alike, so a field added here changes both lists.
void WriteConnection(Writer& out, const WatchConnectionStats& c, bool named) {
    out.Int(c.id);
    out.Text(c.peer);
    out.Int(c.sinceUs);
    out.Int(c.calls);
    out.Int(c.inFlight);
    if (named) {
        out.Text(c.program);
        out.Text(c.client);
    }
}

bool ReadConnection(Reader& in, WatchConnectionStats& c, bool named) {
    return in.Int(c.id) && in.Text(c.peer) && in.Int(c.sinceUs) && in.Int(c.calls) &&
           in.Int(c.inFlight) && (!named || (in.Text(c.program) && in.Text(c.client)));
}

}  // namespace

// ---------------------------------------------------------------- requests

std::vector<std::uint8_t> Encode(const Request& request) {
    Writer out;
    switch (request.kind) {
        case Request::Kind::kInfo:
            out.Int(static_cast<std::uint8_t>(Ask::kInfo));
            break;
        case Request::Kind::kEvents:
            out.Int(static_cast<std::uint8_t>(request.named ? Ask::kNamedEvents : Ask::kEvents));
            out.Int(request.waitMs);
            break;
        case Request::Kind::kStats:
            out.Int(static_cast<std::uint8_t>(request.named ? Ask::kNamedStats : Ask::kStats));
            break;
    }
    return out.Take();
}

// The reverse of Encode. An empty request, an unknown first byte and a request for events without
// its full waiting time give nullopt; bytes after the known fields are ignored.
std::optional<Request> DecodeRequest(std::span<const std::uint8_t> bytes) {
    Reader in(bytes);
    std::uint8_t ask = 0;
    if (!in.Int(ask)) {
        return std::nullopt;
    }
    Request request;
    switch (static_cast<Ask>(ask)) {
        case Ask::kInfo:
            request.kind = Request::Kind::kInfo;
            return request;
        case Ask::kEvents:
        case Ask::kNamedEvents:
            request.kind = Request::Kind::kEvents;
            request.named = static_cast<Ask>(ask) == Ask::kNamedEvents;
            if (!in.Int(request.waitMs)) {
                return std::nullopt;
            }
            return request;
        case Ask::kStats:
        case Ask::kNamedStats:
            request.kind = Request::Kind::kStats;
            request.named = static_cast<Ask>(ask) == Ask::kNamedStats;
            return request;
    }
    // Reached when the first byte matches none of the cases above.
    return std::nullopt;
}

// ---------------------------------------------------------------- info

std::vector<std::uint8_t> EncodeInfo(const WatchServerInfo& info) {
    Writer out;
    out.Int(info.pid);
    out.Int(info.uid);
    out.Text(info.checksum);
    out.Int(static_cast<std::uint32_t>(info.moduleNames.size()));
    for (const std::string& name : info.moduleNames) {
        out.Text(name);
    }
    out.Text(info.tlsAddress);
    out.Int(info.startedUs);
    out.Int(info.connectionsNow);
    out.Int(info.watchers);
    out.Text(info.version);
    return out.Take();
}

// Each field is required, the version at the end included, so a reply that stops early is rejected
// whole rather than returned in part.
std::optional<WatchServerInfo> DecodeInfo(std::span<const std::uint8_t> bytes) {
    Reader in(bytes);
    WatchServerInfo info;
    if (!in.Int(info.pid) || !in.Int(info.uid) || !in.Text(info.checksum) ||
        !ReadList(in, info.moduleNames, [&](std::string& name) { return in.Text(name); }) ||
        !in.Text(info.tlsAddress) || !in.Int(info.startedUs) || !in.Int(info.connectionsNow) ||
        !in.Int(info.watchers) || !in.Text(info.version)) {
        return std::nullopt;
    }
    return info;
}

// ---------------------------------------------------------------- events

std::vector<std::uint8_t> EncodeEvents(const std::vector<WatchEvent>& events, bool named) {
    Writer out;
    out.Int(static_cast<std::uint32_t>(events.size()));
    for (const WatchEvent& event : events) {
        WriteEvent(out, event, named);
    }
    return out.Take();
}

std::optional<std::vector<WatchEvent>> DecodeEvents(std::span<const std::uint8_t> bytes,
                                                    bool named) {
    Reader in(bytes);
    std::vector<WatchEvent> events;
    if (!ReadList(in, events, [&](WatchEvent& e) { return ReadEvent(in, e, named); })) {
        return std::nullopt;
    }
    return events;
}

// ---------------------------------------------------------------- stats

std::vector<std::uint8_t> EncodeStats(const WatchStats& stats, bool named) {
    Writer out;
    out.Int(stats.startedUs);
    out.Int(stats.connectionsNow);
    out.Int(stats.connectionsTotal);
    out.Int(static_cast<std::uint32_t>(stats.operations.size()));
    for (const WatchOperationStats& op : stats.operations) {
        WriteOperation(out, op);
    }
    out.Int(static_cast<std::uint32_t>(stats.connections.size()));
    for (const WatchConnectionStats& c : stats.connections) {
        WriteConnection(out, c, named);
    }
    // Added after the first named form: a reader that does not know the
    // list passes over it, and one that does finds none from an older
    // server, which ends here. None is written when there is none, nor
    // anything after it.
    const bool latency =
        named && std::any_of(stats.operations.begin(), stats.operations.end(),
                             [](const WatchOperationStats& op) { return !op.latency.empty(); });
    // The watchers' list is written even when empty if buckets follow, because the decoder takes
    // the first list after the connections for the watchers. With no watchers and two operations
    // the end reads 0, then 2, then the two bucket lists.
    if (named && (!stats.watchers.empty() || latency)) {
        out.Int(static_cast<std::uint32_t>(stats.watchers.size()));
        for (const WatchConnectionStats& w : stats.watchers) {
            WriteConnection(out, w, named);
        }
    }
    // Added after the watchers: each operation's buckets, in the order of
    // the operations (their count (4) first). Readers that know only the
    // watchers pass over them, and a server that does not tell them ends
    // before.
    if (latency) {
        out.Int(static_cast<std::uint32_t>(stats.operations.size()));
        // An operation without buckets still writes its count of 0. The lists have no method id
        // and are matched by position, so leaving one out would give the next operation's buckets
        // to the wrong one.
        for (const WatchOperationStats& op : stats.operations) {
            WriteLatency(out, op.latency);
        }
    }
    return out.Take();
}

std::optional<WatchStats> DecodeStats(std::span<const std::uint8_t> bytes, bool named) {
    Reader in(bytes);
    WatchStats stats;
    // This part is required in both forms. What follows it may be absent, and the lists in stats
    // then stay empty.
    if (!in.Int(stats.startedUs) || !in.Int(stats.connectionsNow) ||
        !in.Int(stats.connectionsTotal) ||
        !ReadList(in, stats.operations,
                  [&](WatchOperationStats& op) { return ReadOperation(in, op); }) ||
        !ReadList(in, stats.connections,
                  [&](WatchConnectionStats& c) { return ReadConnection(in, c, named); })) {
        return std::nullopt;
    }
    // The watchers' list, when what follows can hold one (its count); fewer
    // bytes are a later addition's, passed over.
    if (named && in.Remaining() >= sizeof(std::uint32_t) &&
        !ReadList(in, stats.watchers,
                  [&](WatchConnectionStats& w) { return ReadConnection(in, w, named); })) {
        // Once there are enough bytes for a count, the list has to be complete; one that breaks
        // off makes the whole reply invalid.
        return std::nullopt;
    }
    // Then the operations' buckets, which begin with the count of the
    // operations: what begins otherwise is not them, and is passed over.
    std::uint32_t lists = 0;
    // The count is read only if four bytes remain. With three operations decoded, a 3 here leads
    // to three bucket lists, while any other number ends the decoding successfully with no
    // buckets.
    if (named && in.Remaining() >= sizeof(std::uint32_t) && in.Int(lists) &&
        lists == stats.operations.size()) {
        for (WatchOperationStats& op : stats.operations) {
            // After the count has matched, a malformed bucket list is an error and no longer
            // something to pass over.
            if (!ReadLatency(in, op.latency)) {
                return std::nullopt;
            }
        }
    }
    return stats;
}

}  // namespace trevik::proglibs::ipc2::detail::watch_protocol
