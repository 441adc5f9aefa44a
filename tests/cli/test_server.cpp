// A demo server for the tests of failures across processes. It serves the demo
// database as "SPECDBI" behind a root object with two client names of its
// own: registerClient("slow") says "in call" on standard output and then
// takes 20 seconds, registerClient("held") says "in call" and returns once a
// line "release" comes on standard input (within 20 seconds),
// registerClient("throws") fails on the server, registerClient("changing")
// gives a session whose items have the value of the last line "value TEXT"
// on standard input (at first their own). It says "client closed" for
// each client connection that closes, and exits normally when standard input
// ends. `--max-connections N` serves at most N connections at once.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <specdbi/specdbi.h>

#include "specdb_server/database.h"
#include "specdb_server/server.h"

namespace {

namespace specdbi = trevik::iface::specdbi;

std::mutex outputMutex;

void Say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line << std::endl;
}

std::mutex releaseMutex;
std::condition_variable released;
int releases = 0;

std::mutex valueMutex;
std::string value;  // empty: the item's own

// An answer that changes while a client keeps asking: for a watching client.
class ChangingSession final : public specdbi::ServerSessionDefault {
  public:
    explicit ChangingSession(std::shared_ptr<specdbi::IServerSession> demo)
        : demo_(std::move(demo)) {}

    specdbi::EiItem getEiItemByTechMri(const std::string& technicalMri,
                                       const std::string& serviceMri) override {
        specdbi::EiItem item = demo_->getEiItemByTechMri(technicalMri, serviceMri);
        std::lock_guard lock(valueMutex);
        if (!value.empty()) {
            item.setValue(value);
        }
        return item;
    }

  private:
    std::shared_ptr<specdbi::IServerSession> demo_;
};

class TestRoot final : public specdbi::ISpecdbi {
  public:
    explicit TestRoot(std::shared_ptr<specdbi::ISpecdbi> demo) : demo_(std::move(demo)) {}

    std::shared_ptr<specdbi::IServerSession> registerClient(const std::string& name) override {
        if (name == "slow") {
            Say("in call");
            std::this_thread::sleep_for(std::chrono::seconds(20));
        } else if (name == "held") {
            std::unique_lock lock(releaseMutex);
            const int before = releases;
            Say("in call");
            released.wait_for(lock, std::chrono::seconds(20), [&] { return releases > before; });
        } else if (name == "throws") {
            throw std::runtime_error("the session store is gone");
        } else if (name == "changing") {
            return std::make_shared<ChangingSession>(demo_->registerClient(name));
        }
        return demo_->registerClient(name);
    }
    std::shared_ptr<specdbi::IServerSession> getServer() override { return demo_->getServer(); }

  private:
    std::shared_ptr<specdbi::ISpecdbi> demo_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--max-connections") {
        auto options = specdbi::ISpecdbiConnector::Instance()->GetTransportOptions();
        options.maxConnections = std::strtoull(argv[2], nullptr, 10);
        specdbi::ISpecdbiConnector::Instance()->SetTransportOptions(options);
    }
    auto database =
        std::make_shared<const specdb_demo::SpecDatabase>(specdb_demo::MakeDemoDatabase());
    specdbi::ISpecdbiConnector::Instance()->SetClientClosedListener(
        [](trevik::proglibs::ipc2::ConnectionHandler&) { Say("client closed"); });
    specdbi::ISpecdbi::RegisterServer(
        std::make_shared<TestRoot>(std::make_shared<specdb_demo::SpecdbServer>(database)));
    Say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("value ", 0) == 0) {
            std::lock_guard lock(valueMutex);
            value = line.substr(6);
        } else if (line == "release") {
            std::lock_guard lock(releaseMutex);
            ++releases;
            released.notify_all();
        }
    }
    specdbi::ISpecdbi::UnregisterServer();
    return 0;
}
