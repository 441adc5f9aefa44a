// The in-process pair is a client side and a server side sharing one closed
// flag. The client's Send hands the request to the target stub and runs it on
// the caller's own thread, then hands the reply back: a message that its
// sender gave up passes as it is, any other as a copy, so no message is
// shared between the sides; a stub may itself call out on other connections. Whatever goes wrong on
// the server side is reported there and reaches the client as a failed call (an empty reply).
//
// Lifetimes: proxies hold the client side, the client side holds the server
// side, and the server side's stubs hold the server side too. That cycle is
// broken by closing: when the client side goes away it closes the pair, which
// releases every stub and with them the server side. Closing either side
// closes the other, whose listeners run then.

#include "in_process.h"

#include <atomic>
#include <utility>

#include "ipc2/errors.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

struct PairState {
    std::atomic<bool> closed{false};
    // Closed with the server side, so that its listeners hear of it; set
    // before the pair is shared.
    std::weak_ptr<ConnectionHandler> client;
};

class ServerConnection final : public ServingConnection {
  public:
    ServerConnection(std::shared_ptr<PairState> pair, std::shared_ptr<const Registration> server)
        : ServingConnection(std::move(server)), pair_(std::move(pair)) {}

    bool IsClosed() const override { return pair_->closed.load(); }

    void Close() override {
        if (!MarkClosed()) {
            return;
        }
        pair_->closed.store(true);
        ConnectionHandler::Close();
        TellDisconnected();
        if (const auto client = pair_->client.lock()) {
            client->Close();
        }
    }

  private:
    std::shared_ptr<PairState> pair_;
};

class ClientConnection final : public ConnectionHandler {
  public:
    ClientConnection(std::shared_ptr<PairState> pair, std::shared_ptr<ServerConnection> server,
                     std::vector<std::string> moduleNames)
        : pair_(std::move(pair)),
          server_(std::move(server)),
          moduleNames_(std::move(moduleNames)) {}

    ~ClientConnection() override { server_->Close(); }

    std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request,
                                     bool expectReply) override {
        if (IsClosed() || !request) {
            SetLastSendError(SendError::kConnectionLost);
            return nullptr;
        }
        std::shared_ptr<ByteStream> reply =
            server_->Deliver(Handed(std::move(request)), expectReply);
        if (IsClosed()) {
            SetLastSendError(SendError::kConnectionLost);
            return nullptr;
        }
        if (!expectReply) {
            return nullptr;
        }
        if (!reply) {
            // The server side reported why; the pair stays open.
            SetLastSendError(SendError::kServerFailed);
            return nullptr;
        }
        return Handed(std::move(reply));
    }

    bool IsServer() override { return false; }
    std::uint8_t GetModuleId(const std::string& moduleName) override {
        return ModuleId(moduleNames_, moduleName);
    }
    bool IsClosed() const override { return pair_->closed.load(); }

    void Close() override {
        if (!MarkClosed()) {
            return;
        }
        pair_->closed.store(true);
        ConnectionHandler::Close();
        server_->Close();
    }

  private:
    // The message for the other side: the stream itself when nothing else
    // holds it and nothing of it has been read (the sender gave it up, so the
    // sides still share nothing), otherwise a copy of every byte it holds.
    static std::shared_ptr<ByteStream> Handed(std::shared_ptr<ByteStream> message) {
        const auto bytes = message->Bytes();
        if (message.use_count() == 1 && message->Remaining() == bytes.size()) {
            return message;
        }
        auto copy = std::make_shared<ByteStream>(bytes.size());
        copy->Write(bytes.data(), bytes.size());
        return copy;
    }

    std::shared_ptr<PairState> pair_;
    std::shared_ptr<ServerConnection> server_;
    std::vector<std::string> moduleNames_;
};

}  // namespace

Reach InProcessTransport::Reach(const ConnectRequest& request) const {
    return request.local ? Reach::kInProcess : Reach::kNone;
}

std::shared_ptr<Listener> InProcessTransport::Prepare(const std::string&,
                                                      std::shared_ptr<const Registration>,
                                                      std::shared_ptr<Admission>) const {
    return nullptr;
}

std::shared_ptr<ConnectionHandler> InProcessTransport::Connect(
    const ConnectRequest& request) const {
    const std::string& serverName = request.name;
    const std::string& checksum = request.checksum;
    const std::shared_ptr<const Registration>& server = request.local;
    if (!checksum.empty() && !server->checksum.empty() && checksum != server->checksum) {
        throw ConnectFailed("Cannot connect to \"" + serverName + "\": protocol checksum " +
                            server->checksum + " of the server differs from " + checksum);
    }

    auto pair = std::make_shared<PairState>();
    auto serverSide = std::make_shared<ServerConnection>(pair, server);
    auto clientSide = std::make_shared<ClientConnection>(pair, serverSide, request.moduleNames);
    pair->client = clientSide;
    serverSide->WatchOpened("this process", false);
    if (server->events.opened) {
        server->events.opened(serverSide);
    }
    return clientSide;
}

}  // namespace trevik::proglibs::ipc2::detail
