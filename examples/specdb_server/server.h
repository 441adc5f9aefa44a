// The demo server's root object: what it registers with ISpecdbi::RegisterServer
// and what hands each client its session.
#pragma once

#include <specdbi/specdbi.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "specdb_server/database.h"
#include "specdb_server/session.h"

namespace specdb_demo {

// registerClient gives each client name its own session, the same one every time
// the name comes back while the session lives; getServer gives every caller one
// shared default session, which has no client name. All sessions read the same
// database.
//
// Serving untrusted clients. A client decides which names it sends and how
// many, so what it can make the server keep is bounded:
//
// - A session lives only while some connection holds it. The server keeps
//   sessions weakly; the session stubs of the connections that received it
//   keep it alive, and the runtime drops a stub when its remote reference count
//   reaches 0 (the client dropped its proxy) or its connection closes. Then the
//   session is freed and its name forgotten. A name that comes back later gets
//   a new session; sessions hold no state of their client, so nothing is lost.
// - A connection may name at most kMaxNamesPerConnection distinct clients over
//   its lifetime, each name at most kMaxNameLength bytes long. A registerClient
//   beyond that fails: the runtime answers the request as a lost connection,
//   so the client's proxy reports it and returns no session. The connection
//   stays open, and its sessions and getServer go on working.
//
// So the sessions and names a client holds are at most kMaxNamesPerConnection
// for each connection it keeps open, and all of it goes when it disconnects.
// The per-connection limit needs a view of the server per connection, which
// Register installs (through an interface broker that gives each connection's
// root stub its own view). A server registered with ISpecdbi::RegisterServer
// alone still releases sessions, but does not limit names per connection.
class SpecdbServer final : public specdbi::SpecdbiDefault {
  public:
    static constexpr std::size_t kMaxNamesPerConnection = 32;
    static constexpr std::size_t kMaxNameLength = 256;

    explicit SpecdbServer(std::shared_ptr<const SpecDatabase> database);

    // Registers `server` as the process's server, limiting names per connection.
    static void Register(std::shared_ptr<SpecdbServer> server);

    std::shared_ptr<specdbi::IServerSession> registerClient(const std::string& name) override;
    std::shared_ptr<specdbi::IServerSession> getServer() override;

    // Client names whose session is alive.
    std::size_t SessionCount() const;
    // Connections whose view of this server is alive.
    std::size_t ConnectionCount() const { return connections_.load(); }

  private:
    friend class ConnectionView;

    // Sessions by client name, held weakly. Shared with the sessions' deleters,
    // which forget a name as its session goes, whichever outlives the other.
    struct Sessions {
        std::mutex mutex;
        std::map<std::string, std::weak_ptr<SpecdbSession>> byName;
    };

    std::shared_ptr<const SpecDatabase> database_;
    std::shared_ptr<SpecdbSession> defaultSession_;
    std::shared_ptr<Sessions> sessions_ = std::make_shared<Sessions>();
    std::atomic<std::size_t> connections_{0};
};

}  // namespace specdb_demo
