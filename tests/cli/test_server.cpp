// A demo server for the tests of failures across processes. It serves the demo
// database as "SPECDBI" behind a root object with two client names of its
// own: registerClient("slow") says "in call" on standard output and then
// takes 20 seconds, registerClient("throws") fails on the server. It says
// "client closed" for each client connection that closes, and exits normally
// when standard input ends.
#include <chrono>
#include <cstdio>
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

class TestRoot final : public specdbi::ISpecdbi {
  public:
    explicit TestRoot(std::shared_ptr<specdbi::ISpecdbi> demo) : demo_(std::move(demo)) {}

    std::shared_ptr<specdbi::IServerSession> registerClient(const std::string& name) override {
        if (name == "slow") {
            Say("in call");
            std::this_thread::sleep_for(std::chrono::seconds(20));
        } else if (name == "throws") {
            throw std::runtime_error("the session store is gone");
        }
        return demo_->registerClient(name);
    }
    std::shared_ptr<specdbi::IServerSession> getServer() override { return demo_->getServer(); }

  private:
    std::shared_ptr<specdbi::ISpecdbi> demo_;
};

}  // namespace

int main() {
    auto database =
        std::make_shared<const specdb_demo::SpecDatabase>(specdb_demo::MakeDemoDatabase());
    specdbi::ISpecdbiConnector::Instance()->SetClientClosedListener(
        [](trevik::proglibs::ipc2::ConnectionHandler&) { Say("client closed"); });
    specdbi::ISpecdbi::RegisterServer(
        std::make_shared<TestRoot>(std::make_shared<specdb_demo::SpecdbServer>(database)));
    Say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    specdbi::ISpecdbi::UnregisterServer();
    return 0;
}
