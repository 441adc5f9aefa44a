// A server process for the transport tests: registers a scripted root object
// under the name given, says "ready" on standard output, prints what happens
// to its connections and objects, and exits normally when standard input ends.
//
//   ipc2_peer_server NAME [--frame BYTES] [--connections N] [--in-flight N]
//                         [--handshake-ms MS] [--allow-uid UID] [--allow-group GID]
//                         [--pending N] [--per-uid N] [--write-timeout-ms MS]
//                         [--connection-bytes BYTES] [--server-bytes BYTES]
//                         [--reply-connection-bytes BYTES] [--reply-server-bytes BYTES]
//                         [--checksum TEXT]
//                         [--tls tls://ADDRESS:PORT --cert PEM --key PEM --ca PEM]
//                         [--allow-subject SUBJECT] [--keepalive SECONDS]
//
// With --tls (or $IPC2_LISTEN_<NAME>) it also listens on TCP and says
// "listening tls://ADDRESS:PORT" with the port bound before "ready".
//
//   ipc2_peer_server --client NAME [--objects N] [--hold 1] [--flood BYTES] [--trust-uid UID]
//                    [--tls-connect tls://HOST:PORT --cert PEM --key PEM --ca PEM]
//
// As a client instead (for a client process of its own, or of another uid,
// that the tests may kill): connects to NAME, asks for N objects (4), has
// an echo answered and says "served"; with --flood then says "flooding" and
// sends echo requests of BYTES, one after another, until one fails (a
// process killed meanwhile dies in the middle of one); with --hold then waits for standard
// input to end. Exit status 0 when served, 2 when the connect failed, 3
// when a call got no reply.
//
// Requests to object 0 (after the module byte and the 4-byte method id):
//   1 echo: the rest of the request back
//   2 sleep: 4-byte milliseconds, then the reply "slept"
//   3 throw: fails on the server
//   4 object: a new object with a stub of its own; the reply is its id
//   5 bulk: 4-byte count, a reply of that many bytes, made through the
//     connection's Allocate as a stub's are
//   6 resources: the reply is this process's open descriptors and resident KiB
//   7 held: KiB of bulk replies the runtime holds now (made, not yet let
//     go of), and the most it held at once so far
//   8 mappings: the connections' shared mappings this process has now
// Every other object echoes.
#include <ipc2/ipc2.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer_requests.h"

namespace {

namespace ipc2 = trevik::proglibs::ipc2;

std::mutex outputMutex;

void Say(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Its requests' ids, for watchers: object id, module byte, method id.
ipc2::RequestIds PeerRequestIds(std::span<const std::uint8_t> request) {
    if (request.size() < 9) {
        return {};
    }
    return {ipc2::wire::Get<std::int32_t>(request.data()),
            ipc2::wire::Get<std::int32_t>(request.data() + 5)};
}

std::int32_t OpenDescriptors() {
    std::int32_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return count - 1;  // the one reading the folder
}

std::int32_t SharedMappings() {
    std::ifstream maps("/proc/self/maps");
    std::int32_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        count += line.find("/memfd:ipc2-connection") != std::string::npos ? 1 : 0;
    }
    return count;
}

std::int32_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atoi(line.c_str() + 6);
        }
    }
    return 0;
}

std::atomic<int> nextThing{1};

// An implementation object; says when it is released.
struct Thing {
    int number = nextThing.fetch_add(1);
    ~Thing() { Say("released " + std::to_string(number)); }
};

std::shared_ptr<ipc2::ByteStream> Reply(const void* bytes, std::size_t n) {
    auto reply = std::make_shared<ipc2::ByteStream>(n);
    reply->Write(bytes, n);
    return reply;
}

// Bytes of bulk replies made and not yet let go of, and the most at once.
std::atomic<std::int64_t> bulkHeld{0};
std::atomic<std::int64_t> bulkPeak{0};

std::shared_ptr<ipc2::ByteStream> BulkReply(
    const std::shared_ptr<ipc2::ConnectionHandler>& connection, std::size_t n) {
    // Counted from its making until the runtime lets go of it; uncounted
    // before its room in the connection's budget goes (its stream after).
    struct Counted {
        Counted(std::shared_ptr<ipc2::ByteStream> made, std::size_t bytes)
            : stream(std::move(made)), size(static_cast<std::int64_t>(bytes)) {
            const std::int64_t now = bulkHeld.fetch_add(size) + size;
            for (auto peak = bulkPeak.load();
                 now > peak && !bulkPeak.compare_exchange_weak(peak, now);) {
            }
        }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        ~Counted() { bulkHeld.fetch_sub(size); }
        const std::shared_ptr<ipc2::ByteStream> stream;
        const std::int64_t size;
    };
    auto counted = std::make_shared<Counted>(connection->Allocate(n), n);
    const std::string chunk(64 * 1024, 'x');
    for (std::size_t done = 0; done < n; done += chunk.size()) {
        counted->stream->Write(chunk.data(), std::min(chunk.size(), n - done));
    }
    ipc2::ByteStream* const stream = counted->stream.get();
    return std::shared_ptr<ipc2::ByteStream>(std::move(counted), stream);
}

std::shared_ptr<ipc2::ByteStream> IntReply(std::vector<std::int32_t> values) {
    auto reply = std::make_shared<ipc2::ByteStream>(4 * values.size());
    for (const std::int32_t value : values) {
        ipc2::IntMarshaller::Encode(reply, value, nullptr);
    }
    return reply;
}

class ThingStub final : public ipc2::IStub {
  public:
    ThingStub(std::shared_ptr<Thing> thing, std::int32_t id) : thing_(std::move(thing)), id_(id) {}

    std::int32_t GetObjectId() override { return id_; }
    void* GetObjectKey() override { return thing_.get(); }
    void IncreaseReferenceCount() override { ++count_; }
    std::int32_t DecreaseReferenceCount(std::int32_t n) override { return count_ -= n; }
    bool QueryMethodFlag(std::int32_t) override { return true; }

    std::shared_ptr<ipc2::ByteStream> Receive(
        std::shared_ptr<ipc2::ByteStream> request,
        std::shared_ptr<ipc2::ConnectionHandler> connection) override {
        request->Read(1);  // module byte
        const std::int32_t method = ipc2::IntMarshaller::Decode(request, connection);
        if (id_ != 0) {
            return Echo(*request);
        }
        switch (method) {
            case 2: {
                const auto ms = ipc2::IntMarshaller::Decode(request, connection);
                Say("sleeping");
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                return Reply("slept", 5);
            }
            case 3:
                throw std::runtime_error("the test asked this request to fail");
            case 4: {
                auto thing = std::make_shared<Thing>();
                const auto stub = connection->GetOrCreateStub(
                    thing.get(), "Thing",
                    [thing](void*, std::int32_t id, std::shared_ptr<ipc2::ConnectionHandler>) {
                        return std::make_shared<ThingStub>(thing, id);
                    });
                return IntReply({stub->GetObjectId()});
            }
            case 5: {
                const auto n = ipc2::IntMarshaller::Decode(request, connection);
                return BulkReply(connection, static_cast<std::size_t>(std::max(n, 0)));
            }
            case 6:
                return IntReply({OpenDescriptors(), ResidentKiB()});
            case 7:
                return IntReply({static_cast<std::int32_t>(bulkHeld.load() / 1024),
                                 static_cast<std::int32_t>(bulkPeak.load() / 1024)});
            case 8:
                return IntReply({SharedMappings()});
            default:
                return Echo(*request);
        }
    }

  private:
    static std::shared_ptr<ipc2::ByteStream> Echo(ipc2::ByteStream& request) {
        const std::size_t n = request.Remaining();
        return Reply(request.Read(n), n);
    }

    std::shared_ptr<Thing> thing_;
    std::int32_t id_;
    std::int32_t count_ = 1;
};

class PeerConnector final : public ipc2::Connector {
  public:
    using Connector::RegisterServerImpl;
    using Connector::SetProtocolChecksum;
    using Connector::UnregisterServerImpl;

    void ClientConnected(std::shared_ptr<ipc2::ConnectionHandler>) override { Say("connected"); }
    void Disconnected(std::shared_ptr<ipc2::ConnectionHandler>) override { Say("disconnected"); }
};

int RunClient(const std::string& name, const ipc2::TransportOptions& options, int objects,
              bool hold, std::size_t flood) {
    const auto connector = std::make_shared<peer_requests::TestConnector>();
    connector->SetTransportOptions(options);
    std::shared_ptr<ipc2::ConnectionHandler> connection;
    try {
        connection = connector->ConnectImpl(name, "", peer_requests::kModules);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 2;
    }
    for (int i = 0; i < objects; ++i) {
        if (!connection->Send(peer_requests::Request(4), true)) {
            return 3;
        }
    }
    if (!connection->Send(peer_requests::Request(1, {1}), true)) {
        return 3;
    }
    Say("served");
    if (flood > 0) {
        Say("flooding");
        const peer_requests::Bytes bytes(flood, 'f');
        while (connection->Send(peer_requests::Request(1, bytes), true)) {
        }
        return 3;
    }
    std::string line;
    while (hold && std::getline(std::cin, line)) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: ipc2_peer_server NAME [options]\n";
        return 2;
    }
    const bool client = std::string(argv[1]) == "--client";
    if (client && argc < 3) {
        std::cerr << "usage: ipc2_peer_server --client NAME [options]\n";
        return 2;
    }
    const std::string name = argv[client ? 2 : 1];
    ipc2::TransportOptions options;
    std::string checksum;
    int objects = 0;
    bool hold = false;
    std::size_t flood = 0;
    for (int i = client ? 3 : 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--objects") {
            objects = std::atoi(value);
        } else if (option == "--hold") {
            hold = std::atoi(value) != 0;
        } else if (option == "--flood") {
            flood = static_cast<std::size_t>(std::atol(value));
        } else if (option == "--trust-uid") {
            options.trustedServerUids.push_back(static_cast<std::uint32_t>(std::atoi(value)));
        } else if (option == "--tls-connect") {
            options.tlsConnect[name] = value;
        } else if (option == "--frame") {
            options.maxFrameBytes = std::strtoull(value, nullptr, 10);
        } else if (option == "--connections") {
            options.maxConnections = std::strtoull(value, nullptr, 10);
        } else if (option == "--in-flight") {
            options.maxCallsInFlight = std::strtoull(value, nullptr, 10);
        } else if (option == "--handshake-ms") {
            options.handshakeTimeout = std::chrono::milliseconds(std::atoi(value));
        } else if (option == "--pending") {
            options.maxPendingHandshakes = std::strtoull(value, nullptr, 10);
        } else if (option == "--per-uid") {
            options.maxConnectionsPerUid = std::strtoull(value, nullptr, 10);
        } else if (option == "--write-timeout-ms") {
            options.writeTimeout = std::chrono::milliseconds(std::atoi(value));
        } else if (option == "--connection-bytes") {
            options.maxRequestBytesPerConnection = std::strtoull(value, nullptr, 10);
        } else if (option == "--server-bytes") {
            options.maxRequestBytesPerServer = std::strtoull(value, nullptr, 10);
        } else if (option == "--reply-connection-bytes") {
            options.maxReplyBytesPerConnection = std::strtoull(value, nullptr, 10);
        } else if (option == "--reply-server-bytes") {
            options.maxReplyBytesPerServer = std::strtoull(value, nullptr, 10);
        } else if (option == "--allow-uid") {
            options.allowedUids.push_back(static_cast<std::uint32_t>(std::atoi(value)));
        } else if (option == "--allow-group") {
            options.allowedGroup = std::atoi(value);
        } else if (option == "--checksum") {
            checksum = value;
        } else if (option == "--tls") {
            options.tlsListen[name] = value;
        } else if (option == "--cert") {
            options.tls.certificateFile = value;
        } else if (option == "--key") {
            options.tls.keyFile = value;
        } else if (option == "--ca") {
            options.tls.caFile = value;
        } else if (option == "--allow-subject") {
            options.tls.allowedSubjects.push_back(value);
        } else if (option == "--keepalive") {
            options.tcpKeepAlive = std::chrono::seconds(std::atoi(value));
        }
    }

    if (client) {
        return RunClient(name, options, objects, hold, flood);
    }
    auto root = std::make_shared<Thing>();
    auto connector = std::make_shared<PeerConnector>();
    connector->SetTransportOptions(options);
    ipc2::SetRequestIdsReader(&PeerRequestIds);
    if (!checksum.empty()) {
        connector->SetProtocolChecksum(checksum);
    }
    try {
        connector->RegisterServerImpl(
            name, false, "Thing", root.get(),
            [root](void*, std::int32_t id, std::shared_ptr<ipc2::ConnectionHandler>) {
                return std::make_shared<ThingStub>(root, id);
            },
            {"test"});
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    if (const std::string address = ipc2::Connector::TlsListenAddress(name); !address.empty()) {
        Say("listening " + address);
    }
    Say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
