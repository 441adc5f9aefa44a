// The demo server as a process of its own that service tools on other machines
// reach over TLS, configured by the environment alone, and this test as such a
// tool on loopback: every session query gives what the server's own objects
// give.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "specdb_server/database.h"
#include "specdb_server/queries.h"
#include "specdb_server/server.h"
#include "support/child_process.h"
#include "support/test_certificates.h"

namespace specdb_demo {
namespace {

using namespace std::chrono_literals;
using namespace trevik::iface::specdbi;
using specdbi_test::CertificateFiles;
using specdbi_test::ChildProcess;
using specdbi_test::TestCertificates;

// Each test parameter gets its own server process: SetUp starts it, reads the address it chose
// from its log and hands that address to this process's client runtime through environment
// variables. Connect takes no arguments, so those variables must be set before the test body runs.
// The body then makes each query twice, over the connection and on a SpecdbServer object in this
// process, and compares the answers.
struct Loopback {
    const char* name;
    const char* listen;
};

void PrintTo(const Loopback& loopback, std::ostream* out) {
    *out << loopback.name;
}

class TlsCrossProcess : public testing::TestWithParam<Loopback> {
  protected:
    void SetUp() override {
        // Both loopback addresses go into the certificate, so the same call serves the ipv4 and
        // the ipv6 parameter.
        const CertificateFiles serverFiles =
            pki.Make({"specdb-server", {"127.0.0.1", "::1"}, true});
        const CertificateFiles toolFiles = pki.Make({"service-tool", {}, false});
        // Its own runtime folder: no local socket of the server is in reach.
        server = std::make_unique<ChildProcess>(
            DEMO_SERVER, std::vector<std::string>{},
            std::vector<std::string>{
                "IPC2_RUNTIME_DIR=" + pki.Folder() + "/run",
                std::string("IPC2_LISTEN_SPECDBI=") + GetParam().listen,
                "IPC2_TLS_CERT=" + serverFiles.certificate, "IPC2_TLS_KEY=" + serverFiles.key,
                "IPC2_TLS_CA=" + pki.CaFile(),
                "IPC2_TLS_ALLOWED_SUBJECTS=" + TestCertificates::Subject("workshop-laptop") + "; " +
                    TestCertificates::Subject("service-tool")});
        // The address goes to standard error and "ready" to standard output, so seeing one does
        // not show that the other has arrived: both are awaited.
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
        ASSERT_TRUE(server->WaitForError("listening for TLS clients at tls://", 10s))
            << server->Errors();
        const std::string errors = server->Errors();
        const std::size_t at = errors.find("tls://");
        ASSERT_NE(at, std::string::npos) << errors;
        const std::string address = errors.substr(at, errors.find('\n', at) - at);

        ::setenv("IPC2_CONNECT_SPECDBI", address.c_str(), 1);
        ::setenv("IPC2_TLS_CERT", toolFiles.certificate.c_str(), 1);
        ::setenv("IPC2_TLS_KEY", toolFiles.key.c_str(), 1);
        ::setenv("IPC2_TLS_CA", pki.CaFile().c_str(), 1);
    }

    // The variables belong to the whole process and would otherwise carry over into the next
    // parameter's run.
    void TearDown() override {
        for (const char* variable :
             {"IPC2_CONNECT_SPECDBI", "IPC2_TLS_CERT", "IPC2_TLS_KEY", "IPC2_TLS_CA"}) {
            ::unsetenv(variable);
        }
    }

    TestCertificates pki;
    // Declared after pki, so it is destroyed first, while the pki that made its certificate files
    // still exists.
    std::unique_ptr<ChildProcess> server;
};

TEST_P(TlsCrossProcess, EveryQueryGivesWhatTheServersObjectsGive) {
    const auto root = ISpecdbi::Connect();
    ASSERT_TRUE(root);
    const auto session = root->registerClient("tls-cross-process-test");
    ASSERT_TRUE(session);
    // Never registered, so its answers pass through no transport. It holds MakeDemoDatabase(),
    // while the server process gets no DATABASE argument and loads its default file: the two must
    // agree for the test to pass.
    SpecdbServer local(std::make_shared<const SpecDatabase>(MakeDemoDatabase()));
    const auto direct = local.registerClient("tls-cross-process-test");
    std::set<std::string> operations;
    for (const Query& query : Queries()) {
        EXPECT_EQ(query.call(*session), query.call(*direct)) << query.operation;
        operations.insert(query.operation);
    }
    // A set counts a repeated operation once, so this fails when Queries() leaves out one of the
    // session's 21 operations.
    EXPECT_EQ(operations.size(), 21u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TlsCrossProcess,
                         testing::Values(Loopback{"ipv4", "tls://127.0.0.1:0"},
                                         Loopback{"ipv6", "tls://[::1]:0"}),
                         [](const testing::TestParamInfo<Loopback>& info) {
                             // Becomes the end of the test's name, where GoogleTest takes only
                             // letters, digits and underscores; the listen address would not do.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace specdb_demo
