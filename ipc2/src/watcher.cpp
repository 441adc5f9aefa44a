// The watcher's side of watching (ipc2/watch.h): it attaches as a client
// connects, through the connector, and asks and reads the messages of
// watch_protocol.h.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "framed_connection.h"
#include "handshake.h"
#include "ipc2/connector.h"
#include "ipc2/watch.h"
#include "watch_protocol.h"

namespace trevik::proglibs::ipc2 {

using detail::watch_protocol::Request;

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

struct Watcher::State {
    std::shared_ptr<WatchConnector> connector;
    std::shared_ptr<ConnectionHandler> connection;
    std::chrono::milliseconds replyDeadline = kWatchReplyDeadline;
    std::optional<std::chrono::steady_clock::time_point> end;
    bool unnamed = false;  // the server answers the first kinds of requests only

    // The server's reply to `ask`, or empty when the connection is lost or
    // the reply did not come within `wait` and the reply deadline (the
    // server is taken for lost then: its connection is closed).
    std::shared_ptr<ByteStream> Ask(const Request& ask, std::chrono::milliseconds wait = {}) {
        auto request = std::make_shared<ByteStream>(detail::watch_protocol::Encode(ask));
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

    // As Ask, of the named kind unless the server knows only the first kinds
    // (an older one fails the named kinds): `ask.named` says which it was.
    std::shared_ptr<ByteStream> AskNamed(Request& ask, std::chrono::milliseconds wait) {
        for (;;) {
            ask.named = !unnamed;
            auto reply = Ask(ask, wait);
            if (reply || !ask.named || LastSendError() != SendError::kServerFailed) {
                return reply;
            }
            unnamed = true;
        }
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
    const auto reply = state_->Ask(Request{Request::Kind::kInfo});
    if (!reply) {
        return false;
    }
    auto read = detail::watch_protocol::DecodeInfo(reply->Bytes());
    if (!read) {
        return false;
    }
    info = std::move(*read);
    return true;
}

void Watcher::EndBy(std::chrono::steady_clock::time_point end) {
    state_->end = end;
}

bool Watcher::Stats(WatchStats& stats) {
    Request ask{Request::Kind::kStats};
    const auto reply = state_->AskNamed(ask, {});
    if (!reply) {
        return false;
    }
    auto read = detail::watch_protocol::DecodeStats(reply->Bytes(), ask.named);
    if (!read) {
        return false;
    }
    stats = std::move(*read);
    return true;
}

bool Watcher::Next(std::vector<WatchEvent>& events, std::chrono::milliseconds wait) {
    Request ask{Request::Kind::kEvents};
    ask.waitMs = static_cast<std::uint32_t>(std::clamp<std::int64_t>(wait.count(), 0, 1000));
    const auto reply = state_->AskNamed(ask, std::chrono::milliseconds(ask.waitMs));
    if (!reply) {
        return false;
    }
    auto read = detail::watch_protocol::DecodeEvents(reply->Bytes(), ask.named);
    if (!read) {
        return false;
    }
    events = std::move(*read);
    return true;
}

}  // namespace trevik::proglibs::ipc2
