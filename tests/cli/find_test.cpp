// Finding servers and reaching them by options, as a service engineer does:
// list over the runtime folder, a unit's folder (given the documented way,
// IPC2_SERVICE_DIRS) and a TLS target, and the transport options of the
// commands that connect, against the demo server over TLS on 127.0.0.1 with
// a certificate for a host name.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <specdbi/json.h>
#include <specdbi/specdbi.h>

#include "cli.h"
#include "support/child_process.h"
#include "support/test_certificates.h"

namespace specdbi_cli {
namespace {

using namespace std::chrono_literals;
using specdbi_test::CertificateFiles;
using specdbi_test::ChildProcess;
using specdbi_test::TestCertificates;
namespace sdb = trevik::iface::specdbi;

// What one run of the tool left behind. The status is compared with the kSuccess and kUnreachable
// codes, and the two streams are kept apart so that a test can tell a listing from an error
// message.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs the tool once with the given arguments and extra variables and gives back its exit status
// and all it wrote. The call blocks, so the cases of a test run one after another against the same
// server.
Result Tool(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    ChildProcess tool(SPECDBI_TOOL, args, environment);
    const int status = tool.Stop(30s);
    // The result is ignored on purpose: this wait is there for the time it gives the output to
    // arrive, and nothing is decided by the line itself. Output and Errors are read only after it.
    tool.WaitForLine("\x01 output ended", 5s);
    return {status, tool.Output(), tool.Errors()};
}

// A demo server in a folder of its own (as a unit's), also listening for
// TLS clients on 127.0.0.1 with a certificate that names a host name only.
class Found : public testing::Test {
  protected:
    // The two folders must exist before the server starts, since its runtime folder is one of
    // them. A failed assertion here returns at once and the test body is skipped, but TearDown
    // still runs, so a member may still be unset there.
    void SetUp() override {
        unitFolder = pki.Folder() + "/unit";
        emptyFolder = pki.Folder() + "/empty";
        ASSERT_EQ(::mkdir(unitFolder.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(emptyFolder.c_str(), 0700), 0);
        // Port 0 lets the system pick a free port, so runs side by side do not compete for one.
        // The price is that the address is known only once the server has written it to its
        // standard error.
        server = std::make_unique<ChildProcess>(
            DEMO_SERVER, std::vector<std::string>{},
            std::vector<std::string>{
                "IPC2_RUNTIME_DIR=" + unitFolder, "IPC2_LISTEN_SPECDBI=tls://127.0.0.1:0",
                "IPC2_TLS_CERT=" + serverFiles.certificate, "IPC2_TLS_KEY=" + serverFiles.key,
                "IPC2_TLS_CA=" + pki.CaFile()});
        // Two waits, because the ready line and the TLS address come on different streams and
        // neither says that the other has arrived.
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
        ASSERT_TRUE(server->WaitForError("tls://127.0.0.1:", 10s)) << server->Errors();
        const std::string output = server->Errors();
        const std::size_t at = output.find("tls://127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << output;
        address = output.substr(at, output.find_first_of(" \n", at) - at);
    }
    void TearDown() override {
        // Null when SetUp failed before it started the server. Otherwise the process is ended and
        // waited for here, before the fixture's members, and with them the test's certificates,
        // are destroyed.
        if (server) {
            server->Kill(SIGTERM);
            server->Wait();
        }
    }

    // The tool's certificate options.
    std::vector<std::string> Certificates() const {
        return {"--cert", toolFiles.certificate, "--key", toolFiles.key, "--ca", pki.CaFile()};
    }
    // Nothing in the runtime folder; no TLS address or certificate of the
    // test's own environment.
    std::vector<std::string> Environment(std::vector<std::string> more = {}) const {
        // These are defaults, not overrides: each is added only when the caller did not give that
        // variable, so a case that sets IPC2_SERVICE_DIRS keeps its value and still gets the empty
        // runtime folder.
        for (const std::string& unset :
             {"IPC2_RUNTIME_DIR=" + emptyFolder, std::string("IPC2_SERVICE_DIRS="),
              std::string("IPC2_CONNECT_SPECDBI="), std::string("IPC2_TLS_CERT="),
              std::string("IPC2_TLS_KEY="), std::string("IPC2_TLS_CA="),
              std::string("IPC2_TLS_NAME_SPECDBI=")}) {
            // The name keeps its equals sign, so that only the very same variable matches and not
            // one whose name merely begins alike. For "IPC2_TLS_CA=" the comparison covers all
            // twelve characters.
            const std::string name = unset.substr(0, unset.find('=') + 1);
            // rfind with position 0 tests for a prefix only; the same text later in an entry,
            // inside its value, does not count.
            if (std::none_of(more.begin(), more.end(),
                             [&](const std::string& e) { return e.rfind(name, 0) == 0; })) {
                more.push_back(unset);
            }
        }
        return more;
    }

    // Must stay ahead of the two certificate members: members are initialised in the order they
    // are declared, and both initialisers call Make on this one.
    TestCertificates pki;
    // The only name in it is printer-17.example, while the server is reached at 127.0.0.1. A
    // client that checks against the address is therefore refused, and one told to expect that
    // name gets through.
    CertificateFiles serverFiles = pki.Make({"controller", {"printer-17.example"}, true});
    CertificateFiles toolFiles = pki.Make({"service-tool", {}, false});
    std::string unitFolder;
    std::string emptyFolder;
    std::string address;
    std::unique_ptr<ChildProcess> server;
};

// Takes the first list by value and appends to that copy, so a list shared by several cases, such
// as call below, stays unchanged.
std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One server is looked up in five ways, and its socket entry must come out the same each time;
// only the TLS entry differs with the address and name given.
TEST_F(Found, ListShowsTheServerOfAUnitsFolderAndTheTlsTargetReachedByName) {
    const std::string pid = std::to_string(server->Pid());
    // The options case also puts a folder that does not exist ahead of the unit's, so a missing
    // entry in the colon-separated list must not stop the search.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        const char* tlsState;  // the TLS target's; empty: none listed
        const char* tlsDetails;
    } cases[] = {
        {"variables",
         Joined({"list", "--json", "--tls-name", "printer-17.example"}, Certificates()),
         {"IPC2_SERVICE_DIRS=" + unitFolder, "IPC2_CONNECT_SPECDBI=" + address},
         "live",
         ""},
        {"options",
         Joined({"list", "--json", "--connect", address, "--tls-name", "printer-17.example"},
                Certificates()),
         {"IPC2_SERVICE_DIRS=/nonexistent:" + unitFolder},
         "live",
         ""},
        {"nameofthevariable",
         Joined({"list", "--json"}, Certificates()),
         {"IPC2_SERVICE_DIRS=" + unitFolder, "IPC2_CONNECT_SPECDBI=" + address,
          "IPC2_TLS_NAME_SPECDBI=printer-17.example"},
         "live",
         ""},
        {"withoutthename",
         Joined({"list", "--json", "--connect", address}, Certificates()),
         {"IPC2_SERVICE_DIRS=" + unitFolder},
         "unreachable",
         "IP address mismatch"},
        {"notls", {"list", "--json"}, {"IPC2_SERVICE_DIRS=" + unitFolder}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = Tool(c.args, Environment(c.environment));
        // Holds for withoutthename as well: a TLS target that cannot be reached is a finding of
        // list, shown in its state, and not a failure of the command.
        ASSERT_EQ(result.status, kSuccess) << result.out << result.err;
        std::map<std::string, sdb::Json> byTransport;
        for (const sdb::Json& item : sdb::Json::parse(result.out)) {
            byTransport[item["transport"].get<std::string>()] = item;
        }
        const sdb::Json& socket = byTransport["socket"];
        EXPECT_EQ(socket["name"], "SPECDBI") << result.out;
        EXPECT_EQ(socket["folder"], unitFolder);
        EXPECT_EQ(socket["socket"], unitFolder + "/SPECDBI");
        EXPECT_EQ(socket["state"], "live");
        EXPECT_EQ(socket["pid"], server->Pid());
        // The check uses count because indexing the map would create the missing entry. It has to
        // come before the lookup of the TLS entry below for the same reason.
        if (*c.tlsState == '\0') {
            EXPECT_EQ(byTransport.count("tls"), 0u) << result.out;
            continue;
        }
        const sdb::Json& tls = byTransport["tls"];
        EXPECT_EQ(tls["name"], "SPECDBI");
        EXPECT_EQ(tls["address"], address);
        EXPECT_EQ(tls["state"], c.tlsState) << result.out;
        if (*c.tlsDetails == '\0') {
            // The same process id as in the socket entry shows that both transports lead to one
            // server.
            EXPECT_EQ(tls["pid"], server->Pid());
            EXPECT_EQ(tls["checksum_matches"], true);
        } else {
            EXPECT_NE(tls["details"].get<std::string>().find(c.tlsDetails), std::string::npos)
                << tls;
        }
    }
    // In words: the unit's folder named, the TLS target's address and round trip.
    const Result text = Tool(
        Joined({"list", "--connect", address, "--tls-name", "printer-17.example"}, Certificates()),
        Environment({"IPC2_SERVICE_DIRS=" + unitFolder}));
    EXPECT_NE(text.out.find("SPECDBI  live  specdbi_demo_server " SPECDBI_VERSION "  pid " + pid),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  in " + unitFolder + "\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("SPECDBI  " + address + "  live  specdbi_demo_server"),
              std::string::npos)
        << text.out;
    // The time itself varies from run to run, so only its unit at the end of a line is checked.
    EXPECT_NE(text.out.find(" µs\n"), std::string::npos) << text.out;
}

// Finding nothing is a success when no server was named, but kUnreachable when one was asked for
// by name. Both messages give the folders in the order runtime folder, service folders, then the
// one under /run.
TEST_F(Found, ListSaysWhereItFoundNothingAndNamesOnlyTheServersThatAnswer) {
    const Result nothing = Tool({"list"}, Environment({"IPC2_SERVICE_DIRS=/nonexistent"}));
    EXPECT_EQ(nothing.status, kSuccess);
    EXPECT_NE(nothing.out.find("no server is published in " + emptyFolder +
                               ", /nonexistent or /run/specdbi-demo-server"),
              std::string::npos)
        << nothing.out;
    const Result one =
        Tool({"list", "--server", "OTHER"}, Environment({"IPC2_SERVICE_DIRS=" + unitFolder}));
    EXPECT_EQ(one.status, kUnreachable);
    EXPECT_NE(one.err.find("no server OTHER is published in " + emptyFolder + ", " + unitFolder +
                           " or /run/"),
              std::string::npos)
        << one.err;
    const Result names =
        Tool({"list", "--names"}, Environment({"IPC2_SERVICE_DIRS=" + unitFolder}));
    EXPECT_EQ(names.status, kSuccess);
    // Compared whole, unlike the other texts: with --names nothing but the names may be printed,
    // one to a line.
    EXPECT_EQ(names.out, "SPECDBI\n");
}

// Each option does what its variable does, wins over it, and may follow
// call's operation.
TEST_F(Found, TheTransportOptionsReachTheServerAsTheVariablesDo) {
    const std::vector<std::string> call = {"call", "getServiceMri", "99"};
    // In optionwins both variables hold values that would make the connection fail, a wrong host
    // name and a certificate path that does not exist, so success proves that the options replaced
    // them.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        int status;
        const char* error;  // in standard error
    } cases[] = {
        {"runtimedir",
         Joined({"call", "--runtime-dir", unitFolder}, {"getServiceMri", "99"}),
         {},
         kSuccess,
         ""},
        {"runtimedirafter", Joined(call, {"--runtime-dir", unitFolder}), {}, kSuccess, ""},
        {"tlsbyname",
         Joined(Joined(call, {"--connect", address, "--tls-name", "printer-17.example"}),
                Certificates()),
         {},
         kSuccess,
         ""},
        {"tlsbyaddressonly",
         Joined(Joined(call, {"--connect", address}), Certificates()),
         {},
         kUnreachable,
         "IP address mismatch"},
        {"othername",
         Joined(Joined(call, {"--connect", address, "--tls-name", "other.example"}),
                Certificates()),
         {},
         kUnreachable,
         "hostname mismatch"},
        {"optionwins",
         Joined(Joined(call, {"--connect", address, "--tls-name", "printer-17.example"}),
                Certificates()),
         {"IPC2_TLS_NAME_SPECDBI=other.example", "IPC2_TLS_CERT=/nonexistent"},
         kSuccess,
         ""},
        {"emptyconnectstayshere",
         Joined(call, {"--connect", "", "--runtime-dir", unitFolder}),
         {"IPC2_CONNECT_SPECDBI=tls://127.0.0.1:1"},
         kSuccess,
         ""},
        {"nocertificate", Joined(call, {"--connect", address}), {}, kUnreachable, "IPC2_TLS_CERT"},
        {"ping",
         Joined({"ping", "--count", "2", "--connect", address, "--tls-name", "printer-17.example"},
                Certificates()),
         {},
         kSuccess,
         ""},
        {"stats", Joined({"stats", "--runtime-dir", unitFolder}, {}), {}, kSuccess, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = Tool(c.args, Environment(c.environment));
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        // An empty text is found in any string, so for a case that expects no error text the
        // status alone decides.
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace specdbi_cli
