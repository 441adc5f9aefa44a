// Session hand-out of the demo server.
#include "specdb_server/server.h"

#include <utility>

namespace specdb_demo {

SpecdbServer::SpecdbServer(std::shared_ptr<const SpecDatabase> database)
    : database_(std::move(database)),
      defaultSession_(std::make_shared<SpecdbSession>(database_, std::string())) {}

// Sessions stay for the server's lifetime: a client that reconnects under its
// name finds the session it had.
std::shared_ptr<specdbi::IServerSession> SpecdbServer::registerClient(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto& session = sessions_[name];
    if (!session) {
        session = std::make_shared<SpecdbSession>(database_, name);
    }
    return session;
}

std::shared_ptr<specdbi::IServerSession> SpecdbServer::getServer() {
    return defaultSession_;
}

}  // namespace specdb_demo
