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
class Session : public specdbi::IServerSession {
  public:
    explicit Session(std::string name) : name_(std::move(name)) {}

    specdbi::Precondition getPrecondition(const std::string&, const std::string&) override {
        return {};
    }
    bool isTestImplemented(const std::string&, const std::string&) override { return false; }
    bool isTestCsnImplemented(const std::string&, const std::string&) override { return false; }
    bool isEiItemCsnImplemented(const std::string&, const std::string&) override { return false; }
    specdbi::EiItems getFilteredEiItems(specdbi::Scope) override { return {}; }
    specdbi::EiItem getEiItemByTechMri(const std::string&, const std::string&) override {
        return {};
    }
    specdbi::EiItem getEiItemBySrvcMri(const std::string&, const std::string&) override {
        return {};
    }
    specdbi::EiItem getEiItemBySrvcMriAndCsn(const std::string&, const std::string&) override {
        return {};
    }
    specdbi::EiItem getUsageCounter(const std::string&, const std::string&) override { return {}; }
    specdbi::Tests getTests(specdbi::Scope) override { return {}; }
    specdbi::Test getTest(const std::string&, const std::string&) override { return {}; }
    specdbi::Test getTestBySrvcMriAndCsn(const std::string&, const std::string&) override {
        return {};
    }
    specdbi::Errors getErrors() override { return {}; }
    specdbi::Errors getErrorsSorted() override { return {}; }
    specdbi::Error getErrorByTechnicalMriAndId(const std::string&, const std::string&) override {
        return {};
    }
    specdbi::Error getErrorByTechnicalMri(const std::string&, const std::string&) override {
        return {};
    }
    std::string getErrorDescription(const std::string&) override { return {}; }
    bool isErrorImplemented(const std::string&, const std::string&) override { return false; }
    specdbi::SpecdbResultList getTreePart(const std::string&, const specdbi::SpecdbTypeMask&,
                                          specdbi::Scope) override {
        return {};
    }
    specdbi::SpecdbResult getSpecdbItemBySrvcMriAndCsn(const std::string&,
                                                       const std::string&) override {
        return {};
    }
    std::string getServiceMri(const std::string&) override { return name_; }

  private:
    std::string name_;
};

class Root : public specdbi::ISpecdbi {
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
