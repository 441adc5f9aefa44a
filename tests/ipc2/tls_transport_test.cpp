// The TLS transport over TCP on loopback: the peer server program listening on
// 127.0.0.1 or [::1] with certificates made by the tests, and this process as
// its client, as a peer with the wrong certificate, or as no TLS peer at all.
// What it promises alike with every other transport is the contract suite's
// (transport_contract_test.cpp).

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

#include "carrier_fixture.h"
#include "handshake.h"
#include "peer_requests.h"
#include "support/child_process.h"
#include "support/raw_socket.h"
#include "support/raw_tls_client.h"
#include "support/test_certificates.h"
#include "tls_channel.h"
#include "tls_refusal.h"
#include "tls_transport.h"

namespace {

// ---------------------------------------------------------------- who may connect

struct Refusal {
    const char* name;
    const char* client;       // the client's certificate
    const char* serverCert;   // "elsewhere": names another host; "cn-only": its host in the CN only
    const char* dial;         // the host dialled; empty: the address the server says
    bool trustsOtherCa;       // the client trusts the other CA only
    const char* clientError;  // in the client's ConnectFailed; "%A" stands for the server's address
    // What a raw TLS client with this certificate is told; 0: not tried (a
    // subject not allowed is refused in the session: ASubjectNotAllowed...).
    int alert;
    const char* serverReport;  // in the server's report
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

// Runs once for each line of the table below, which says who refuses whom and in what words.
class TlsRefusal : public Tls, public testing::WithParamInterface<Refusal> {};

TEST_P(TlsRefusal, IsRefusedInTheHandshakeSaidInWordsAndTheNextClientServed) {
    const Refusal& c = GetParam();
    const std::map<std::string, const CertificateFiles*> certificates = {
        {"good", &Pki().client},     {"intruder", &Pki().intruder},   {"other-ca", &Pki().otherCa},
        {"expired", &Pki().expired}, {"not-yet", &Pki().notYetValid}, {"server", &Pki().server}};
    const std::map<std::string, const CertificateFiles*> serverCertificates = {
        {"good", &Pki().server},
        {"elsewhere", &Pki().serverElsewhere},
        {"cn-only", &Pki().commonNameOnly}};
    StartServer({"--allow-subject", TestCertificates::Subject("service-tool")}, "tls://127.0.0.1:0",
                serverCertificates.at(c.serverCert));
    TransportOptions options =
        ClientOptions(*certificates.at(c.client),
                      c.trustsOtherCa ? Pki().made.OtherCaFile() : Pki().made.CaFile());
    if (*c.dial != '\0') {
        options.tlsConnect[Name()] = std::string("tls://") + c.dial + ":" + std::to_string(port);
    }
    std::string expected = c.clientError;
    if (const auto at = expected.find("%A"); at != std::string::npos) {
        expected.replace(at, 2, address);
    }
    try {
        Connect(options);
        ADD_FAILURE() << "connected";
    } catch (const ConnectFailed& e) {
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
    // What a peer that is no runtime client learns: the alert, nothing else.
    if (c.alert != 0) {
        RawTlsClient peer(port, Pki().made.CaFile(), certificates.at(c.client));
        EXPECT_EQ(peer.Alert(), c.alert) << SSL_alert_desc_string_long(c.alert);
    }
    EXPECT_TRUE(server->WaitForError(c.serverReport, 5s)) << server->Errors();
    EXPECT_EQ(server->CountLines("connected"), 0);  // nothing of the library ran
    if (std::string(c.serverCert) == "good") {
        ExpectServed();
    }
    // A refused peer is a warning of the trace service, no fatal report.
    const std::string errors = server->Errors();
    for (const std::string& line : LinesWith(errors, c.serverReport)) {
        EXPECT_EQ(line.rfind("[IPC2] WARNING ipc2:", 0), 0u) << line;
    }
    EXPECT_EQ(errors.find("FATAL"), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRefusal,
    testing::Values(
        Refusal{"otherca", "other-ca", "good", "", false,
                "TLS handshake failed: the server at %A does not trust the CA of this client's "
                "certificate \"CN=tool-of-another-ca,O=ipc2 tests\"",
                SSL_AD_UNKNOWN_CA,
                "(certificate subject: CN=tool-of-another-ca,O=ipc2 tests): certificate verify "
                "failed: unable to get local issuer certificate"},
        // This side's own unfit certificate is refused before anything is sent.
        Refusal{"expired", "expired", "good", "", false,
                "expired-tool.crt\" has expired (valid until", SSL_AD_CERTIFICATE_EXPIRED,
                "(certificate subject: CN=expired-tool,O=ipc2 tests): certificate verify failed: "
                "certificate has expired"},
        Refusal{"notyetvalid", "not-yet", "good", "", false,
                "not-yet-tool.crt\" is not valid yet (valid from", SSL_AD_CERTIFICATE_EXPIRED,
                "(certificate subject: CN=not-yet-tool,O=ipc2 tests): certificate verify failed: "
                "certificate is not yet valid"},
        Refusal{"noclientauth", "server", "good", "", false,
                "ipc2-test-server.crt\" is not for a TLS client (its extended key usage lacks "
                "clientAuth)",
                SSL_AD_UNSUPPORTED_CERTIFICATE,
                "(certificate subject: CN=ipc2-test-server,O=ipc2 tests): certificate verify "
                "failed: unsuitable certificate purpose"},
        Refusal{"subjectnotallowed", "intruder", "good", "", false,
                "TLS handshake failed: the server at %A does not accept this client's certificate "
                "subject \"CN=intruder,O=ipc2 tests\" (not in its allowed subjects)",
                0,
                "(certificate subject: CN=intruder,O=ipc2 tests): its certificate subject is not "
                "among the allowed subjects"},
        Refusal{"wronghostname", "good", "elsewhere", "", false, "IP address mismatch", 0,
                "the client at 127.0.0.1:"},
        Refusal{"commonnameonly", "good", "cn-only", "localhost", false, "hostname mismatch", 0,
                "refused this server's certificate: TLS alert \"bad certificate\" (does it name "
                "the host the client dialled in its subjectAltName?)"},
        Refusal{"serverofanotherca", "good", "good", "", true, "certificate verify failed", 0,
                "refused this server's certificate: TLS alert \"unknown CA\" (the client does not "
                "trust the CA that signed it)"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A subject is checked once the TLS handshake is through: the refusal is the
// runtime's own, sealed by the TLS library in the session, then its end; no
// alert made by hand, and nothing of the server's handshake before it.
TEST_F(Tls, ASubjectNotAllowedIsRefusedInTheSessionByTheRuntimesRefusal) {
    StartServer({"--allow-subject", TestCertificates::Subject("service-tool")});
    RawTlsClient peer(port, Pki().made.CaFile(), &Pki().intruder);
    ASSERT_TRUE(peer.Handshaken());
    const auto [kind, payload] = peer.ReadFrame();
    EXPECT_EQ(kind, static_cast<int>(wire::FrameKind::kRefused));
    EXPECT_EQ(detail::RefusalCodeOf(payload), detail::RefusalCode::kSubjectNotAllowed);
    // A client that knows no code reads the reason, which names the subject.
    EXPECT_EQ(detail::DecodeRefusal(payload).value_or(""),
              "the certificate subject \"CN=intruder,O=ipc2 tests\" is not among the server's "
              "allowed subjects");
    EXPECT_TRUE(peer.ServerCloses());
    EXPECT_EQ(peer.Alert(), -1);
    EXPECT_TRUE(
        server->WaitForError("its certificate subject is not among the allowed subjects", 5s))
        << server->Errors();
    EXPECT_EQ(server->CountLines("connected"), 0);
    ExpectServed();
}

// The code of a refusal follows its reason, where a reader of the reason
// alone passes it over; a refusal without one keeps its bytes.
TEST(TlsRefusalCode, TravelsAfterTheReasonAndOnlyWhenThereIsOne) {
    const std::vector<std::uint8_t> plain = detail::EncodeRefusal("busy");
    EXPECT_EQ(plain, (std::vector<std::uint8_t>{4, 0, 0, 0, 'b', 'u', 's', 'y'}));
    EXPECT_EQ(detail::RefusalCodeOf(plain), detail::RefusalCode::kUnstated);
    const std::vector<std::uint8_t> coded =
        detail::EncodeRefusal("busy", detail::RefusalCode::kSubjectNotAllowed);
    EXPECT_EQ(coded, (std::vector<std::uint8_t>{4, 0, 0, 0, 'b', 'u', 's', 'y', 1, 0, 0, 0}));
    EXPECT_EQ(detail::DecodeRefusal(coded).value_or(""), "busy");
    EXPECT_EQ(detail::RefusalCodeOf(coded), detail::RefusalCode::kSubjectNotAllowed);
    // An unknown or cut code is none.
    std::vector<std::uint8_t> unknown = coded;
    unknown[8] = 9;
    EXPECT_EQ(detail::RefusalCodeOf(unknown), detail::RefusalCode::kUnstated);
    const std::vector<std::uint8_t> cut(coded.begin(), coded.end() - 1);
    EXPECT_EQ(detail::RefusalCodeOf(cut), detail::RefusalCode::kUnstated);
    // Only a whole refusal frame with the code is a subject's refusal.
    const std::vector<std::uint8_t> frame = detail::SubjectRefusalFrame("CN=x");
    EXPECT_TRUE(detail::IsSubjectRefusal(frame));
    EXPECT_FALSE(detail::IsSubjectRefusal(std::span(frame).first(frame.size() - 1)));
    std::vector<std::uint8_t> welcome = frame;
    welcome[wire::kKindOffset] = static_cast<std::uint8_t>(wire::FrameKind::kWelcome);
    EXPECT_FALSE(detail::IsSubjectRefusal(welcome));
}

TEST_F(Tls, AClientWithoutACertificateIsRefused) {
    StartServer();
    // The null pointer makes the bare client complete its part without a certificate; the server
    // must insist on one and name the subject as none.
    RawTlsClient peer(port, Pki().made.CaFile(), nullptr);
    EXPECT_EQ(peer.Alert(), SSL_AD_CERTIFICATE_REQUIRED);
    EXPECT_TRUE(server->WaitForError("(certificate subject: none)", 5s)) << server->Errors();
    EXPECT_TRUE(server->WaitForError("did not return a certificate", 5s)) << server->Errors();
    EXPECT_EQ(server->CountLines("connected"), 0);
    ExpectServed();
}

// A copy of `files` whose key file has `mode`.
CertificateFiles WithKeyMode(const CertificateFiles& files, const std::string& folder,
                             mode_t mode) {
    // The mode is written in decimal in the file name: 0640 gives "open-416.key" and 0604 gives
    // "open-388.key". Two calls with the same mode use the same file, and the later one overwrites
    // it.
    const std::string key = folder + "/open-" + std::to_string(mode) + ".key";
    std::ifstream in(files.key);
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // key is complete before its mode is changed.
    std::ofstream(key) << in.rdbuf();
    ::chmod(key.c_str(), mode);
    // Only the key is a copy. The shared key keeps its mode and the certificate is used as it is.
    return {files.certificate, key};
}

TEST_F(Tls, AKeyThatOthersMayReadIsRefusedOnBothSides) {
    // One side gets a key its group may read (0640) and the other a key that anyone else may read
    // (0604), so that both groups of permission bits are tried.
    const CertificateFiles open = WithKeyMode(Pki().server, Pki().made.Folder(), 0640);
    // Started directly and not by StartServer, which would report a failure when "ready" does not
    // come. Here the server is expected to end with status 1.
    ChildProcess refused(PEER_SERVER,
                         {Name(), "--tls", "tls://127.0.0.1:0", "--cert", open.certificate, "--key",
                          open.key, "--ca", Pki().made.CaFile()},
                         {RuntimeFolder()});
    EXPECT_EQ(refused.Wait(), 1);
    EXPECT_NE(refused.Errors().find("may be read or changed by group or others (mode 0640)"),
              std::string::npos)
        << refused.Errors();

    StartServer();
    const CertificateFiles readable = WithKeyMode(Pki().client, Pki().made.Folder(), 0604);
    try {
        Connect(ClientOptions(readable, Pki().made.CaFile()));
        ADD_FAILURE() << "connected with a key anyone may read";
    } catch (const ConnectFailed& e) {
        EXPECT_NE(std::string(e.what()).find("by group or others (mode 0604)"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(server->CountLines("connected"), 0);
}

// Files a side is given for its own certificate and key that it must refuse
// before it publishes, listens or sends anything, naming the file and why.
struct UnfitOwnFiles {
    const char* name;
    // The files for the server's side (true) or the client's.
    CertificateFiles (*make)(bool server);
    const char* serverError;
    const char* clientError;
    bool asRootOnly;  // needs a file of another owner
};

void PrintTo(const UnfitOwnFiles& c, std::ostream* out) {
    *out << c.name;
}

// The ordinary certificate and key of one side, from which the cases build files that are unfit in
// a single respect.
const CertificateFiles& Own(bool server) {
    return server ? SharedPki().server : SharedPki().client;
}

// A path in the certificates' folder for a test's own file.
std::string Scratch(const std::string& name) {
    // Whatever is left at the path from an earlier case is removed, because mkfifo and symlink
    // fail where something exists already. Both FIFO cases use the same name for a side and depend
    // on this.
    const std::string path = SharedPki().made.Folder() + "/" + name;
    ::unlink(path.c_str());
    return path;
}

CertificateFiles WithFifoAt(bool server, bool asKey) {
    const std::string fifo = Scratch(std::string(server ? "server" : "client") + "-fifo.pem");
    // Mode 0600 meets the rule for keys, so the kind of the file is the only reason left to refuse
    // it.
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    return asKey ? CertificateFiles{Own(server).certificate, fifo}
                 : CertificateFiles{fifo, Own(server).key};
}

// The parameter is a case together with the side it is tried on: true for the server, false for
// the client.
class TlsOwnFiles : public Tls,
                    public testing::WithParamInterface<std::tuple<UnfitOwnFiles, bool>> {};

TEST_P(TlsOwnFiles, AreRefusedBeforeAnythingIsPublishedOrSent) {
    const auto& [c, forServer] = GetParam();
    // Giving a file to another user takes root's rights, so the case that needs it is skipped for
    // other users.
    if (c.asRootOnly && ::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const CertificateFiles files = c.make(forServer);
    const std::string why = forServer ? c.serverError : c.clientError;
    const auto started = std::chrono::steady_clock::now();
    if (forServer) {
        // A port free a moment ago, so that whether it is left open can be seen.
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 in the cleared structure lets the system choose a free port, which getsockname
        // then tells. The probe is closed again and the server is given that number, because a
        // server told to listen on port 0 would not say where it had been.
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof bound;
        ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&bound), size), 0);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &size);
        const int freePort = ntohs(bound.sin_port);
        ::close(probe);
        // Kept in a variable, since another call would name another folder and the checks below
        // would look in an empty place.
        const std::string folder = RuntimeFolder();
        ChildProcess refused(
            PEER_SERVER,
            {Name(), "--tls", "tls://127.0.0.1:" + std::to_string(freePort), "--cert",
             files.certificate, "--key", files.key, "--ca", Pki().made.CaFile()},
            {folder});
        // The wait is limited to 10 s, so a server that hangs on a file makes the test fail
        // instead of holding it up.
        EXPECT_EQ(refused.Wait(10s), 1);
        const std::string errors = refused.Errors();
        EXPECT_NE(errors.find("Cannot register the server"), std::string::npos) << errors;
        EXPECT_NE(errors.find(why), std::string::npos) << errors;
        // Neither the socket nor its lock was taken, and the port is closed.
        const std::string path = folder.substr(folder.find('=') + 1);
        struct stat info {};
        // lstat looks at the name itself, so even a link that leads nowhere would count as
        // something left behind.
        EXPECT_NE(::lstat((path + "/" + Name()).c_str(), &info), 0);
        EXPECT_NE(::lstat((path + "/." + Name() + ".lock").c_str(), &info), 0);
        // With nobody listening, the connection must be refused. An open port here would mean that
        // the server listened before it had checked its files.
        const int fd = RawTcpConnect(freePort);
        EXPECT_LT(fd, 0);
        if (fd >= 0) {
            ::close(fd);
        }
    } else {
        // On the client's side the server is an ordinary one, so any refusal is due to the
        // client's own files, and its not printing "connected" shows that it let nobody in.
        StartServer();
        try {
            Connect(ClientOptions(files, Pki().made.CaFile()));
            ADD_FAILURE() << "connected";
        } catch (const ConnectFailed& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
        EXPECT_EQ(server->CountLines("connected"), 0);
    }
    // A FIFO in a file's place is refused, not waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// Eight kinds of files for two sides make 16 tests. The files are made by functions that run
// inside each test and not while this table is set up, so the certificates are not needed before a
// test uses them.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsOwnFiles,
    testing::Combine(
        testing::Values(
            UnfitOwnFiles{"expired",
                          [](bool server) {
                              return server ? SharedPki().serverExpired : SharedPki().expired;
                          },
                          "expired-server.crt\" has expired (valid until",
                          "expired-tool.crt\" has expired (valid until", false},
            UnfitOwnFiles{"notyetvalid",
                          [](bool server) {
                              return server ? SharedPki().serverNotYetValid
                                            : SharedPki().notYetValid;
                          },
                          "not-yet-server.crt\" is not valid yet (valid from",
                          "not-yet-tool.crt\" is not valid yet (valid from", false},
            UnfitOwnFiles{"wrongpurpose", [](bool server) { return Own(!server); },
                          "service-tool.crt\" is not for a TLS server (its extended key usage "
                          "lacks serverAuth)",
                          "ipc2-test-server.crt\" is not for a TLS client (its extended key usage "
                          "lacks clientAuth)",
                          false},
            UnfitOwnFiles{
                "keymismatch",
                [](bool server) {
                    // The certificate and the key are each good on their own; only their belonging
                    // to different pairs is wrong.
                    return CertificateFiles{Own(server).certificate, SharedPki().intruder.key};
                },
                "intruder.key\" does not belong to the certificate",
                "intruder.key\" does not belong to the certificate", false},
            UnfitOwnFiles{"fifokey", [](bool server) { return WithFifoAt(server, true); },
                          "-fifo.pem\" is not a regular file", "-fifo.pem\" is not a regular file",
                          false},
            UnfitOwnFiles{"fifocertificate", [](bool server) { return WithFifoAt(server, false); },
                          "-fifo.pem\" is not a regular file", "-fifo.pem\" is not a regular file",
                          false},
            UnfitOwnFiles{"linkedkey",
                          [](bool server) {
                              const std::string link =
                                  Scratch(std::string(server ? "server" : "client") + "-link.key");
                              // The link leads to a good key, so it is refused for being a link
                              // and not for what it leads to.
                              EXPECT_EQ(::symlink(Own(server).key.c_str(), link.c_str()), 0);
                              return CertificateFiles{Own(server).certificate, link};
                          },
                          "-link.key\" is a symbolic link; name the file itself",
                          "-link.key\" is a symbolic link; name the file itself", false},
            UnfitOwnFiles{"keyofanotheruser",
                          [](bool server) {
                              const std::string key =
                                  Scratch(std::string(server ? "server" : "client") + "-other.key");
                              std::ifstream in(Own(server).key);
                              std::ofstream(key) << in.rdbuf();
                              ::chmod(key.c_str(), 0600);
                              // The owner is changed last, after the key is written and closed to
                              // others, so that nothing but the owner is wrong. Root could read
                              // the file all the same, which shows that the owner itself is
                              // checked.
                              EXPECT_EQ(::chown(key.c_str(), 65534, 65534), 0);
                              return CertificateFiles{Own(server).certificate, key};
                          },
                          "-other.key\" belongs to uid 65534, not to uid 0",
                          "-other.key\" belongs to uid 65534, not to uid 0", true}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<UnfitOwnFiles, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_server" : "_client");
    });

// The key file is checked for each connection and not once per process: refused while its mode is
// too open, and accepted again when the mode is put back, so an earlier verdict is not remembered
// either way.
TEST_F(Tls, AKeyMadeReadableAfterAConnectionIsRefusedOnTheNext) {
    StartServer();
    const CertificateFiles own = WithKeyMode(Pki().client, Pki().made.Folder(), 0600);
    const TransportOptions options = ClientOptions(own, Pki().made.CaFile());
    // The connection is a temporary and is gone after this line, so the attempts below cannot fall
    // back on it.
    EXPECT_TRUE(Connect(options)->Send(Request(1), true));
    ::chmod(own.key.c_str(), 0640);
    EXPECT_THROW(Connect(options), ConnectFailed);
    ::chmod(own.key.c_str(), 0600);
    EXPECT_TRUE(Connect(options)->Send(Request(1), true));
}

// ---------------------------------------------------------------- peers that are no TLS client

TEST_F(Tls, GarbageOnThePortIsRefusedAndTheNextClientServed) {
    StartServer();
    const int fd = RawTcpConnect(port);
    ASSERT_GE(fd, 0);
    // The text starts with 'G', which is no record type of TLS, so the server can tell from the
    // first bytes that this is no handshake.
    const std::string garbage = "GET / HTTP/1.1\r\nHost: printer\r\n\r\n";
    ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    char byte = 0;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 1);  // an alert at most, then the end
    EXPECT_TRUE(server->WaitForError("Refused the TLS client 127.0.0.1:", 5s)) << server->Errors();
    ::close(fd);
    // The same server, still running, must take a proper client after the garbage.
    ExpectServed();
}

// Two peers that stall their TLS handshake: one sends nothing, the other the
// first bytes of a record. Neither holds up a good client; the silent one is
// dropped within the first-byte timeout, the other within the handshake
// timeout, and while that is longer, it stays.
struct Stalled {
    const char* name;
    const char* handshakeMs;
    const char* silentReport;
    const char* halfwayReport;  // empty: it is still open when the silent one goes
};

void PrintTo(const Stalled& c, std::ostream* out) {
    *out << c.name;
}

// Runs once with a short handshake timeout, where both peers are dropped, and once with a long
// one, where the second peer outlasts the first.
class TlsStalled : public Tls, public testing::WithParamInterface<Stalled> {};

TEST_P(TlsStalled, HoldUpNobodyAndAreDroppedInTime) {
    const Stalled& c = GetParam();
    // Only the limit for the whole handshake is set. The expected reports show how long a silent
    // peer gets: 1500 ms where the handshake has no more than that, and 2000 ms where it may take
    // 8000 ms.
    StartServer({"--handshake-ms", c.handshakeMs});
    const int silent = RawTcpConnect(port);
    const int halfway = RawTcpConnect(port);
    ASSERT_GE(silent, 0);
    ASSERT_GE(halfway, 0);
    // The first bytes of a TLS record header, then nothing.
    const std::uint8_t record[] = {0x16, 0x03, 0x01};
    ::send(halfway, record, sizeof record, MSG_NOSIGNAL);
    // Taken once both stalled peers are connected, so the limits below cover the time in which
    // they could be in the way.
    const auto started = std::chrono::steady_clock::now();
    ExpectServed();
    // A server that dealt with one handshake after another would first have to wait for the
    // stalled peers to time out, which takes at least 1500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    pollfd wait{silent, POLLIN, 0};
    // The peer becomes readable when the server closes the connection. That something came is
    // checked here, and that it was the end and not data is checked by the recv below.
    EXPECT_EQ(::poll(&wait, 1, 7000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    EXPECT_TRUE(server->WaitForError(c.silentReport, 10s)) << server->Errors();
    char byte = 0;
    EXPECT_EQ(::recv(silent, &byte, 1, MSG_DONTWAIT), 0);  // the server closed its end
    if (*c.halfwayReport != '\0') {
        EXPECT_TRUE(server->WaitForError(c.halfwayReport, 10s)) << server->Errors();
        pollfd other{halfway, POLLIN, 0};
        // The same for the peer that stopped halfway: first the report, then the closed
        // connection.
        EXPECT_EQ(::poll(&other, 1, 5000), 1);
        EXPECT_EQ(::recv(halfway, &byte, 1, MSG_DONTWAIT), 0);
    } else {
        pollfd other{halfway, POLLIN, 0};
        // A wait of zero asks for the state at this moment: nothing has come and the connection
        // has not ended. The silent peer is dropped after about 2 s, long before the 8 s this one
        // is allowed.
        EXPECT_EQ(::poll(&other, 1, 0), 0);
    }
    ::close(silent);
    ::close(halfway);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsStalled,
    testing::Values(Stalled{"shorthandshaketimeout", "1500", "it sent nothing within 1500 ms",
                            "no TLS handshake within 1500 ms"},
                    Stalled{"longhandshaketimeout", "8000", "it sent nothing within 2000 ms", ""}),
    [](const testing::TestParamInfo<Stalled>& info) { return std::string(info.param.name); });

// TCP connections that never send a byte, from addresses of 127/8, each
// reopened (after a pause, so that the loop stays bounded) when the server
// drops it, until the flood is stopped.
class SilentFlood {
  public:
    SilentFlood(int port, const std::vector<std::string>& sources, int perSource) : port_(port) {
        for (const std::string& source : sources) {
            for (int i = 0; i < perSource; ++i) {
                sources_.push_back(source);
                // A connection and its source address have the same index in the two lists, so
                // that Run can reopen each from the address it had.
                fds_.push_back(Open(source));
            }
        }
        // Started last, when the connections are open and the lists are complete. From here until
        // the join the descriptors belong to the thread alone, and so they need no lock.
        thread_ = std::thread([this] { Run(); });
    }
    ~SilentFlood() {
        // The order matters: the thread is told to stop and joined before the descriptors are
        // closed, or it could still poll them or open new ones.
        stop_ = true;
        thread_.join();
        for (const int fd : fds_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    int Reopened() const { return reopened_.load(); }

  private:
    // Connects from the given loopback address by binding to it first, with the port left to the
    // system. Returns -1 when either step fails, and Run tries such an entry again.
    int Open(const std::string& source) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void Run() {
        // An upper bound on the work, in case the server drops the connections as fast as they
        // come.
        constexpr int kMaxReopened = 20000;
        while (!stop_ && reopened_ < kMaxReopened) {
            std::vector<pollfd> waits;
            for (const int fd : fds_) {
                waits.push_back({fd, POLLIN, 0});
            }
            // The wait ends after 50 ms at the latest, so a request to stop is seen soon even when
            // no connection is dropped.
            if (::poll(waits.data(), waits.size(), 50) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                // These peers send nothing, so any event on a connection means that the server has
                // ended it. Entries of -1 are passed over by poll and never show an event, hence
                // the second condition.
                if (waits[i].revents != 0 || fds_[i] < 0) {
                    if (fds_[i] >= 0) {
                        ::close(fds_[i]);
                    }
                    fds_[i] = Open(sources_[i]);
                    // Counts attempts, including those where the connection could not be opened
                    // again.
                    ++reopened_;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    const int port_;
    std::vector<std::string> sources_;
    std::vector<int> fds_;
    // The flag is set by the test's thread and read by the flood's, and the counter goes the other
    // way, so both are atomic.
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

struct Flood {
    const char* name;
    int sources;    // from 127.0.0.2 on; 0: from 127.0.0.1, as the good client
    int perSource;  // connections from each
};

void PrintTo(const Flood& c, std::ostream* out) {
    *out << c.name;
}

class TlsFlood : public Tls, public testing::WithParamInterface<Flood> {};

// While silent connections take up the places for unfinished handshakes, five good clients in a
// row must each get in. This works only when the server drops silent peers to make room for
// newcomers, which the count at the end confirms.
TEST_P(TlsFlood, OfSilentConnectionsKeepsNoGoodClientOut) {
    StartServer();
    std::vector<std::string> sources;
    // A case with 0 sources still needs one address, the good client's own. Otherwise the
    // addresses count up from 2 in their last part, so that ten sources end at 11.
    for (int i = 0; i < std::max(1, GetParam().sources); ++i) {
        sources.push_back(GetParam().sources == 0 ? "127.0.0.1"
                                                  : "127.0.0." + std::to_string(2 + i));
    }
    SilentFlood flood(port, sources, GetParam().perSource);
    // Every pending slot the flood can take is taken before the good client comes.
    EXPECT_TRUE(server->WaitForError("TLS handshakes are under way", 10s)) << server->Errors();
    for (int i = 0; i < 5; ++i) {
        ExpectServed();
    }
    // Without this check the test would also pass if the flood had been too small to make the
    // server drop anybody.
    EXPECT_GT(flood.Reopened(), 0);
}

// The first and the last case open 40 connections from one address, and the middle one opens 160
// from ten addresses with only 16 from each.
INSTANTIATE_TEST_SUITE_P(Cases, TlsFlood,
                         // Beyond the share of one source, beyond the budget of all, and from the
                         // good client's own address.
                         testing::Values(Flood{"onesource", 1, 40}, Flood{"manysources", 10, 16},
                                         Flood{"clientsaddress", 0, 40}),
                         [](const testing::TestParamInfo<Flood>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Tls, RefusalsOfAFloodAreReportedAFewTimesAndSummarised) {
    StartServer();
    // Thirty refusals from one address within one period are written as 5 reports and one summary
    // of the other 25, and the checks at the end need the two to add up to 30.
    constexpr int kPeers = 30;
    for (int i = 0; i < kPeers; ++i) {
        const int fd = RawTcpConnect(port);
        ASSERT_GE(fd, 0);
        const std::string garbage = "GET / HTTP/1.1\r\n\r\n";
        ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
        // Waiting for the server's answer, or for the end, makes sure that this peer is dealt with
        // before the next one comes.
        char byte = 0;
        ::recv(fd, &byte, 1, 0);  // the alert, or the end
        ::close(fd);
    }
    ExpectServed();
    EXPECT_TRUE(server->WaitForLine("disconnected", 5s));
    // The server is stopped before its period of 10 s is over, so the summary must be written on
    // the way out. The error output is read only after that.
    EXPECT_EQ(server->Stop(), 0) << server->Errors();
    const std::string errors = server->Errors();
    EXPECT_EQ(server->CountErrors("Refused the TLS client"), 5) << errors;
    EXPECT_NE(errors.find("Left out 25 more reports of TLS clients of \"" + Name() +
                          "\" from 127.0.0.1 (refused) within 10 s"),
              std::string::npos)
        << errors;
}

// What a peer sends on its connection (after the TLS handshake, with a good
// certificate) is held to the same rules over both transports: it is dropped
// with a report, and the next client is served.
// ---------------------------------------------------------------- key updates

// The other end of a TLS channel under test: OpenSSL on memory buffers, so
// that the test decides which records leave together in one segment.
class MemoryPeer {
  public:
    MemoryPeer(int fd, bool server) : fd_(fd) {
        const CertificateFiles& own = server ? SharedPki().server : SharedPki().client;
        context_ = SSL_CTX_new(TLS_method());
        // KeyUpdate messages exist only from TLS 1.3 on, so an older version must not be agreed
        // on.
        SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
        SSL_CTX_load_verify_file(context_, SharedPki().made.CaFile().c_str());
        // In the server's role this is also what makes the peer ask for a client certificate.
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_use_certificate_chain_file(context_, own.certificate.c_str());
        SSL_CTX_use_PrivateKey_file(context_, own.key.c_str(), SSL_FILETYPE_PEM);
        // Without session tickets the server's role sends nothing of its own after the handshake,
        // so each record that leaves is one the test asked for.
        SSL_CTX_set_num_tickets(context_, 0);
        ssl_ = SSL_new(context_);
        input_ = BIO_new(BIO_s_mem());
        output_ = BIO_new(BIO_s_mem());
        // An empty buffer has to mean "nothing yet". With the value -1 OpenSSL asks to try again
        // later, where 0 would be taken for the end of the connection.
        BIO_set_mem_eof_return(input_, -1);
        // Both buffers belong to the SSL object from here on and are freed with it, which is why
        // the destructor does not mention them.
        SSL_set_bio(ssl_, input_, output_);
        // OpenSSL calls this for each protocol message. Only those received (write is 0) that are
        // handshake messages and start with the type of a KeyUpdate are counted, so the peer's own
        // updates do not add to the number.
        SSL_set_msg_callback(
            ssl_, [](int write, int, int type, const void* bytes, std::size_t n, SSL* ssl, void*) {
                if (write == 0 && type == SSL3_RT_HANDSHAKE && n > 0 &&
                    *static_cast<const unsigned char*>(bytes) == SSL3_MT_KEY_UPDATE) {
                    ++static_cast<MemoryPeer*>(SSL_get_app_data(ssl))->keyUpdates_;
                }
            });
        // The callback gets back to this object through this pointer, so it must be set before the
        // first message passes.
        SSL_set_app_data(ssl_, this);
        if (server) {
            SSL_set_accept_state(ssl_);
        } else {
            SSL_set_connect_state(ssl_);
        }
    }
    ~MemoryPeer() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
    }

    // Alternates between a step of the handshake and the exchange of bytes. It gives up when
    // OpenSSL wants something other than more input, when nothing arrives for 5 s, or after 100
    // rounds.
    bool Handshake() {
        for (int i = 0; i < 100; ++i) {
            const int done = SSL_do_handshake(ssl_);
            // Comes before the result is looked at, because the last step may succeed and still
            // leave a message that the other side is waiting for.
            Send();
            if (done == 1) {
                return true;
            }
            if (SSL_get_error(ssl_, done) != SSL_ERROR_WANT_READ || !Receive(5s)) {
                return false;
            }
        }
        return false;
    }

    // Seals into the buffer; nothing leaves before Send.
    bool KeyUpdate() {
        // The first call only notes that an update is due, and the second writes it into the
        // output buffer. With "requested" the other side is asked to renew its sending key too,
        // and that answer is what the test counts.
        return SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(ssl_) == 1;
    }
    void Data(const std::string& text) {
        SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
    }
    // Everything sealed so far, in one send.
    void Send() {
        // Takes all that has gathered in the buffer, so several updates and the data behind them
        // leave together when Send is called once at the end.
        std::vector<char> bytes(BIO_ctrl_pending(output_));
        if (!bytes.empty()) {
            BIO_read(output_, bytes.data(), static_cast<int>(bytes.size()));
            ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
    }

    // What arrives until `n` bytes are read (with n 0: until a KeyUpdate
    // came) or `wait` passes; meanwhile the KeyUpdates that come are counted.
    std::string Read(std::size_t n, std::chrono::milliseconds wait) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + wait;
        // With n = 0 the loop is not about data: it ends at the first KeyUpdate, and at once if
        // one was counted before. Otherwise it ends when n bytes have come, and in both cases when
        // the time is up.
        while ((n == 0 ? keyUpdates_ == 0 : got.size() < n) &&
               std::chrono::steady_clock::now() < until) {
            char buffer[256];
            const int read = SSL_read(ssl_, buffer, sizeof buffer);
            if (read > 0) {
                got.append(buffer, static_cast<std::size_t>(read));
                continue;
            }
            // Reading can also produce something to send, which has to go out before the wait for
            // more input.
            Send();
            // Nothing arriving within 50 ms is no reason to stop as long as OpenSSL only wants
            // more input; the loop then runs on until its time is up.
            if (!Receive(50ms) && SSL_get_error(ssl_, read) != SSL_ERROR_WANT_READ) {
                break;
            }
        }
        return got;
    }
    int KeyUpdates() const { return keyUpdates_; }

  private:
    // Moves what has arrived from the socket into the input buffer. False means that nothing came
    // in time, that the other end closed, or that reading failed.
    bool Receive(std::chrono::milliseconds wait) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) {
            return false;
        }
        char buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        BIO_write(input_, buffer, static_cast<int>(got));
        return true;
    }

    // Not closed by the destructor; the test closes its end of the pair itself.
    const int fd_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* input_ = nullptr;
    BIO* output_ = nullptr;
    int keyUpdates_ = 0;
};

struct KeyUpdates {
    const char* name;
    int updates;       // KeyUpdates, each asking for one back, before the data
    bool oneSegment;   // all of them and the data in one segment; else one each
    const char* data;  // "": none, the peer is to be dropped
};

void PrintTo(const KeyUpdates& c, std::ostream* out) {
    *out << c.name;
}

class TlsKeyUpdate : public testing::TestWithParam<std::tuple<KeyUpdates, bool>> {};

// The channel as the server (true) or the client of a session whose peer
// sends KeyUpdates: each answered at once, the data behind them read however
// they arrive, and a flood of them without data dropped.
TEST_P(TlsKeyUpdate, IsAnsweredAndTheDataBehindItRead) {
    namespace detail = trevik::proglibs::ipc2::detail;
    const KeyUpdates& c = std::get<0>(GetParam());
    const bool server = std::get<1>(GetParam());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    detail::TlsSettings settings;
    const CertificateFiles& own = server ? SharedPki().server : SharedPki().client;
    settings.certificateFile = own.certificate;
    settings.keyFile = own.key;
    settings.caFile = SharedPki().made.CaFile();
    // One end of the socket pair goes to the channel and the other to the peer in memory, which
    // takes the opposite role. At the end the test closes only the peer's end.
    detail::TlsChannel channel(pair[0],
                               detail::TlsContext::Make(server ? detail::TlsContext::Role::kServer
                                                               : detail::TlsContext::Role::kClient,
                                                        settings),
                               "the test's peer");
    MemoryPeer peer(pair[1], !server);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool handshaken = false;
    // Each side of a handshake waits for the other, so the channel's side runs in a thread of its
    // own while the peer's runs here. The result is read only after the join, and so a plain bool
    // will do.
    std::thread handshake([&] {
        handshaken = server ? channel.Accept(deadline) : channel.Connect("127.0.0.1", deadline);
    });
    ASSERT_TRUE(peer.Handshake());
    std::string expected;
    if (!server) {
        peer.Data("!");  // the client's handshake waits for the server's first record
        peer.Send();
        // The byte sent to finish the handshake is ordinary data and is therefore the first that
        // the channel reads below.
        expected = "!";
    }
    handshake.join();
    ASSERT_TRUE(handshaken) << channel.Failure();

    // Begins after the handshake, so that the entries counted at the end are about the key
    // updates.
    vemtrace::Capture capture;
    for (int i = 0; i < c.updates; ++i) {
        ASSERT_TRUE(peer.KeyUpdate());
        // Sent one at a time, each update reaches the channel alone, with no data behind it yet.
        // Otherwise they all wait in the buffer for the single Send after the data.
        if (!c.oneSegment) {
            peer.Send();
        }
    }
    peer.Data(c.data);
    peer.Send();
    expected += c.data;
    // A case without data is the one in which the channel is expected to give up on the peer.
    const bool flood = *c.data == '\0';
    std::string read;
    std::uint8_t buffer[256];
    // The flood is read to its end: the channel says the session is over.
    while (read.size() < expected.size() || flood) {
        const auto got =
            channel.ReadSome(buffer, sizeof buffer, std::chrono::steady_clock::now() + 5s);
        // No value means that the 5 s passed without data, which is how an update that blocks the
        // data behind it would show. The value 0 means that the session is over.
        ASSERT_TRUE(got) << "stalled after " << read.size() << " bytes";
        if (*got == 0) {
            break;
        }
        read.append(reinterpret_cast<const char*>(buffer), *got);
    }
    EXPECT_EQ(read, expected);
    if (flood) {
        // Dropped, with a report.
        EXPECT_EQ(capture.Entries().size(), 1u);
        if (!capture.Entries().empty()) {
            // The limit stands in this text as a number, while the case below is built from
            // kMaxKeyUpdatesWithoutData, so a change to that constant has to be made here too.
            EXPECT_NE(capture.Entries()[0].message.find("more than 16 key updates without data"),
                      std::string::npos)
                << capture.Entries()[0].message;
        }
    } else {
        // The answers went out without this side writing anything, and the
        // session goes on under the new keys.
        EXPECT_EQ(peer.Read(0, 2s), "");
        // Reading stops at the first answer, so one is as much as this can show, however many
        // updates were sent.
        EXPECT_GE(peer.KeyUpdates(), 1);
        const std::uint8_t reply[] = {'o', 'k'};
        EXPECT_TRUE(channel.WriteAll(reply, 2, nullptr, 0));
        // The reply is sent after the keys have changed, so the peer can read it only if both
        // sides moved on to the same new ones.
        EXPECT_EQ(peer.Read(2, 5s), "ok");
        // Updates below the limit are ordinary traffic and must not be reported.
        EXPECT_TRUE(capture.Entries().empty());
    }
    channel.Shutdown();
    ::close(pair[1]);
}

// Four patterns in both roles make eight tests. The flood is exactly one update more than the
// channel accepts without data.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsKeyUpdate,
    testing::Combine(
        testing::Values(
            KeyUpdates{"withtherequest", 1, true, "ping"},
            KeyUpdates{"twoinarow", 2, false, "ping"},
            KeyUpdates{"severalwiththerequest", 5, true, "ping"},
            KeyUpdates{"floodwithoutdata",
                       trevik::proglibs::ipc2::detail::TlsChannel::kMaxKeyUpdatesWithoutData + 1,
                       true, ""}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<KeyUpdates, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_server" : "_client");
    });

// What a channel is waited for, in its own terms: readable once bytes or the
// peer's end are there, writable while there is room, and nothing when the
// deadline passes first.
TEST(ChannelWait, SaysReadableWritableFailedOrNothingByTheDeadline) {
    namespace detail = trevik::proglibs::ipc2::detail;
    struct Case {
        const char* name;
        void (*peer)(int fd, int own);  // what the peer does first
        detail::Readiness wanted;
        detail::Readiness found;
    };
    const auto nothing = [](int, int) {};
    const auto writes = [](int fd, int) { ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1); };
    const auto closes = [](int fd, int) { ::close(fd); };
    // This side's buffer full: the peer reads nothing.
    const auto fills = [](int, int own) {
        const int size = 4096;
        ::setsockopt(own, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        std::vector<char> bytes(4096, 'x');
        while (::send(own, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
        }
    };
    const Case cases[] = {
        {"silent", nothing, detail::kReadable, {}},
        {"bytes", writes, detail::kReadable, {true, false, false}},
        {"room", nothing, detail::kWritable, {false, true, false}},
        {"either", writes, detail::kReadableOrWritable, {true, true, false}},
        {"full", fills, detail::kWritable, {}},
        {"end", closes, detail::kReadable, {true, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        detail::SocketChannel channel(pair[0], "test");
        c.peer(pair[1], pair[0]);
        const detail::Readiness found =
            channel.WaitFor(c.wanted, std::chrono::steady_clock::now() + 50ms);
        EXPECT_EQ(found.readable, c.found.readable);
        EXPECT_EQ(found.writable, c.found.writable);
        EXPECT_EQ(found.failed, c.found.failed);
        EXPECT_EQ(found.Any(), c.found.Any());
        if (c.peer != +closes) {
            ::close(pair[1]);
        }
    }
}

// The same through the whole server: KeyUpdates that arrive with a request,
// or in a row before it, hold up neither the request nor its reply.
TEST_F(Tls, KeyUpdatesWithARequestHoldUpNeitherItNorItsReply) {
    StartServer({"--checksum", "CAFE"});
    RawTlsClient peer(port, Pki().made.CaFile(), &Pki().client);
    ASSERT_TRUE(peer.Handshaken());
    // The order on a new connection is fixed: the server's welcome (kind 1), the client's greeting
    // with its checksum, then the server's ready (kind 3). After that requests go out as kind 5
    // and replies come back as kind 7.
    ASSERT_EQ(peer.ReadFrame().first, 1);  // welcome
    ASSERT_TRUE(peer.Send(Hello("CAFE")));
    ASSERT_EQ(peer.ReadFrame().first, 3);  // ready
    // Builds a frame around an echo of one byte, with the length in front taken from the encoded
    // call itself.
    const auto request = [](std::uint8_t value) {
        const Bytes call = BytesOf(Request(1, {value}));
        return Frame(static_cast<std::uint32_t>(call.size()), 5, call);
    };
    // One segment: a KeyUpdate, then the request.
    peer.Cork(true);
    ASSERT_TRUE(peer.KeyUpdate(true));
    ASSERT_TRUE(peer.Send(request(7)));
    peer.Cork(false);
    // The first 7 is the kind of the frame and the second the echoed byte. The next round echoes
    // 8, which tells the two apart.
    EXPECT_EQ(peer.ReadFrame(), (std::pair<int, Bytes>{7, Bytes{7}}));
    // Three in a row, each on its own, then the request.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.KeyUpdate(false));
    }
    ASSERT_TRUE(peer.Send(request(8)));
    EXPECT_EQ(peer.ReadFrame(), (std::pair<int, Bytes>{7, Bytes{8}}));
    // Gives a report 100 ms to turn up. The updates here, one and then three, stay far below the
    // limit, and each group is followed by a request.
    EXPECT_FALSE(server->WaitForError("key updates", 100ms)) << server->Errors();
}

// ---------------------------------------------------------------- lost peers

// Forwards one connection between a client and the server, until its cable is
// pulled: from then on every packet that reaches either of its sockets is
// dropped, unanswered, and neither socket is closed, as when the network
// between two machines goes away.
class Relay {
  public:
    // Listens before the constructor returns, on a port chosen by the system, so a client may
    // connect as soon as it has asked for Port(). The thread is started last because it uses the
    // listening socket.
    explicit Relay(int serverPort) : serverPort_(serverPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(listen_, 1);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Relay() {
        // The sockets are closed only here, after the thread has ended. Closing them earlier would
        // tell both ends that the connection is over, which is just what they must find out for
        // themselves.
        stop_ = true;
        thread_.join();
        for (const int fd : {listen_, client_, server_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    int Port() const { return port_; }
    // True once both sockets drop what reaches them.
    bool PullCable() {
        // Asks the thread to pull the cable and waits up to 500 times 10 ms, that is 5 s, until it
        // has done so. False means that it did not get that far or that a filter could not be
        // attached.
        pull_ = true;
        for (int i = 0; i < 500 && !pulled_; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return pulled_ && filtered_;
    }

  private:
    void Run() {
        pollfd accept{listen_, POLLIN, 0};
        // Waits in steps of 50 ms, so a relay that nobody connects to can still be stopped.
        while (!stop_ && ::poll(&accept, 1, 50) == 0) {
        }
        if (stop_) {
            return;
        }
        client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        server_ = RawTcpConnect(serverPort_);
        while (!stop_) {
            if (pull_ && !pulled_) {
                // A filter of a single instruction that returns 0, the number of bytes to keep of
                // a packet, so each packet is dropped whole. The sockets then stop answering, and
                // the other ends see silence and not an error.
                sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
                const sock_fprog program{1, dropAll};
                filtered_ = ::setsockopt(client_, SOL_SOCKET, SO_ATTACH_FILTER, &program,
                                         sizeof program) == 0 &&
                            ::setsockopt(server_, SOL_SOCKET, SO_ATTACH_FILTER, &program,
                                         sizeof program) == 0;
                // Set after filtered_, because PullCable waits for this flag and then reads the
                // other; the other way round it could read a result that is not there yet.
                pulled_ = true;
            }
            if (pulled_) {
                std::this_thread::sleep_for(20ms);
                // Nothing more is forwarded, not even what had arrived before the filter, while
                // both sockets stay open.
                continue;
            }
            pollfd waits[2] = {{client_, POLLIN, 0}, {server_, POLLIN, 0}};
            if (::poll(waits, 2, 20) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if (waits[i].revents == 0) {
                    continue;
                }
                char buffer[65536];
                const ssize_t got = ::recv(waits[i].fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    return;
                }
                const int to = i == 0 ? server_ : client_;
                // A single send may take only part of the bytes, so the loop goes on until they
                // are all passed on. Otherwise the TLS stream between the two ends would have a
                // hole.
                for (ssize_t sent = 0; sent < got;) {
                    const ssize_t n = ::send(to, buffer + sent, got - sent, MSG_NOSIGNAL);
                    if (n <= 0) {
                        return;
                    }
                    sent += n;
                }
            }
        }
    }

    const int serverPort_;
    int listen_ = -1;
    int port_ = 0;
    // Both are set by the thread and used by it alone until the destructor has joined it. The
    // test's thread speaks to it only through the atomic flags below.
    int client_ = -1;
    int server_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> pull_{false};
    std::atomic<bool> pulled_{false};
    std::atomic<bool> filtered_{false};
    std::thread thread_;
};

// Whether this kernel lets a process filter what reaches its own sockets.
bool SocketFiltersWork() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The same filter that the relay uses, tried on a socket that is not connected, so that the
    // test is skipped where it could not work.
    sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    const sock_fprog program{1, dropAll};
    const bool works =
        ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
    ::close(fd);
    return works;
}

// The client and the server each have to notice by keep-alive alone that the other is gone: the
// server releases the client's objects, and the client ends the call that is waiting.
TEST_F(Tls, APeerThatVanishesWithoutClosingIsNoticedOnBothSides) {
    if (!SocketFiltersWork()) {
        GTEST_SKIP() << "socket filters are not available here, so no cable can be pulled";
    }
    StartServer({"--keepalive", "2"});
    Relay relay(port);
    TransportOptions options = ClientOptions();
    // The client dials the relay in the server's place. The host is the same, so the server's
    // certificate still fits, and the TLS session runs through the relay unchanged.
    options.tlsConnect[Name()] = "tls://127.0.0.1:" + std::to_string(relay.Port());
    options.tcpKeepAlive = 2s;
    const auto connection = Connect(options);
    // Two objects are made so that their release, awaited below, shows that the server has cleaned
    // up after the lost client.
    EXPECT_EQ(IntOf(connection->Send(Request(4), true)), 1);
    EXPECT_EQ(IntOf(connection->Send(Request(4), true)), 2);
    std::atomic<bool> returned{false};
    SendError error = SendError::kNone;
    std::thread caller([&] {
        // The server would sleep for 30 s, twice as long as the limit below, so a call that
        // returns in time was not ended by its reply.
        connection->Send(Request(2, IntBytes(30000)), true);
        // Read on the thread that made the call and stored before the flag is set; the test looks
        // at it only after the join.
        error = LastSendError();
        returned = true;
    });
    ASSERT_TRUE(server->WaitForLine("sleeping", 10s));
    EXPECT_TRUE(relay.PullCable());
    const auto pulled = std::chrono::steady_clock::now();
    // Keep-alive of 2 s: the probes start after 1 s without a word, and the
    // connection is given up 2 s after the last answer.
    EXPECT_TRUE(server->WaitForLine("released", 15s, 2)) << server->Output();
    EXPECT_TRUE(server->WaitForLine("disconnected", 5s));
    // Waits up to 1500 times 10 ms, that is 15 s, before the join below, so a late return is
    // reported by the check and not merely felt as a long test.
    for (int i = 0; i < 1500 && !returned; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(returned.load());
    EXPECT_LT(std::chrono::steady_clock::now() - pulled, 15s);
    caller.join();
    EXPECT_EQ(error, SendError::kConnectionLost);
    EXPECT_TRUE(connection->IsClosed());
}

// ---------------------------------------------------------------- configuration

// ---------------------------------------------------------------- the name the certificate carries

struct ServerName {
    const char* name;
    const char* option;    // TransportOptions::tlsServerNames; empty: none
    const char* variable;  // $IPC2_TLS_NAME_<name>; empty: unset
    const char* refusal;   // in ConnectFailed; empty: connected and served
};

void PrintTo(const ServerName& c, std::ostream* out) {
    *out << c.name;
}

class TlsServerName : public Tls, public testing::WithParamInterface<ServerName> {};

// A certificate for a host name, dialled at 127.0.0.1: served once the name
// it carries is given, by the options or the name's variable; the options win.
TEST_P(TlsServerName, StandsForTheDialledAddressInTheCertificateCheck) {
    const ServerName& c = GetParam();
    StartServer({}, "tls://127.0.0.1:0", &Pki().serverElsewhere);
    TransportOptions options = ClientOptions();
    if (*c.option != '\0') {
        options.tlsServerNames[Name()] = c.option;
    }
    const std::string variable = "IPC2_TLS_NAME_" + Name();
    if (*c.variable != '\0') {
        ::setenv(variable.c_str(), c.variable, 1);
    }
    try {
        const auto connection = Connect(options);
        EXPECT_EQ(*c.refusal, '\0') << "connected";
        EXPECT_EQ(BytesOf(connection->Send(Request(1, {4, 2}), true)), (Bytes{4, 2}));
    } catch (const ConnectFailed& e) {
        EXPECT_NE(*c.refusal, '\0') << e.what();
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
    ::unsetenv(variable.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsServerName,
    testing::Values(ServerName{"none", "", "", "IP address mismatch"},
                    ServerName{"option", "elsewhere.example", "", ""},
                    ServerName{"variable", "", "elsewhere.example", ""},
                    ServerName{"optionwins", "elsewhere.example", "other.example", ""},
                    ServerName{"othername", "other.example", "", "hostname mismatch"},
                    ServerName{"otheraddress", "10.1.2.3", "", "IP address mismatch"},
                    ServerName{"unfit", "-bad..name", "",
                               "the server's certificate name \"-bad..name\" is neither a DNS "
                               "name nor an IP address"}),
    [](const testing::TestParamInfo<ServerName>& info) { return std::string(info.param.name); });

TEST(TlsConfiguration, AddressesThatAreNoTlsAddressAreRefused) {
    const auto connector = std::make_shared<TestConnector>();
    // Each entry is unfit in one way and paired with the words that must say so. The ports 0 and
    // 65536 lie just outside the usable range; 0 may be given to listen on, but nobody can dial
    // it. An IPv6 address without brackets leaves open which colon starts the port.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tcp://127.0.0.1:7450", "no plaintext TCP mode"},
        {"127.0.0.1:7450", "not of the form tls://HOST:PORT"},
        {"tls://127.0.0.1", "names no port"},
        {"tls://::1:7450", "an IPv6 address goes in brackets"},
        {"tls://[::1:7450", "not of the form tls://[IPV6]:PORT"},
        {"tls://127.0.0.1:0", "does not name a usable port"},
        {"tls://127.0.0.1:65536", "does not name a usable port"},
        {"tls://127.0.0.1:74a0", "does not name a usable port"},
        {"tls://exa mple:7450", "names no fit host"},
    };
    // No server of that name exists, so the attempt would fail in any case. That is why the text
    // is checked and not merely that something is thrown.
    for (const auto& [address, why] : cases) {
        TransportOptions options;
        options.tlsConnect["Somewhere"] = address;
        connector->SetTransportOptions(options);
        try {
            connector->ConnectImpl("Somewhere", "", kModules);
            ADD_FAILURE() << address;
        } catch (const ConnectFailed& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    }
    // The environment says the same, for the name's own variable.
    ::setenv("IPC2_CONNECT_Some_where", "tcp://127.0.0.1:7450", 1);
    // The options are cleared first, so the address can come from the environment only.
    connector->SetTransportOptions({});
    try {
        // The name has a dash and the variable an underscore in its place.
        connector->ConnectImpl("Some-where", "", kModules);
        ADD_FAILURE() << "connected";
    } catch (const ConnectFailed& e) {
        EXPECT_NE(std::string(e.what()).find("no plaintext TCP mode"), std::string::npos)
            << e.what();
    }
    ::unsetenv("IPC2_CONNECT_Some_where");
}

// When the address cannot be used, the whole registration must fail: it throws with the reason,
// writes one report, and leaves nothing behind that a client could reach or that would count as a
// listening address.
TEST(TlsConfiguration, ARegistrationThatCannotListenIsNoRegistrationAtAll) {
    const auto connector = std::make_shared<TestConnector>();
    int object = 0;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tcp://0.0.0.0:7450", "no plaintext TCP mode"},
        {"tls://127.0.0.1:0", "no TLS certificate (IPC2_TLS_CERT) file is configured"},
    };
    for (const auto& [address, why] : cases) {
        TransportOptions options;
        options.tlsListen["Unlistened"] = address;
        connector->SetTransportOptions(options);
        // Made anew for each case, so the single report expected below belongs to this attempt.
        vemtrace::Capture capture;
        try {
            connector->RegisterServerImpl("Unlistened", false, "Thing", &object, {}, kModules);
            ADD_FAILURE() << address;
        } catch (const RegisterFailed& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
        EXPECT_EQ(capture.Entries().size(), 1u);
        // Without the unfit address the client looks for the server in the ordinary way, and its
        // failing shows that no local registration was left in place.
        connector->SetTransportOptions({});
        EXPECT_THROW(connector->ConnectImpl("Unlistened", "", kModules), ConnectFailed);
        EXPECT_TRUE(Connector::TlsListenAddress("Unlistened").empty());
    }
}

}  // namespace
