// The watcher's side of watching (ipc2/watch.h): it attaches as a client
// connects, through the connector, and decodes the recorder's replies.

#include <utility>
#include <vector>

#include "handshake.h"
#include "ipc2/connector.h"
#include "ipc2/watch.h"
#include "watch_wire.h"

namespace trevik::proglibs::ipc2 {

using namespace detail::watch_wire;

// ---------------------------------------------------------------- watcher

namespace {

// Exists to reach ConnectImpl with the watcher text, so that attaching runs through the same
// connector code as a client's connection.
class WatchConnector final : public Connector {
  public:
    std::shared_ptr<ConnectionHandler> Open(const std::string& serverName) {
        return ConnectImpl(serverName, std::string(detail::kWatcherText), {});
    }
};

}  // namespace

// What a Watcher owns. Members are destroyed in reverse order, so the connection's reference is
// let go before the connector's.
struct Watcher::State {
    std::shared_ptr<WatchConnector> connector;
    std::shared_ptr<ConnectionHandler> connection;

    // The server's reply to `ask`, or empty when the connection is lost.
    std::shared_ptr<ByteStream> Ask(const Out& ask) {
        // A request is a kind byte and its arguments, already encoded by Out; the stream is sized
        // to hold exactly those bytes.
        auto request = std::make_shared<ByteStream>(ask.bytes.size());
        request->Write(ask.bytes.data(), ask.bytes.size());
        return connection->Send(std::move(request), true);
    }
};

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Watcher::~Watcher() {
    // Attach stores what Open returned as it is, so an empty connection is skipped here.
    if (state_ && state_->connection) {
        state_->connection->Close();
    }
}

std::unique_ptr<Watcher> Watcher::Attach(const std::string& serverName,
                                         const TransportOptions& options) {
    auto state = std::make_unique<State>();
    state->connector = std::make_shared<WatchConnector>();
    // The options must be set before Open, which makes the connection.
    state->connector->SetTransportOptions(options);
    state->connection = state->connector->Open(serverName);
    return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

// False means a lost connection or a reply that ended early. In the second case `info` keeps the
// fields decoded before the end, so use it only after true.
bool Watcher::Info(WatchServerInfo& info) {
    Out ask;
    ask.Int(static_cast<std::uint8_t>(Ask::kInfo));
    const auto reply = state_->Ask(ask);
    if (!reply) {
        return false;
    }
    try {
        In in(*reply);
        info.pid = in.Int<std::uint32_t>();
        info.uid = in.Int<std::uint32_t>();
        info.checksum = in.Text();
        const auto modules = in.Int<std::uint32_t>();
        info.moduleNames.clear();
        // The count comes from the reply, so the loop also ends with the bytes. If it says 5 and
        // the bytes stop after 2 names, the loop leaves quietly, and reading tlsAddress below
        // raises StreamUnderflow, giving false.
        for (std::uint32_t i = 0; i < modules && reply->Remaining() > 0; ++i) {
            info.moduleNames.push_back(in.Text());
        }
        info.tlsAddress = in.Text();
        info.startedUs = in.Int<std::int64_t>();
        info.connectionsNow = in.Int<std::uint64_t>();
        info.watchers = in.Int<std::uint64_t>();
        info.version = in.Text();
    } catch (const StreamUnderflow&) {
        return false;
    }
    return true;
}

bool Watcher::Stats(WatchStats& stats) {
    Out ask;
    ask.Int(static_cast<std::uint8_t>(Ask::kStats));
    const auto reply = state_->Ask(ask);
    if (!reply) {
        return false;
    }
    try {
        In in(*reply);
        // Both lists below are appended to, so a reused `stats` would otherwise keep the entries
        // of the previous call.
        stats = {};
        stats.startedUs = in.Int<std::int64_t>();
        stats.connectionsNow = in.Int<std::uint64_t>();
        stats.connectionsTotal = in.Int<std::uint64_t>();
        const auto operations = in.Int<std::uint32_t>();
        for (std::uint32_t i = 0; i < operations && reply->Remaining() > 0; ++i) {
            WatchOperationStats op;
            // These reads must keep the order and widths of the sender: 4 bytes for the id, then
            // seven 8-byte numbers, 60 in all. A changed width would shift everything after it.
            op.methodId = in.Int<std::int32_t>();
            op.count = in.Int<std::uint64_t>();
            op.failures = in.Int<std::uint64_t>();
            op.bytesIn = in.Int<std::uint64_t>();
            op.bytesOut = in.Int<std::uint64_t>();
            op.p50Us = in.Int<std::uint64_t>();
            op.p99Us = in.Int<std::uint64_t>();
            op.maxUs = in.Int<std::uint64_t>();
            stats.operations.push_back(op);
        }
        const auto connections = in.Int<std::uint32_t>();
        for (std::uint32_t i = 0; i < connections && reply->Remaining() > 0; ++i) {
            WatchConnectionStats c;
            c.id = in.Int<std::uint64_t>();
            c.peer = in.Text();
            c.sinceUs = in.Int<std::int64_t>();
            c.calls = in.Int<std::uint64_t>();
            c.inFlight = in.Int<std::uint64_t>();
            stats.connections.push_back(std::move(c));
        }
    } catch (const StreamUnderflow&) {
        return false;
    }
    return true;
}

bool Watcher::Next(std::vector<WatchEvent>& events, std::chrono::milliseconds wait) {
    Out ask;
    ask.Int(static_cast<std::uint8_t>(Ask::kEvents));
    // Clamped while still signed and 64 bits wide, since a negative wait cast straight to 32 bits
    // would become a huge one. A wait of -5 is sent as 0 and 1500 as 1000, making the request
    // bytes 02 E8 03 00 00.
    ask.Int(static_cast<std::uint32_t>(std::clamp<std::int64_t>(wait.count(), 0, 1000)));
    const auto reply = state_->Ask(ask);
    if (!reply) {
        return false;
    }
    // Cleared only once a reply is there, so a lost connection leaves the caller's earlier events
    // untouched.
    events.clear();
    try {
        In in(*reply);
        // A count of 0 still returns true with `events` empty: the result tells whether the
        // exchange worked, not whether anything happened.
        const auto count = in.Int<std::uint32_t>();
        for (std::uint32_t i = 0; i < count && reply->Remaining() > 0; ++i) {
            events.push_back(ReadEvent(in));
        }
    } catch (const StreamUnderflow&) {
        return false;
    }
    return true;
}

}  // namespace trevik::proglibs::ipc2
