// The watcher's side of watching (ipc2/watch.h): it attaches as a client
// connects, through the connector, and decodes the recorder's replies.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "framed_connection.h"
#include "handshake.h"
#include "ipc2/connector.h"
#include "ipc2/watch.h"
#include "watch_wire.h"

namespace trevik::proglibs::ipc2 {

using namespace detail::watch_wire;

// ---------------------------------------------------------------- watcher

namespace {

class WatchConnector final : public Connector {
  public:
    std::shared_ptr<ConnectionHandler> Open(const std::string& serverName) {
        return ConnectImpl(serverName, std::string(detail::kWatcherText), {});
    }
};

}  // namespace

struct Watcher::State {
    std::shared_ptr<WatchConnector> connector;
    std::shared_ptr<ConnectionHandler> connection;
    std::chrono::milliseconds replyDeadline = kWatchReplyDeadline;
    std::optional<std::chrono::steady_clock::time_point> end;
    bool unnamed = false;  // the server answers the first kinds of requests only

    // The server's reply to `ask`, or empty when the connection is lost or
    // the reply did not come within `wait` and the reply deadline (the
    // server is taken for lost then: its connection is closed).
    std::shared_ptr<ByteStream> Ask(const Out& ask, std::chrono::milliseconds wait = {}) {
        auto request = std::make_shared<ByteStream>(ask.bytes.size());
        request->Write(ask.bytes.data(), ask.bytes.size());
        auto until = std::chrono::steady_clock::now() + wait + replyDeadline;
        if (end) {
            until = std::min(until, *end);
        }
        std::shared_ptr<ByteStream> reply;
        {
            detail::SoonerCallDeadline sooner(until);
            reply = connection->Send(std::move(request), true);
        }
        if (!reply && LastSendError() == SendError::kDeadlinePassed) {
            connection->Close();
            SetLastSendError(SendError::kDeadlinePassed);
        }
        return reply;
    }

    // As Ask, of `named` unless the server knows only `unnamed` (an older
    // one fails the named kinds): whether the reply is of the named kind.
    std::shared_ptr<ByteStream> AskNamed(detail::watch_wire::Ask named,
                                         detail::watch_wire::Ask plain, const Out& rest,
                                         std::chrono::milliseconds wait, bool& isNamed) {
        for (;;) {
            isNamed = !unnamed;
            Out ask;
            ask.Int(static_cast<std::uint8_t>(isNamed ? named : plain));
            ask.bytes.insert(ask.bytes.end(), rest.bytes.begin(), rest.bytes.end());
            auto reply = Ask(ask, wait);
            if (reply || !isNamed || LastSendError() != SendError::kServerFailed) {
                return reply;
            }
            unnamed = true;
        }
    }
};

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Watcher::~Watcher() {
    if (state_ && state_->connection) {
        state_->connection->Close();
    }
}

std::unique_ptr<Watcher> Watcher::Attach(const std::string& serverName,
                                         const TransportOptions& options) {
    auto state = std::make_unique<State>();
    state->connector = std::make_shared<WatchConnector>();
    // Each request has a deadline of its own (Ask), past its wait.
    TransportOptions own = options;
    if (own.callDeadline > std::chrono::milliseconds::zero()) {
        state->replyDeadline = own.callDeadline;
    }
    own.callDeadline = std::chrono::milliseconds::zero();
    if (own.handshakeTimeout <= std::chrono::milliseconds::zero()) {
        own.handshakeTimeout = std::chrono::milliseconds(5000);
    }
    state->connector->SetTransportOptions(own);
    state->connection = state->connector->Open(serverName);
    return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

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

void Watcher::EndBy(std::chrono::steady_clock::time_point end) {
    state_->end = end;
}

bool Watcher::Stats(WatchStats& stats) {
    bool named = false;
    const auto reply = state_->AskNamed(Ask::kNamedStats, Ask::kStats, {}, {}, named);
    if (!reply) {
        return false;
    }
    try {
        In in(*reply);
        stats = {};
        stats.startedUs = in.Int<std::int64_t>();
        stats.connectionsNow = in.Int<std::uint64_t>();
        stats.connectionsTotal = in.Int<std::uint64_t>();
        const auto operations = in.Int<std::uint32_t>();
        for (std::uint32_t i = 0; i < operations && reply->Remaining() > 0; ++i) {
            WatchOperationStats op;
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
            if (named) {
                c.program = in.Text();
                c.client = in.Text();
            }
            stats.connections.push_back(std::move(c));
        }
    } catch (const StreamUnderflow&) {
        return false;
    }
    return true;
}

bool Watcher::Next(std::vector<WatchEvent>& events, std::chrono::milliseconds wait) {
    const auto waitMs = std::clamp<std::int64_t>(wait.count(), 0, 1000);
    Out rest;
    rest.Int(static_cast<std::uint32_t>(waitMs));
    bool named = false;
    const auto reply = state_->AskNamed(Ask::kNamedEvents, Ask::kEvents, rest,
                                        std::chrono::milliseconds(waitMs), named);
    if (!reply) {
        return false;
    }
    events.clear();
    try {
        In in(*reply);
        const auto count = in.Int<std::uint32_t>();
        for (std::uint32_t i = 0; i < count && reply->Remaining() > 0; ++i) {
            events.push_back(ReadEvent(in, named));
        }
    } catch (const StreamUnderflow&) {
        return false;
    }
    return true;
}

}  // namespace trevik::proglibs::ipc2
