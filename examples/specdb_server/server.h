// The demo server's root object: what it registers with ISpecdbi::RegisterServer
// and what hands each client its session.
#pragma once

#include <specdbi/specdbi.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "specdb_server/database.h"
#include "specdb_server/session.h"

namespace specdb_demo {

// registerClient gives each client name its own session, the same one every time
// the name comes back; getServer gives every caller one shared default session,
// which has no client name. All sessions read the same database.
class SpecdbServer final : public specdbi::SpecdbiDefault {
  public:
    explicit SpecdbServer(std::shared_ptr<const SpecDatabase> database);

    std::shared_ptr<specdbi::IServerSession> registerClient(const std::string& name) override;
    std::shared_ptr<specdbi::IServerSession> getServer() override;

  private:
    std::shared_ptr<const SpecDatabase> database_;
    std::shared_ptr<SpecdbSession> defaultSession_;

    // The runtime may deliver registerClient calls of several connections at once.
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<SpecdbSession>> sessions_;
};

}  // namespace specdb_demo
