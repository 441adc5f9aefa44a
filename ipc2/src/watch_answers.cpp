/*
 * Answers a watcher's request: AnswerWatcher decodes it, one helper for each kind gathers the
 * figures from the recorder, and watch_protocol encodes them. The byte layout stays in
 * watch_protocol; this code only decides what goes into a reply. The flag named of the request
 * selects the longer form of events and statistics and must reach the encoder unchanged, since the
 * watcher decodes by the form it asked for.
 */
#include "watch_answers.h"

#include <unistd.h>

#include <cstdint>
#include <optional>

#include "watch_protocol.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

using watch_protocol::Request;

std::vector<std::uint8_t> AnswerInfo(Recorder& recorder, const WatchedServer& server) {
    WatchServerInfo info;
    info.pid = static_cast<std::uint32_t>(::getpid());
    info.uid = static_cast<std::uint32_t>(::getuid());
    info.checksum = server.checksum;
    info.moduleNames = server.moduleNames;
    // An empty function means that there is no address to tell, and calling it would throw.
    info.tlsAddress = server.tlsAddress ? server.tlsAddress() : std::string();
    info.startedUs = recorder.StartedUs();
    recorder.Counts(info.connectionsNow, info.watchers);
    info.version = ServerVersion();
    return watch_protocol::EncodeInfo(info);
}

std::vector<std::uint8_t> AnswerEvents(Recorder& recorder, WatchPeer& watcher,
                                       const Request& request) {
    return watch_protocol::EncodeEvents(recorder.Take(watcher, request.waitMs), request.named);
}

std::vector<std::uint8_t> AnswerStats(Recorder& recorder, const WatchPeer& asking,
                                      const Request& request) {
    WatchStats stats;
    stats.startedUs = recorder.StartedUs();
    // The count and the list below come from this one snapshot, so they agree even while clients
    // connect or leave.
    const auto clients = recorder.Clients();
    stats.connectionsNow = clients.size();
    stats.connectionsTotal = recorder.TotalConnections();
    stats.operations = recorder.Operations();
    for (const auto& peer : clients) {
        WatchConnectionStats c;
        c.id = peer->id;
        c.peer = peer->peer;
        c.sinceUs = peer->sinceUs;
        c.calls = peer->calls.load();
        c.inFlight = peer->inFlight.load();
        // Only the named form carries these two fields, so they are not gathered for the short
        // one.
        if (request.named) {
            c.program = peer->program;
            c.client = peer->Client();
        }
        stats.connections.push_back(std::move(c));
    }
    if (request.named) {
        for (const auto& peer : recorder.AttachedWatchers()) {
            // The watcher that asks is left out of the list, recognised by its address. The others
            // leave calls, inFlight and client at their defaults.
            if (peer.get() == &asking) {
                continue;
            }
            WatchConnectionStats w;
            w.id = peer->id;
            w.peer = peer->peer;
            w.program = peer->program;
            w.sinceUs = peer->sinceUs;
            stats.watchers.push_back(std::move(w));
        }
    }
    return watch_protocol::EncodeStats(stats, request.named);
}

}  // namespace

std::shared_ptr<ByteStream> AnswerWatcher(Recorder& recorder, WatchPeer& watcher,
                                          const ByteStream& request, const WatchedServer& server) {
    if (request.Bytes().empty()) {
        return nullptr;
    }
    // Whatever it asks, the watcher is not idle (kWatcherIdle) meanwhile.
    watcher.BeginAsking();
    // The destructor calls EndAsking on every way out, including the early return for an
    // undecodable request and an exception from a helper.
    struct Asked {
        WatchPeer& watcher;
        ~Asked() { watcher.EndAsking(); }
    } answered{watcher};
    const std::optional<Request> asked = watch_protocol::DecodeRequest(request.Bytes());
    if (!asked) {
        return nullptr;
    }
    std::vector<std::uint8_t> bytes;
    switch (asked->kind) {
        case Request::Kind::kInfo:
            bytes = AnswerInfo(recorder, server);
            break;
        case Request::Kind::kEvents:
            bytes = AnswerEvents(recorder, watcher, *asked);
            break;
        case Request::Kind::kStats:
            bytes = AnswerStats(recorder, watcher, *asked);
            break;
    }
    return std::make_shared<ByteStream>(std::move(bytes));
}

}  // namespace trevik::proglibs::ipc2::detail
