// Session hand-out of the demo server, and its view per connection.
#include "specdb_server/server.h"

#include <set>
#include <stdexcept>
#include <utility>

namespace specdb_demo {

SpecdbServer::SpecdbServer(std::shared_ptr<const SpecDatabase> database)
    : database_(std::move(database)),
      defaultSession_(std::make_shared<SpecdbSession>(database_, std::string())) {}

std::shared_ptr<specdbi::IServerSession> SpecdbServer::registerClient(const std::string& name) {
    const std::lock_guard<std::mutex> lock(sessions_->mutex);
    auto& slot = sessions_->byName[name];
    if (auto live = slot.lock()) {
        return live;
    }
    // The deleter runs where the last stub lets go, after the session is gone;
    // it forgets the name unless a new session has taken it meanwhile.
    std::shared_ptr<SpecdbSession> session(
        new SpecdbSession(database_, name),
        [sessions = std::weak_ptr<Sessions>(sessions_)](SpecdbSession* gone) {
            const std::string released = gone->clientName();
            delete gone;
            if (const auto table = sessions.lock()) {
                const std::lock_guard<std::mutex> lock(table->mutex);
                const auto it = table->byName.find(released);
                if (it != table->byName.end() && it->second.expired()) {
                    table->byName.erase(it);
                }
            }
        });
    slot = session;
    return session;
}

std::shared_ptr<specdbi::IServerSession> SpecdbServer::getServer() {
    return defaultSession_;
}

std::size_t SpecdbServer::SessionCount() const {
    const std::lock_guard<std::mutex> lock(sessions_->mutex);
    return sessions_->byName.size();
}

// What one connection's root stub serves: the server, with the names this
// connection has used counted against its limit. It lives as long as the root
// stub, that is, until the connection closes.
class ConnectionView final : public specdbi::SpecdbiDefault {
  public:
    explicit ConnectionView(std::shared_ptr<SpecdbServer> server) : server_(std::move(server)) {
        server_->connections_.fetch_add(1);
    }
    ~ConnectionView() override { server_->connections_.fetch_sub(1); }
    ConnectionView(const ConnectionView&) = delete;
    ConnectionView& operator=(const ConnectionView&) = delete;

    // Failing here fails the request; the runtime answers it as a lost connection.
    std::shared_ptr<specdbi::IServerSession> registerClient(const std::string& name) override {
        if (name.size() > SpecdbServer::kMaxNameLength) {
            throw std::length_error("client name longer than the server accepts");
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!names_.contains(name)) {
                if (names_.size() >= SpecdbServer::kMaxNamesPerConnection) {
                    throw std::length_error("more client names than one connection may use");
                }
                names_.insert(name);
            }
        }
        return server_->registerClient(name);
    }
    std::shared_ptr<specdbi::IServerSession> getServer() override { return server_->getServer(); }

  private:
    std::shared_ptr<SpecdbServer> server_;
    std::mutex mutex_;
    std::set<std::string> names_;
};

namespace {

// Gives each connection's root stub a view of its own over the demo server.
class PerConnectionBroker final : public specdbi::InterfaceBroker {
  public:
    std::shared_ptr<specdbi::ipc2::IStub> makeSpecdbiStub(
        void* object, std::int32_t objectId,
        std::shared_ptr<specdbi::ipc2::ConnectionHandler> connection,
        std::shared_ptr<specdbi::InterfaceBrokers> brokers,
        std::shared_ptr<specdbi::ISpecdbi> implementation) override {
        if (auto server = std::dynamic_pointer_cast<SpecdbServer>(implementation)) {
            implementation = std::make_shared<ConnectionView>(std::move(server));
        }
        return InterfaceBroker::makeSpecdbiStub(object, objectId, std::move(connection),
                                                std::move(brokers), std::move(implementation));
    }
};

}  // namespace

void SpecdbServer::Register(std::shared_ptr<SpecdbServer> server) {
    auto brokers = std::make_shared<specdbi::InterfaceBrokers>();
    brokers->broker = std::make_unique<PerConnectionBroker>();
    specdbi::ISpecdbi::RegisterServerUsingBrokers(std::move(server), std::move(brokers));
}

}  // namespace specdb_demo
