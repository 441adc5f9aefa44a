// A host object with static storage whose destructor unregisters the server,
// registers another, connects and calls it. It is made before every static of
// the library (init_priority), so it is destroyed after them: the library must
// still serve it then.

#include <specdbi/specdbi.h>
#include <vemtrace/vemtrace.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace specdbi = trevik::iface::specdbi;

// Answers every query with its default, except the service MRI, which names
// the session's client.
class Session : public specdbi::ServerSessionDefault {
  public:
    explicit Session(std::string name) : name_(std::move(name)) {}

    std::string getServiceMri(const std::string&) override { return name_; }

  private:
    std::string name_;
};

class Root : public specdbi::SpecdbiDefault {
  public:
    std::shared_ptr<specdbi::IServerSession> registerClient(const std::string& name) override {
        return std::make_shared<Session>(name);
    }
    std::shared_ptr<specdbi::IServerSession> getServer() override {
        return std::make_shared<Session>("default");
    }
};

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
}

struct Host {
    ~Host() {
        // The server registered in main is still held by the connector.
        specdbi::ISpecdbi::UnregisterServer();
        Check(specdbi::ISpecdbiConnector::Instance()->Server() == nullptr, "unregistered");

        vemtrace::SetLevel(2);  // the entry traces run too
        specdbi::ISpecdbi::RegisterServer(std::make_shared<Root>());
        {
            const auto root = specdbi::ISpecdbi::Connect();
            Check(root != nullptr, "connected");
            const auto session = root->registerClient("at-exit");
            Check(session != nullptr, "registered a client");
            Check(session->getServiceMri("") == "at-exit", "the session answered");
            Check(root->getServer() != nullptr, "got the default session");
        }
        specdbi::ISpecdbi::UnregisterServer();
        vemtrace::SetLevel(0);
        std::printf("the host's destructor used the library and ended\n");
        std::fflush(stdout);
    }
};

// Made before, and so destroyed after, every static of default priority.
Host host __attribute__((init_priority(101)));

}  // namespace

int main() {
    specdbi::ISpecdbi::RegisterServer(std::make_shared<Root>());
    const auto root = specdbi::ISpecdbi::Connect();
    Check(root != nullptr && root->getServer() != nullptr, "served before the exit");
    return 0;
}
