// The peer server over TLS and over each carrier (carrier.h), for the
// tests of the TLS transport and for the contract every transport keeps
// (transport_contract_test.cpp): its certificates, its start, and a client
// of it in this process.
#pragma once

#include <ipc2/ipc2.h>
#include <vemtrace/vemtrace.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "carrier.h"
#include "peer_requests.h"
#include "support/child_process.h"
#include "support/raw_socket.h"
#include "support/raw_tls_client.h"
#include "support/test_certificates.h"
#include "tls_channel.h"
#include "tls_transport.h"

// Included by one test program each.
namespace {

using namespace std::chrono_literals;
using namespace trevik::proglibs::ipc2;
using namespace peer_requests;
using specdbi_test::CertificateFiles;
using specdbi_test::ChildProcess;
using specdbi_test::RawTcpConnect;
using specdbi_test::RawTlsClient;
using specdbi_test::TestCertificates;

// Where the server listens, as its "listening" line says; empty when it did not.
inline std::string ListeningAddress(const std::string& output) {
    const std::string mark = "listening ";
    const std::size_t at = output.find(mark);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t end = output.find('\n', at);
    return output.substr(at + mark.size(), end - at - mark.size());
}

inline int PortOf(const std::string& address) {
    return std::atoi(address.substr(address.rfind(':') + 1).c_str());
}

// The connections' shared mappings of this process (shm_mapping.h).
inline std::size_t SharedMappings() {
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        count += line.find("/memfd:ipc2-connection") != std::string::npos ? 1 : 0;
    }
    return count;
}

// The lines of `errors` that hold `text`.
inline std::vector<std::string> LinesWith(const std::string& errors, const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < errors.size();) {
        const std::size_t end = std::min(errors.find('\n', from), errors.size());
        const std::string line = errors.substr(from, end - from);
        if (line.find(text) != std::string::npos) {
            lines.push_back(line);
        }
        from = end + 1;
    }
    return lines;
}

// Every certificate the tests use, made once for the whole program.
struct TestPki {
    TestCertificates made;
    CertificateFiles server =
        made.Make({"ipc2-test-server", {"127.0.0.1", "::1", "localhost"}, true});
    CertificateFiles serverElsewhere = made.Make({"server-elsewhere", {"elsewhere.example"}, true});
    CertificateFiles client = made.Make({"service-tool", {}, false});
    CertificateFiles intruder = made.Make({"intruder", {}, false});
    CertificateFiles otherCa = made.Make({"tool-of-another-ca", {}, false, true});
    CertificateFiles expired = made.Make({"expired-tool", {}, false, false, true});
    CertificateFiles notYetValid = made.Make({"not-yet-tool", {}, false, false, false, true});
    // Names its host in the common name only, with no subjectAltName.
    CertificateFiles commonNameOnly = made.Make({"localhost", {}, true});
    CertificateFiles serverExpired =
        made.Make({"expired-server", {"127.0.0.1"}, true, false, true});
    CertificateFiles serverNotYetValid =
        made.Make({"not-yet-server", {"127.0.0.1"}, true, false, false, true});
};

// Made once and removed at exit, with the servers' runtime folders in it.
inline TestPki& SharedPki() {
    static TestPki pki;
    return pki;
}

class Tls : public testing::Test {
  protected:
    // Starts the peer server with the server certificate, listening at
    // `listen`, in a runtime folder of its own: whatever reaches it came over TCP.
    void StartServer(std::vector<std::string> options = {},
                     const std::string& listen = "tls://127.0.0.1:0",
                     const CertificateFiles* certificate = nullptr) {
        const CertificateFiles& own = certificate != nullptr ? *certificate : Pki().server;
        std::vector<std::string> args = {Name(),   "--tls",         listen,
                                         "--cert", own.certificate, "--key",
                                         own.key,  "--ca",          Pki().made.CaFile()};
        args.insert(args.end(), options.begin(), options.end());
        const std::string folder = RuntimeFolder();
        serverFolder = folder.substr(folder.find('=') + 1);
        server =
            std::make_unique<ChildProcess>(PEER_SERVER, args, std::vector<std::string>{folder});
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
        address = ListeningAddress(server->Output());
        ASSERT_FALSE(address.empty()) << server->Output();
        port = PortOf(address);
    }

    // Options of a client with `own` certificate that trusts `ca`.
    TransportOptions ClientOptions(const CertificateFiles& own, const std::string& ca) const {
        TransportOptions options;
        options.tlsConnect[Name()] = address;
        options.tls.certificateFile = own.certificate;
        options.tls.keyFile = own.key;
        options.tls.caFile = ca;
        return options;
    }
    TransportOptions ClientOptions() const {
        return ClientOptions(Pki().client, Pki().made.CaFile());
    }

    std::shared_ptr<ConnectionHandler> Connect(const TransportOptions& options) {
        connector->SetTransportOptions(options);
        return connector->ConnectImpl(Name(), "", kModules);
    }
    std::shared_ptr<ConnectionHandler> Connect() { return Connect(ClientOptions()); }

    // The next good client is served: refusing a peer stopped nothing.
    void ExpectServed() {
        const auto connection = Connect();
        EXPECT_EQ(BytesOf(connection->Send(Request(1, {4, 2}), true)), (Bytes{4, 2}));
    }

    static std::string Name() {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        return name;
    }
    static TestPki& Pki() { return SharedPki(); }
    // A runtime folder for a server of its own (socket paths must stay short).
    static std::string RuntimeFolder() {
        static int servers = 0;
        return "IPC2_RUNTIME_DIR=" + Pki().made.Folder() + "/run" + std::to_string(++servers);
    }

    std::shared_ptr<TestConnector> connector = std::make_shared<TestConnector>();
    std::unique_ptr<ChildProcess> server;
    std::string serverFolder;  // its runtime folder, where its socket is
    std::string address;
    int port = 0;
};

// ---------------------------------------------------------------- every carrier

class OverCarrier : public Tls {
  protected:
    virtual Carrier Over() const = 0;

    // The peer server, over TLS as Tls starts it (listening at `listen`), or
    // on its socket in this process's runtime folder.
    void StartServer(std::vector<std::string> options = {},
                     const std::string& listen = "tls://127.0.0.1:0") {
        if (Over() == Carrier::kTls) {
            Tls::StartServer(std::move(options), listen);
            return;
        }
        options.insert(options.begin(), Name());
        std::vector<std::string> environment;
        if (Over() == Carrier::kUnixSocket) {
            environment.push_back("IPC2_SHM=off");
        }
        server = std::make_unique<ChildProcess>(PEER_SERVER, options, environment);
        ASSERT_TRUE(server->WaitForLine("ready", 10s)) << server->Errors();
    }
    TransportOptions ClientOptions() const {
        if (Over() == Carrier::kTls) {
            return Tls::ClientOptions();
        }
        TransportOptions options;
        options.sharedMemory = Over() == Carrier::kSharedMemory;
        return options;
    }
    // Over shared memory, each connection made maps its own memory here.
    std::shared_ptr<ConnectionHandler> Connect(const TransportOptions& options) {
        const std::size_t before = SharedMappings();
        auto connection = Tls::Connect(options);
        if (Over() == Carrier::kSharedMemory && options.sharedMemory) {
            EXPECT_GT(SharedMappings(), before) << "the connection is not on shared memory";
        }
        return connection;
    }
    std::shared_ptr<ConnectionHandler> Connect() { return Connect(ClientOptions()); }
    // The Unix-domain socket's path.
    static std::string SocketPath() {
        return std::string(std::getenv("IPC2_RUNTIME_DIR")) + "/" + Name();
    }
};

}  // namespace
