/*
 * Watches running servers from outside, and records and repeats their calls. WatchCommands
 * registers the subcommands, whose options land in one shared Options object; Run checks the
 * texts, stores the trusted uids and passes control to the function of the parsed command, which
 * returns the exit status. The uids must be stored first, because Attach, Ping and Replay read
 * them from shared storage. The watching commands go through Attach, and DecodeCall puts raw
 * requests and replies into the catalogue's terms for Monitor and Replay. Capture writes the
 * records that Replay later sends over connections of its own.
 */
#include "watch_commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ipc2/connection_handler.h>
#include <ipc2/little_endian.h>
#include <ipc2/watch.h>
#include <specdbi/wire_format.h>

#include "capture_file.h"
#include "catalogue.h"
#include "cli.h"
#include "stats_table.h"
#include "trust.h"

namespace specdbi_cli {

namespace {

using Clock = std::chrono::steady_clock;
using ipc2::WatchEvent;

constexpr std::uint64_t kDefaultCaptureBytes = 64 * 1024 * 1024;
// The bounds of --seconds (a day, as call's --deadline) and of --count.
constexpr double kMaxSeconds = 24 * 60 * 60;
constexpr std::int64_t kMaxCount = 1000000000;

// An exit status and the message that goes with it. Attach returns it in an optional, so an empty
// optional means success and `if (auto failed = ...)` is the failure branch.
struct Failed {
    int status;
    std::string message;
};

// A text from outside on one line, its control bytes shown as '?'.
std::string Clean(std::string text) {
    for (char& c : text) {
        // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 texts, would be
        // negative there and so count as below 0x20.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text;
}

// 1204 -> "1,204"
std::string Grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, this one included, are a multiple of
        // three. For 1204 that is so at i = 1, where 3 are left; i > 0 keeps 123 from becoming
        // ",123".
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            text.push_back(',');
        }
        text.push_back(digits[i]);
    }
    return text;
}

// The time of day in UTC with milliseconds, without the date: 3723004005 µs gives "01:02:03.004".
std::string ClockText(std::int64_t us) {
    const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>((us / 1000) % 1000));
    return text;
}

// UTC to the whole second; the fraction is dropped. 0 gives "1970-01-01T00:00:00Z".
std::string DateText(std::int64_t us) {
    const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Null is an ordinary answer here: DecodeCall, Stats and Replay use it to recognise releases, the
// root query and methods the catalogue does not name.
const Operation* OperationOf(std::int32_t methodId) {
    for (const Operation& operation : Operations()) {
        if (operation.methodId == methodId) {
            return &operation;
        }
    }
    return nullptr;
}

// Null for a name that is no type of the catalogue. DecodeCall relies on that for results: a
// result type not found is taken to be an interface.
const Type* TypeNamed(const std::string& name) {
    for (const Type& type : Types()) {
        if (name == type.name) {
            return &type;
        }
    }
    return nullptr;
}

// A call's request and reply in the terms of the catalogue.
struct Decoded {
    std::string operation;  // "method N" for one the catalogue does not name
    bool unknown = false;   // a method id that is neither the catalogue's nor a release
    std::vector<std::string> arguments;
    sdb::Json argumentsJson = sdb::Json::array();
    std::optional<Output> result;  // none without a reply, or when it does not decode
    std::string summary;
    // Tells an answer that hands out a session from an ordinary value, even when the id is 0.
    // Replay maps object ids only where this is set.
    bool handsOutSession = false;
    std::int32_t session = 0;  // the object id a session-handing call answered
};

// Whether an event holds a reply: one answered, or one made and never
// written as its connection was lost.
bool HasReply(WatchEvent::Outcome outcome, const std::vector<std::uint8_t>& reply) {
    return outcome == WatchEvent::Outcome::kAnswered ||
           (outcome == WatchEvent::Outcome::kConnectionLost && !reply.empty());
}

const char* OutcomeText(WatchEvent::Outcome outcome) {
    switch (outcome) {
        case WatchEvent::Outcome::kAnswered:
            return "answered";
        case WatchEvent::Outcome::kConnectionLost:
            return "connection lost";
        // Any outcome besides the two above is shown as a failure on the server.
        default:
            return "failed on the server";
    }
}

// Whether a request is a reference-count message: the header with an
// interface's reference-count id (one numbering over all interfaces) and the
// count. Which interface an object id stands for the request does not say.
bool IsRelease(std::int32_t methodId, std::size_t requestBytes) {
    // The length is tested along with the id. A request with a reference-count id but another
    // length is no release, and DecodeCall then shows it as an unknown method.
    return requestBytes == static_cast<std::size_t>(sdb::kReferenceCountMessageSize) &&
           (methodId == sdb::ISpecdbi::kReferenceCountId ||
            methodId == sdb::IServerSession::kReferenceCountId);
}

// Looks the method up, decodes the arguments one after another from behind the request header,
// then the reply if there was one. It does not fail on bytes that do not fit: an argument becomes
// "?", a reply becomes a summary with its size, and `result` stays empty. Monitor prints from the
// outcome; Replay compares a recorded reply with a new one through it.
Decoded DecodeCall(std::int32_t methodId, const std::vector<std::uint8_t>& request,
                   const std::vector<std::uint8_t>& reply, bool answered) {
    Decoded d;
    const Operation* operation = OperationOf(methodId);
    // The catalogue comes first, so a method it names is decoded as that operation even if its id
    // and length also look like a release.
    if (!operation && (methodId == 0 || IsRelease(methodId, request.size()))) {
        d.operation = methodId == 0 ? "rootquery" : "release";
        d.summary = answered && !reply.empty() ? std::to_string(reply.size()) + " bytes" : "";
        return d;
    }
    if (!operation) {
        // A newer or hostile client's: shown by its numbers, never decoded.
        d.operation = "method " + std::to_string(methodId);
        d.unknown = true;
        d.summary = answered ? std::to_string(reply.size()) + " bytes" : "no reply";
        return d;
    }
    d.operation = operation->name;
    // Where the next argument starts. The arguments lie one behind another without an index, so
    // the start of the second is known only after the first has been decoded.
    std::size_t at = static_cast<std::size_t>(sdb::kRequestHeaderSize);
    for (const Parameter& parameter : operation->parameters) {
        const Type* type = TypeNamed(parameter.type);
        std::string text = "?";
        // at == size still passes, and the decoder then gets no bytes. Past the end, begin() + at
        // would be an invalid iterator.
        if (type && at <= request.size()) {
            try {
                std::size_t used = 0;
                const Output value = type->decode(
                    Bytes(request.begin() + static_cast<std::ptrdiff_t>(at), request.end()), used);
                // Moves on by what this argument took: if the first takes 4 bytes, the second is
                // decoded from 4 bytes after the header's end.
                at += used;
                // Texts quoted, lists as JSON, the rest in their text form.
                const bool asJson =
                    parameter.type == std::string("string") || value.lines.size() > 1;
                text = asJson ? value.json.dump(-1, ' ', false, sdb::Json::error_handler_t::replace)
                              : (value.lines.empty() ? "" : value.lines.front());
                d.argumentsJson.push_back(value.json);
            } catch (const std::exception&) {
                d.argumentsJson.push_back(nullptr);
                // Where the next argument starts is now unknown. One past the size fails the test
                // above, so the arguments that remain show "?" instead of being decoded from a
                // wrong place.
                at = request.size() + 1;
            }
        }
        d.arguments.push_back(Clean(text));
    }
    if (!answered) {
        d.summary = "no reply";
        return d;
    }
    const Type* result = TypeNamed(operation->result);
    if (!result) {  // an interface: the object id of the session handed out
        // Its id first; a reply too short to hold one is none.
        trevik::proglibs::ipc2::wire::Reader in(reply);
        if (!in.Int(d.session)) {
            d.summary = std::to_string(reply.size()) + " bytes that do not decode";
            return d;
        }
        d.handsOutSession = true;
        Output out;
        out.lines.push_back("session " + std::to_string(d.session));
        // The id stands in for the value, so a session-handing call has a result to print like any
        // other call.
        out.json = d.session;
        d.result = out;
        d.summary = "session " + std::to_string(d.session);
        return d;
    }
    try {
        std::size_t used = 0;
        // Decoding a reply does not test that all of its bytes were used; `used` is needed for the
        // call and not read afterwards.
        d.result = result->decode(reply, used);
    } catch (const std::exception&) {
        d.summary = std::to_string(reply.size()) + " bytes that do not decode";
        return d;
    }
    const std::string kind = result->kind;
    // The summary names what is most useful on one line: a default record as such, a list by its
    // number of records, anything else by its first line.
    if (d.result->defaultRecord) {
        d.summary = "default record";
    } else if (kind == "list" || kind == "valueset") {
        d.summary = std::to_string(d.result->lines.size()) + " records";
    } else {
        std::string text = d.result->lines.empty() ? "" : Clean(d.result->lines.front());
        // A text over 60 bytes is cut to 57 and "...", which makes 60 again.
        d.summary = text.size() > 60 ? text.substr(0, 57) + "..." : text;
    }
    d.summary += ", " + std::to_string(reply.size()) + " bytes";
    return d;
}

// "getTests(SCOPE_RD)", or "method 99 of object 0 (13 bytes)" for a method
// the catalogue does not know.
std::string CallText(const Decoded& d, std::int32_t objectId, std::size_t requestBytes) {
    // An unknown method has no decoded arguments, so the object id and the request's size are
    // shown in their place.
    if (d.unknown) {
        return d.operation + " of object " + std::to_string(objectId) + " (" +
               std::to_string(requestBytes) + " bytes)";
    }
    std::string args;
    for (const std::string& a : d.arguments) {
        args += (args.empty() ? "" : ", ") + a;
    }
    return d.operation + "(" + args + ")";
}

// "uid 1000 pid 4242" -> "uid 1000 pid 4242 (specdbi_demo)": the program's
// name as the server recorded it when it accepted the connection.
std::string WithProgram(const std::string& peer, const std::string& program) {
    return program.empty() ? Clean(peer) : Clean(peer) + " (" + Clean(program) + ")";
}

// How long a watcher waits for a server's handshake.
constexpr std::chrono::milliseconds kAttachTimeout{5000};
// A watching command that stops at a time of its own (--seconds) gives the
// server's last reply this long past it.
constexpr std::chrono::milliseconds kLastReplyGrace{1000};

// `end`: no step of attaching or asking waits past it (--seconds).
std::optional<Failed> Attach(const std::string& server, std::unique_ptr<ipc2::Watcher>& watcher,
                             std::optional<Clock::time_point> end = std::nullopt) {
    try {
        ipc2::TransportOptions options;
        options.handshakeTimeout = kAttachTimeout;
        if (end) {
            // The time left plus the grace, rounded up and held between 1 ms and kAttachTimeout.
            // About 2 s left give a handshake timeout of 3000 ms; 30 s left give 5000. The lower
            // bound keeps an end already passed from giving a zero or negative timeout.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now() + kLastReplyGrace);
            options.handshakeTimeout =
                std::clamp(left, std::chrono::milliseconds(1), kAttachTimeout);
        }
        // Must come before Attach, which takes the options as they are at that moment.
        AddTrustedServerUids(options);
        watcher = ipc2::Watcher::Attach(server, options);
        if (end) {
            // The handshake timeout covers attaching; this bounds the requests made afterwards, by
            // the same end plus the grace.
            watcher->EndBy(*end + kLastReplyGrace);
        }
    } catch (const std::exception& e) {
        return Failed{kUnreachable,
                      "cannot watch the server " + Clean(server) + ": " + Clean(e.what())};
    }
    return std::nullopt;
}

// What a watching loop asks the server to wait for events: the tool's
// period, or what is left of --seconds.
std::chrono::milliseconds NextWait(std::optional<Clock::time_point> until) {
    // With no end given, a loop still comes back about this often, which is how Capture gets to
    // test for a signal while no calls arrive.
    constexpr std::chrono::milliseconds kPeriod{200};
    if (!until) {
        return kPeriod;
    }
    // Rounded up, so that 0.4 ms left ask for 1 ms and not for 0, which would make the loop spin
    // until the end. The clamp turns an end already passed into 0 and 5 s left into 200 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
    return std::clamp(left, std::chrono::milliseconds::zero(), kPeriod);
}

// Words the failure of a watcher's request. It goes by the last send error, so it has to be called
// before anything else is sent.
Failed Lost(const std::string& server) {
    // A watcher's request that passed its deadline (watch.h) says so.
    if (ipc2::LastSendError() == ipc2::SendError::kDeadlinePassed) {
        return {kCallFailed, "the server " + Clean(server) + " did not answer in time"};
    }
    return {kCallFailed, "the connection to the server " + Clean(server) + " was lost"};
}

}  // namespace

// One object for all the subcommands: the options of the same name share a field, whichever
// command was parsed. Run fills `count` and `seconds` from their texts, so the command functions
// may take them as checked, with 0 meaning that the option was not given.
struct WatchCommands::Options {
    CLI::App* list = nullptr;
    CLI::App* ping = nullptr;
    CLI::App* monitor = nullptr;
    CLI::App* stats = nullptr;
    CLI::App* capture = nullptr;
    CLI::App* replay = nullptr;
    std::string server = "SPECDBI";
    std::optional<std::string> listServer;
    bool json = false;
    int count = 0;       // 0: not given
    double seconds = 0;  // 0: not given
    // As given; checked by Run before the command runs.
    std::optional<std::string> countText;
    std::optional<std::string> secondsText;
    std::vector<std::string> trustUids;
    std::vector<std::string> operations;
    std::optional<std::string> client;
    std::string file;
    std::uint64_t maxBytes = kDefaultCaptureBytes;
};

namespace {

// ---------------------------------------------------------------- list

std::string RuntimeFolder() {
    if (const char* dir = std::getenv("IPC2_RUNTIME_DIR"); dir && *dir) {
        return dir;
    }
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
        return std::string(dir) + "/ipc2";
    }
    return "/tmp/ipc2-" + std::to_string(::getuid());
}

// Whether something accepts on the socket at `path`.
bool Listens(const std::string& path) {
    // Without blocking: a server whose backlog is full (it accepts nobody)
    // is alive all the same, and is not waited for.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, and one byte less than the field is copied, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The result is settled before the socket is closed, because close() may change errno. EAGAIN
    // is what a non-blocking connect gives when the backlog is full.
    const bool live =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EAGAIN;
    ::close(fd);
    return live;
}

// Collects the sockets in the runtime folder, then asks each live one for its details through a
// watcher. A server that cannot be asked still gets its entry, with the reason in place of the
// details, and the exit status stays kSuccess. Only a --server name that is not in the folder
// fails the command.
int List(const WatchCommands::Options& o, std::ostream& out, std::ostream& err) {
    const std::string folder = RuntimeFolder();
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code given, a folder that is missing or cannot be opened yields no entries
    // instead of an exception, and the command reports that no server is published.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_socket(ec)) {
            names.push_back(entry.path().filename().string());
        }
    }
    // The directory gives its entries in no fixed order; sorting makes the output the same from
    // run to run.
    std::sort(names.begin(), names.end());
    if (o.listServer) {
        if (std::find(names.begin(), names.end(), *o.listServer) == names.end()) {
            err << "specdbi: no server " << Clean(*o.listServer) << " is published in " << folder
                << "\n";
            return kUnreachable;
        }
        names = {*o.listServer};
    }
    sdb::Json all = sdb::Json::array();
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        ::stat(path.c_str(), &st);
        sdb::Json item = {{"name", name}, {"socket_uid", st.st_uid}};
        // Tested before attaching, so that a socket nobody listens on is called stale at once and
        // no handshake is tried on it.
        const bool live = Listens(path);
        item["state"] = live ? "live" : "stale";
        std::string line = Clean(name) + (live ? "  live" : "  stale");
        if (live) {
            std::unique_ptr<ipc2::Watcher> watcher;
            ipc2::WatchServerInfo info;
            if (auto failed = Attach(name, watcher)) {
                item["details"] = failed->message;
                line += "  (" + failed->message + ")";
            } else if (watcher->Info(info)) {
                // Compared with the checksum this tool was built with; a difference is reported
                // but does not keep the server out of the list.
                const bool matches = info.checksum == sdb::kProtocolChecksum;
                item["pid"] = info.pid;
                item["version"] = info.version;
                item["uid"] = info.uid;
                item["protocol_checksum"] = info.checksum;
                item["checksum_matches"] = matches;
                item["modules"] = info.moduleNames;
                item["tls"] = info.tlsAddress;
                item["since"] = DateText(info.startedUs);
                item["connections"] = info.connectionsNow;
                std::string modules;
                for (const std::string& m : info.moduleNames) {
                    modules += (modules.empty() ? "" : ",") + Clean(m);
                }
                line += (info.version.empty() ? "" : "  " + Clean(info.version)) + "  pid " +
                        std::to_string(info.pid) + " uid " + std::to_string(info.uid) +
                        "  checksum " + Clean(info.checksum) +
                        (matches ? " (matches this tool)" : " (differs from this tool's)") +
                        "  modules " + modules +
                        (info.tlsAddress.empty() ? "" : "  " + Clean(info.tlsAddress)) +
                        "  since " + DateText(info.startedUs) + "  connections " +
                        std::to_string(info.connectionsNow);
            } else {
                // The next server is listed all the same.
                const std::string failed = Lost(name).message;
                item["details"] = failed;
                line += "  (" + failed + ")";
            }
        } else {
            line += "  (nothing listens: its server is gone)";
        }
        // JSON entries are collected and printed at the end as one array; text lines go out as
        // each server has been asked.
        if (o.json) {
            all.push_back(item);
        } else {
            out << line << "\n";
        }
    }
    if (o.json) {
        out << all.dump(2, ' ', false, sdb::Json::error_handler_t::replace) << "\n";
    } else if (names.empty()) {
        out << "no server is published in " << folder << "\n";
    }
    return kSuccess;
}

// ---------------------------------------------------------------- ping

int Ping(const WatchCommands::Options& o, std::ostream& out, std::ostream& err) {
    const int count = o.count > 0 ? o.count : 5;
    const auto& connector = sdb::ISpecdbiConnector::Instance();
    auto transport = connector->GetTransportOptions();
    // The one value bounds both the handshake and each call, so a server that hangs cannot hold
    // the command for good.
    transport.handshakeTimeout = transport.callDeadline = std::chrono::milliseconds(10000);
    AddTrustedServerUids(transport);
    connector->SetTransportOptions(transport);
    // Started before the connect, so the setup time covers all that is needed until the root
    // interface is there.
    const auto start = Clock::now();
    std::shared_ptr<sdb::ISpecdbi> root;
    try {
        root = o.server == "SPECDBI" ? sdb::ISpecdbi::Connect()
                                     : connector->ConnectTo(o.server, sdb::MakeInterfaceBrokers());
    } catch (const std::exception& e) {
        err << "specdbi: cannot reach the server " << Clean(o.server) << ": " << Clean(e.what())
            << "\n";
        return kUnreachable;
    }
    if (!root) {
        err << "specdbi: the server " << Clean(o.server)
            << " did not answer the connection's first request\n";
        return kUnreachable;
    }
    const auto setupUs =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    std::vector<std::int64_t> trips;
    try {
        sdb::ThrowOnCallFailure(root);
        const auto session = root->getServer();
        if (!session) {
            err << "specdbi: getServer handed out no session\n";
            return kCallFailed;
        }
        for (int i = 0; i < count; ++i) {
            const auto t = Clock::now();
            // The answer is of no interest; the call is there to be timed, with empty arguments to
            // keep it small.
            session->isTestImplemented("", "");
            trips.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
        }
    } catch (const std::exception& e) {
        err << "specdbi: a round trip failed: " << Clean(e.what()) << "\n";
        return kCallFailed;
    }
    // Sorted so that the smallest, middle and largest can be read by position. For 5 trips the p50
    // is index 2, the third smallest; for 4 it is also index 2, the upper of the middle two.
    // `count` is at least 1, so front() and back() exist.
    std::sort(trips.begin(), trips.end());
    std::string checksum = "not told (the server refuses watchers)";
    std::string version = "not told";
    std::unique_ptr<ipc2::Watcher> watcher;
    ipc2::WatchServerInfo info;
    // An empty result from Attach means success. If attaching or asking fails, the two texts above
    // stay as they are and the ping still succeeds.
    if (!Attach(o.server, watcher) && watcher->Info(info)) {
        checksum = Clean(info.checksum);
        version = info.version.empty() ? "not told" : Clean(info.version);
    }
    // Connecting checked the checksums: a server of another protocol refuses.
    const std::string verdict =
        "compatible with this tool (protocol checksum " + std::string(sdb::kProtocolChecksum) + ")";
    if (o.json) {
        out << sdb::Json{{"server", o.server},
                         {"setup_us", setupUs},
                         {"round_trips", count},
                         {"min_us", trips.front()},
                         {"p50_us", trips[trips.size() / 2]},
                         {"max_us", trips.back()},
                         {"protocol_checksum", checksum},
                         {"version", version},
                         {"compatible", true}}
                   .dump(2, ' ', false, sdb::Json::error_handler_t::replace)
            << "\n";
        return kSuccess;
    }
    out << "server " << Clean(o.server) << ": connected in " << setupUs << " µs\n"
        << count << " round trips: min " << trips.front() << " µs, p50 " << trips[trips.size() / 2]
        << " µs, max " << trips.back() << " µs\n"
        << "server version " << version << ", protocol checksum " << checksum << ": " << verdict
        << "\n";
    return kSuccess;
}

// ---------------------------------------------------------------- monitor

// What the monitor knows of a connection: the client name its session took.
struct Seen {
    std::string client;
};

// Both filters must agree. Several --operation values are alternatives, and no --operation lets
// any operation through; the client's name must match exactly. A connection whose client name is
// not known yet does not pass a --client filter.
bool Wanted(const WatchCommands::Options& o, const Decoded& d, const Seen& seen) {
    if (!o.operations.empty() &&
        std::find(o.operations.begin(), o.operations.end(), d.operation) == o.operations.end()) {
        return false;
    }
    return !o.client || seen.client == *o.client;
}

// Asks the watcher for events in a loop and prints those that pass the filters, until the time is
// up, the count is reached or the connection fails. The client's name is kept per connection,
// because the events of an older server do not carry it.
int Monitor(const WatchCommands::Options& o, std::ostream& out, std::ostream& err) {
    // Names are checked before attaching. A misspelt one would otherwise match no call, and the
    // command would wait in silence.
    for (const std::string& name : o.operations) {
        bool known = false;
        for (const Operation& operation : Operations()) {
            known = known || name == operation.name;
        }
        if (!known) {
            err << "specdbi: unknown operation " << Clean(name) << " (specdbi ops lists them)\n";
            return kUsageError;
        }
    }
    // Taken before attaching, so the time spent on the handshake counts towards --seconds.
    const auto until =
        o.seconds > 0
            ? std::optional(Clock::now() +
                            std::chrono::milliseconds(static_cast<std::int64_t>(o.seconds * 1000)))
            : std::nullopt;
    std::unique_ptr<ipc2::Watcher> watcher;
    if (auto failed = Attach(o.server, watcher, until)) {
        err << "specdbi: " << failed->message << "\n";
        return failed->status;
    }
    std::map<std::uint64_t, Seen> connections;
    int shown = 0;
    std::vector<WatchEvent> events;
    while (!until || Clock::now() < *until) {
        // False means that the request failed. A wait that passes without events just leaves
        // nothing to go through, and the loop tests the time again.
        if (!watcher->Next(events, NextWait(until))) {
            err << "specdbi: " << Lost(o.server).message << "\n";
            return kCallFailed;
        }
        for (const WatchEvent& e : events) {
            // Creates the entry at the first event of a connection, so a monitor attached after
            // the connection was opened works the same way.
            Seen& seen = connections[e.connection];
            // The server's record of the client's name, whenever its session
            // was taken (an older server's events have none).
            if (!e.client.empty()) {
                seen.client = e.client;
            }
            // Calls the server could not deliver are announced whatever the filters say, since
            // there is no telling whether they would have matched.
            if (e.kind == WatchEvent::Kind::kMissed) {
                if (o.json) {
                    out << sdb::Json{{"event", "missed"}, {"calls", e.missed}}.dump() << "\n";
                } else {
                    out << "… " << Grouped(e.missed) << " calls not shown\n";
                }
                out.flush();
                continue;
            }
            if (e.kind != WatchEvent::Kind::kCall) {
                const bool opened = e.kind == WatchEvent::Kind::kOpened;
                if (!opened) {
                    // `seen` refers to the entry erased here and must not be used after this; the
                    // rest of this branch reads from `e`. Erasing keeps the map from growing with
                    // each connection that comes and goes.
                    connections.erase(e.connection);
                }
                if (o.json) {
                    out << sdb::Json{{"time_ms", e.timeUs / 1000},
                                     {"event", opened ? "opened" : "closed"},
                                     {"connection", e.connection},
                                     {"peer", WithProgram(e.peer, e.program)},
                                     {"program", e.program},
                                     {"client", e.client}}
                               .dump(-1, ' ', false, sdb::Json::error_handler_t::replace)
                        << "\n";
                } else if (o.operations.empty() && !o.client) {
                    out << ClockText(e.timeUs) << "  " << WithProgram(e.peer, e.program)
                        << "  connection " << (opened ? "opened" : "closed") << "\n";
                }
                out.flush();
                continue;
            }
            const Decoded d =
                DecodeCall(e.methodId, e.request, e.reply, HasReply(e.outcome, e.reply));
            // For events without a client name, the name is taken from the call that registers it.
            // This must come before Wanted, so that the registerClient call itself already passes
            // a --client filter. A string is required because an argument that did not decode is
            // null.
            if (e.client.empty() && d.operation == "registerClient" && !d.arguments.empty() &&
                d.argumentsJson.size() == 1 && d.argumentsJson[0].is_string()) {
                seen.client = d.argumentsJson[0].get<std::string>();
            }
            // Connection housekeeping and filtered calls are skipped before the count below, so
            // --count counts printed calls only.
            if (d.operation == "release" || d.operation == "rootquery" || !Wanted(o, d, seen)) {
                continue;
            }
            const char* outcome = OutcomeText(e.outcome);
            if (o.json) {
                sdb::Json line = {{"time_ms", e.timeUs / 1000},
                                  {"event", "call"},
                                  {"connection", e.connection},
                                  {"peer", WithProgram(e.peer, e.program)},
                                  {"program", e.program},
                                  {"client", seen.client},
                                  {"operation", d.operation},
                                  {"arguments", d.argumentsJson},
                                  {"result", d.result ? d.result->json : sdb::Json()},
                                  {"summary", d.summary},
                                  {"duration_us", e.durationUs},
                                  {"outcome", outcome}};
                if (d.unknown) {
                    line["operation"] = d.operation + " of object " + std::to_string(e.objectId);
                    line["request_bytes"] = e.request.size();
                }
                out << line.dump(-1, ' ', false, sdb::Json::error_handler_t::replace) << "\n";
            } else {
                out << ClockText(e.timeUs) << "  " << WithProgram(e.peer, e.program)
                    << "  client \"" << Clean(seen.client) << "\"  "
                    << CallText(d, e.objectId, e.request.size()) << " -> " << d.summary << "  "
                    << e.durationUs << " µs  " << outcome << "\n";
            }
            // Flushed at each event, so that a reader on a pipe sees a call when it completes and
            // not when a buffer fills up.
            out.flush();
            // `shown` only advances when a count was given. With --count 3 the third printed call
            // makes it 3 and ends the command, even if more events of this batch are waiting.
            if (o.count > 0 && ++shown >= o.count) {
                return kSuccess;
            }
        }
    }
    return kSuccess;
}

// ---------------------------------------------------------------- stats

int Stats(const WatchCommands::Options& o, std::ostream& out, std::ostream& err) {
    std::unique_ptr<ipc2::Watcher> watcher;
    if (auto failed = Attach(o.server, watcher)) {
        err << "specdbi: " << failed->message << "\n";
        return failed->status;
    }
    ipc2::WatchStats s;
    if (!watcher->Stats(s)) {
        err << "specdbi: " << Lost(o.server).message << "\n";
        return kCallFailed;
    }
    // By method id alone: the statistics do not say which object was called.
    const auto name = [](std::int32_t id) {
        const Operation* op = OperationOf(id);
        if (op) {
            return std::string(op->name);
        }
        if (id == 0) {
            return std::string("rootquery");
        }
        if (id == ipc2::kOtherMethodIds) {
            return std::string("other method ids");
        }
        if (id == sdb::ISpecdbi::kReferenceCountId ||
            id == sdb::IServerSession::kReferenceCountId) {
            return "release (method " + std::to_string(id) + ")";
        }
        return "method " + std::to_string(id);
    };
    if (o.json) {
        sdb::Json ops = sdb::Json::array();
        for (const auto& op : s.operations) {
            ops.push_back({{"operation", name(op.methodId)},
                           {"method_id", op.methodId},
                           {"count", op.count},
                           {"failures", op.failures},
                           {"p50_us", op.p50Us},
                           {"p99_us", op.p99Us},
                           {"max_us", op.maxUs},
                           {"bytes_in", op.bytesIn},
                           {"bytes_out", op.bytesOut}});
        }
        sdb::Json conns = sdb::Json::array();
        for (const auto& c : s.connections) {
            conns.push_back({{"connection", c.id},
                             {"peer", WithProgram(c.peer, c.program)},
                             {"program", c.program},
                             {"client", c.client},
                             {"since", DateText(c.sinceUs)},
                             {"calls", c.calls},
                             {"in_flight", c.inFlight}});
        }
        out << sdb::Json{{"since", DateText(s.startedUs)},
                         {"connections_now", s.connectionsNow},
                         {"connections_total", s.connectionsTotal},
                         {"operations", ops},
                         {"open_connections", conns}}
                   .dump(2, ' ', false, sdb::Json::error_handler_t::replace)
            << "\n";
        return kSuccess;
    }
    out << "since " << DateText(s.startedUs) << ": " << s.connectionsNow << " connections now, "
        << s.connectionsTotal << " in total\n";
    // Rows are gathered before printing because the table is handed over whole.
    std::vector<StatsRow> rows;
    for (const auto& op : s.operations) {
        rows.push_back({name(op.methodId), op.count, op.failures, op.p50Us, op.p99Us, op.maxUs,
                        op.bytesIn, op.bytesOut});
    }
    PrintStatsTable(rows, out);
    for (const auto& c : s.connections) {
        out << "connection " << c.id << "  " << WithProgram(c.peer, c.program)
            << (c.client.empty() ? "" : "  client \"" + Clean(c.client) + "\"") << "  since "
            << DateText(c.sinceUs) << "  " << c.calls << " calls, " << c.inFlight << " in flight\n";
    }
    return kSuccess;
}

// ---------------------------------------------------------------- capture

// The signal that asked a capture to stop, or 0. Set by the handler, read by
// the capture's loop between records, so that a record under way is written
// whole.
std::atomic<int> stopSignal{0};

// A signal handler may do very little; this one just stores the number, and Capture's loop does
// the rest.
extern "C" void AskToStop(int signal) {
    stopSignal.store(signal);
}

// SIGINT, SIGTERM and SIGHUP ask a capture to stop; what they did before
// comes back at the end (the tests run the tool's commands in-process).
class StopSignals {
  public:
    // Clears the number first, as it is global and a capture run earlier in this process may have
    // left one. Each signal's previous action is saved at the same index as the signal, which the
    // destructor relies on.
    StopSignals() {
        stopSignal.store(0);
        struct sigaction action {};
        action.sa_handler = AskToStop;
        // Lets interrupted system calls that can be restarted carry on, so a signal is in most
        // cases noticed by the loop's own test and not as an error.
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], &action, &before_[i]);
        }
    }
    ~StopSignals() {
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], &before_[i], nullptr);
        }
    }
    // A copy would put the earlier actions back a second time when it is destroyed.
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    static const char* Name(int signal) {
        // Anything but the first two is named SIGHUP, which holds because the handler is installed
        // for these three signals only.
        return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    }

  private:
    static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, 3> before_{};
};

// The capture file, made for this user alone: a new one is created 0600; an
// existing regular file of this user's with no other link is emptied and
// made 0600; a symbolic link, another user's file, one with more links or
// anything but a regular file is refused. The reason when it is refused.
std::optional<std::string> OpenCaptureFile(const std::string& path, int& fd) {
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    // O_EXCL makes this succeed only if the call itself creates the file, so a new file has its
    // mode from the start and needs none of the checks below.
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        return std::nullopt;
    }
    if (errno != EEXIST) {
        return std::strerror(errno);
    }
    // Not blocking on a FIFO; checked on what was opened, not on the name.
    fd = ::open(path.c_str(), kFlags | O_NONBLOCK);
    if (fd < 0) {
        // O_NOFOLLOW makes opening a symbolic link fail with ELOOP, and a directory opened for
        // writing gives EISDIR; both get a plainer wording than the system's.
        return errno == ELOOP    ? "it is a symbolic link"
               : errno == EISDIR ? "it is no regular file"
                                 : std::strerror(errno);
    }
    struct stat st {};
    const char* refused = nullptr;
    if (::fstat(fd, &st) != 0) {
        refused = "it cannot be examined";
    } else if (!S_ISREG(st.st_mode)) {
        refused = "it is no regular file";
    } else if (st.st_uid != ::geteuid()) {
        // Compared with the effective uid, which is the one that new files of this process belong
        // to.
        refused = "it belongs to another user";
    } else if (st.st_nlink != 1) {
        // With a second link, emptying the file would also empty it under its other name.
        refused = "it has other links";
    }
    // The mode is narrowed before the file is emptied, so it is already private when the first
    // record is written. The last step sets the flags without O_NONBLOCK, which was wanted for the
    // open alone.
    if (refused == nullptr && (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0 ||
                               ::fcntl(fd, F_SETFL, O_WRONLY) != 0)) {
        refused = std::strerror(errno);
    }
    if (refused != nullptr) {
        ::close(fd);
        // Resets the descriptor after closing it, so that a refusal never leaves the caller with a
        // number that may soon belong to another file.
        fd = -1;
        return std::string(refused);
    }
    return std::nullopt;
}

// Writes all of `bytes`, through interruptions and short writes.
bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write that wrote nothing is simply repeated. A short write moves `done`
        // forward, and the next round writes the rest: of 100 bytes with 60 written, the next call
        // offers 40.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Attaches, opens the file, writes the header, then appends a record for each call until something
// sets `stop` or the time is up. Releases and root queries are kept too, unlike in Monitor, so the
// file holds the requests as the server got them. A lost connection ends the capture with what
// came so far and kSuccess; a server that did not answer in time gives kCallFailed.
int Capture(const WatchCommands::Options& o, std::ostream& out, std::ostream& err) {
    // Installed before anything else and restored last. A signal during the handshake is
    // remembered, and the loop finds it on its first round.
    const StopSignals signals;
    const auto until =
        o.seconds > 0
            ? std::optional(Clock::now() +
                            std::chrono::milliseconds(static_cast<std::int64_t>(o.seconds * 1000)))
            : std::nullopt;
    std::unique_ptr<ipc2::Watcher> watcher;
    if (auto failed = Attach(o.server, watcher, until)) {
        err << "specdbi: " << failed->message << "\n";
        return failed->status;
    }
    // The file is opened only after the server has been reached, so a failed attach does not empty
    // an existing capture.
    int fd = -1;
    if (auto why = OpenCaptureFile(o.file, fd)) {
        err << "specdbi: cannot write " << Clean(o.file) << ": " << Clean(*why) << "\n";
        return kBadInput;
    }
    // Closes the descriptor on each way out from here on, the early returns for failed writes
    // included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const auto writeFailed = [&] {
        err << "specdbi: writing " << Clean(o.file) << " failed: " << std::strerror(errno) << "\n";
        return kBadInput;
    };
    CaptureHeader header;
    header.checksum = sdb::kProtocolChecksum;
    header.interfaceVersion = sdb::kInterfaceVersion;
    header.startUs = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Each write is whole and goes to the file at once: a capture ended in
    // any way leaves a file that replays up to its last record.
    const auto head = HeaderBytes(header);
    if (!WriteAll(fd, head)) {
        return writeFailed();
    }
    // The bytes in the file so far, with the header counted, as --max-bytes limits the file and
    // not the records alone.
    std::uint64_t written = head.size();
    int calls = 0;
    int status = kSuccess;
    std::uint64_t missed = 0;
    std::string stop = "";
    std::vector<WatchEvent> events;
    // When the time runs out `stop` stays empty, so the final line gives no reason for the end.
    while (stop.empty() && (!until || Clock::now() < *until)) {
        if (const int signal = stopSignal.load()) {
            stop = std::string("by ") + StopSignals::Name(signal);
            break;
        }
        // The wait is short, so the signal and the end time are tested again soon even on a quiet
        // server.
        if (!watcher->Next(events, NextWait(until))) {
            stop = "the connection to the server was lost";
            // A server that stopped answering: what came is kept, and the
            // capture fails.
            if (ipc2::LastSendError() == ipc2::SendError::kDeadlinePassed) {
                stop = "the server did not answer in time";
                status = kCallFailed;
            }
            break;
        }
        for (const WatchEvent& e : events) {
            if (e.kind == WatchEvent::Kind::kMissed) {
                // Added up rather than written: the file has no record for a gap, so the closing
                // line is where the user learns of it.
                missed += e.missed;
                continue;
            }
            if (e.kind != WatchEvent::Kind::kCall) {
                continue;
            }
            CaptureRecord record{e.timeUs,
                                 e.connection,
                                 e.peer,
                                 e.objectId,
                                 e.methodId,
                                 e.durationUs,
                                 static_cast<std::uint8_t>(e.outcome),
                                 e.request,
                                 e.reply,
                                 e.program,
                                 e.client};
            const auto bytes = RecordBytes(record);
            // Tested before writing, so the file never holds part of a record. With a limit of
            // 1000 and 900 written, a record of 100 still fits and one of 101 ends the capture.
            if (written + bytes.size() > o.maxBytes) {
                stop = "the file reached its size limit of " + Grouped(o.maxBytes) + " bytes";
                break;
            }
            if (!WriteAll(fd, bytes)) {
                return writeFailed();
            }
            written += bytes.size();
            // With a count given, this condition does the counting; without one, the next `if`
            // does. A call is counted once either way, and only after its record has been written.
            if (o.count > 0 && ++calls >= o.count) {
                stop = "done";
                break;
            }
            if (o.count <= 0) {
                ++calls;
            }
            if (stopSignal.load() != 0) {
                break;  // the loop's test names it
            }
        }
    }
    // Forces the records to storage before success is reported. EINVAL is let pass, as it means
    // that syncing is not possible on this file, not that data was lost.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        return writeFailed();
    }
    out << "captured " << calls << " calls (" << Grouped(written) << " bytes) in " << Clean(o.file);
    if (missed > 0) {
        out << "; " << Grouped(missed) << " calls were not captured (the tool fell behind)";
    }
    // "done" marks a count that was reached. That is the expected end, so it is not reported as a
    // reason.
    if (!stop.empty() && stop != "done") {
        out << "; stopped: " << stop;
    }
    out << "\n";
    return status;
}

// ---------------------------------------------------------------- replay

// A connection to the server that sends a capture's requests as they are.
class RawConnector final : public ipc2::Connector {
  public:
    // Sets this tool's checksum before connecting. Replay has compared the file's checksum with
    // the same constant, so file, tool and connection agree on the protocol.
    std::shared_ptr<ipc2::ConnectionHandler> Open(const std::string& serverName) {
        SetProtocolChecksum(sdb::kProtocolChecksum);
        return ConnectImpl(serverName, "", {sdb::kModuleName});
    }
};

// For the lines of a difference: the whole result on one line, its own lines joined by "; ".
// Without a decoded result the summary has to do, and a result that has no text shows as
// "(empty)".
std::string ResultText(const Decoded& d, bool answered) {
    if (!answered) {
        return "no reply (failed on the server)";
    }
    if (!d.result) {
        return d.summary;
    }
    std::string text;
    for (const std::string& line : d.result->lines) {
        text += (text.empty() ? "" : "; ") + Clean(line);
    }
    return text.empty() ? "(empty)" : text;
}

// Opens a connection to replay one recorded one on. A server at its limit
// may not have seen the previous replayed connection close yet: a refusal
// for that is tried again for a few seconds. The reason when it cannot.
std::optional<std::string> OpenReplayed(RawConnector& connector, const std::string& server,
                                        std::shared_ptr<ipc2::ConnectionHandler>& connection) {
    // Bounds the repeated tries, not a single one: the time is looked at only after a try has
    // failed, so there is at least one.
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        try {
            connection = connector.Open(server);
            return std::nullopt;
        } catch (const std::exception& e) {
            const std::string why = e.what();
            // The refusal is recognised by its wording alone. Any other failure is returned at
            // once, because waiting would not help.
            if (why.find("too many connections") == std::string::npos || Clock::now() >= until) {
                return "cannot reach the server " + Clean(server) + ": " + Clean(why);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Works in three stages: read and check the whole file, set up the connector, then send the
// records in file order and compare. Each recorded connection gets one of its own, opened at its
// first record and closed after its last. Object ids in the requests are changed from those handed
// out then to those handed out now. The status is kRepliesDiffer if at least one reply differs.
int Replay(const WatchCommands::Options& o, std::ostream& out, std::ostream& err) {
    std::ifstream file(o.file, std::ios::binary);
    if (!file) {
        err << "specdbi: cannot read " << Clean(o.file) << "\n";
        return kBadInput;
    }
    CaptureHeader header;
    if (auto why = ReadHeader(file, header)) {
        err << "specdbi: refused " << Clean(o.file) << ": " << *why << "\n";
        return kBadInput;
    }
    // With another protocol the recorded bytes could mean something else to this server, so the
    // file is refused before any connection is opened.
    if (header.checksum != sdb::kProtocolChecksum) {
        err << "specdbi: refused " << Clean(o.file) << ": it was captured with protocol checksum "
            << Clean(header.checksum) << ", this tool speaks " << sdb::kProtocolChecksum << "\n";
        return kBadInput;
    }
    // Every record is read before anything is sent: a file cut short is
    // refused whole.
    std::vector<CaptureRecord> records;
    for (;;) {
        CaptureRecord record;
        bool got = false;
        if (auto why = ReadRecord(file, record, got)) {
            err << "specdbi: refused " << Clean(o.file) << ": " << *why << "\n";
            return kBadInput;
        }
        // No reason and nothing read is the regular end of the file.
        if (!got) {
            break;
        }
        records.push_back(std::move(record));
    }
    auto connector = std::make_shared<RawConnector>();
    {
        auto options = connector->GetTransportOptions();
        options.handshakeTimeout = options.callDeadline = std::chrono::milliseconds(10000);
        AddTrustedServerUids(options);
        connector->SetTransportOptions(options);
    }
    // Each replayed connection closes after its last record, so that a
    // capture of many short clients never holds more open than it did.
    std::map<std::uint64_t, std::size_t> lastRecord;
    // Later records overwrite earlier ones, so what stays is the index of the last. For
    // connections 7, 8, 7 the map holds 7 -> 2 and 8 -> 1.
    for (std::size_t i = 0; i < records.size(); ++i) {
        lastRecord[records[i].connection] = i;
    }
    // One connection per recorded one; object ids handed out then are
    // mapped to those handed out now.
    struct Replayed {
        std::shared_ptr<ipc2::ConnectionHandler> connection;
        // Recorded object id to present one. 0 maps to itself, as requests on the root object come
        // before any id has been handed out.
        std::map<std::int32_t, std::int32_t> objects{{0, 0}};
    };
    std::map<std::uint64_t, Replayed> connections;
    std::size_t equal = 0;
    std::size_t differ = 0;
    sdb::Json differences = sdb::Json::array();
    const auto headerSize = static_cast<std::size_t>(sdb::kRequestHeaderSize);
    for (std::size_t index = 0; index < records.size(); ++index) {
        const CaptureRecord& record = records[index];
        Replayed& replayed = connections[record.connection];
        // Empty at the first record of a connection, and then it is opened here. Opening this late
        // keeps connections that did not overlap in the capture from overlapping now.
        if (!replayed.connection) {
            if (auto failed = OpenReplayed(*connector, o.server, replayed.connection)) {
                err << "specdbi: " << *failed << "\n";
                return kUnreachable;
            }
        }
        // Closes the connection when this round of the loop ends, by whichever `continue` it does.
        // It is set up after the open has succeeded, so there is a connection to close. `replayed`
        // refers into the map and is valid until this destructor erases the entry.
        struct CloseAfterLast {
            std::map<std::uint64_t, Replayed>& connections;
            std::uint64_t connection;
            bool last;
            ~CloseAfterLast() {
                if (last) {
                    connections.at(connection).connection->Close();
                    connections.erase(connection);
                }
            }
        } closeAfterLast{connections, record.connection, lastRecord[record.connection] == index};
        // Too short to hold the header fields that are rewritten below, so it is neither sent nor
        // counted.
        if (record.request.size() < headerSize) {
            continue;
        }
        // A copy is changed and sent; the recorded request is still needed as it was, to be
        // decoded for the comparison.
        std::vector<std::uint8_t> request = record.request;
        const auto object = replayed.objects.find(record.objectId);
        // Puts the present object id over the recorded one: if session 5 then is session 9 now, a
        // request to object 5 goes to 9. An id that was never mapped is sent as recorded.
        trevik::proglibs::ipc2::wire::Put(
            request.data() + sdb::kObjectIdOffset,
            object != replayed.objects.end() ? object->second : record.objectId);
        // The module's number can differ from connection to connection, so it is asked of this one
        // and not taken from the file.
        request[static_cast<std::size_t>(sdb::kModuleByteOffset)] =
            replayed.connection->GetModuleId(sdb::kModuleName);
        const auto recordedOutcome = static_cast<WatchEvent::Outcome>(record.outcome);
        const bool recordedAnswer = HasReply(recordedOutcome, record.reply);
        if (recordedOutcome == WatchEvent::Outcome::kConnectionLost && !recordedAnswer) {
            continue;  // its connection went before it ran: nothing to compare
        }
        // A release gets no reply. Waiting for one would hold up the replay, so it is sent without
        // waiting and left out of the totals.
        const bool oneWay =
            !OperationOf(record.methodId) && IsRelease(record.methodId, record.request.size());
        auto stream = std::make_shared<ipc2::ByteStream>(std::move(request));
        const auto reply = replayed.connection->Send(stream, !oneWay);
        if (oneWay) {
            continue;
        }
        std::vector<std::uint8_t> now;
        // Without a reply `now` stays empty, and the pointer itself, not the size, tells an empty
        // reply from none.
        if (reply) {
            const auto bytes = reply->Bytes();
            now.assign(bytes.begin(), bytes.end());
        }
        const Decoded then =
            DecodeCall(record.methodId, record.request, record.reply, recordedAnswer);
        const Decoded again = DecodeCall(record.methodId, record.request, now, reply != nullptr);
        // First, both sides must agree on whether there was an answer at all. A call that failed
        // then and fails now can count as equal.
        bool same = recordedAnswer == (reply != nullptr);
        if (same && then.handsOutSession) {
            // Another object id for the session is no difference; later
            // calls go to the session handed out now.
            same = (then.session == 0) == (again.session == 0);
            replayed.objects[then.session] = again.session;
        } else if (same) {
            // Other replies are compared byte for byte; decoding serves only to print the
            // difference.
            same = now == record.reply;
        }
        if (same) {
            ++equal;
            continue;
        }
        ++differ;
        if (o.json) {
            // Collected for the single JSON object printed at the end, whereas the text form
            // prints each difference as it is found.
            differences.push_back({{"operation", then.unknown ? then.operation + " of object " +
                                                                    std::to_string(record.objectId)
                                                              : then.operation},
                                   {"arguments", then.argumentsJson},
                                   {"recorded", then.result ? then.result->json : sdb::Json()},
                                   {"now", again.result ? again.result->json : sdb::Json()}});
        } else {
            out << CallText(then, record.objectId, record.request.size()) << " differs\n"
                << "  recorded: " << ResultText(then, recordedAnswer) << "\n"
                << "  now:      " << ResultText(again, reply != nullptr) << "\n";
        }
    }
    if (o.json) {
        out << sdb::Json{{"replayed", equal + differ},
                         {"equal", equal},
                         {"differ", differ},
                         {"differences", differences}}
                   .dump(2, ' ', false, sdb::Json::error_handler_t::replace)
            << "\n";
    } else {
        out << "replayed " << equal + differ << " calls: " << equal << " equal, " << differ
            << " differ\n";
    }
    return differ > 0 ? kRepliesDiffer : kSuccess;
}

}  // namespace

namespace {

// A whole number from 1 to kMaxCount; the reason when the text is not one.
std::optional<std::string> ParseCount(const std::string& text, int& count) {
    std::int64_t value = 0;
    const char* const end = text.data() + text.size();
    // from_chars takes neither a leading blank nor a "+", so " 5" and "+5" are refused, and "5x"
    // is refused because `stop` is not at the end.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < 1 || value > kMaxCount) {
        return "--count takes a whole number from 1 to " + std::to_string(kMaxCount) + ", not " +
               Clean(text);
    }
    // Read into 64 bits and narrowed only after the check; the upper bound of 1000000000 fits an
    // int of 32 bits.
    count = static_cast<int>(value);
    return std::nullopt;
}

// A number of seconds above 0 and at most kMaxSeconds (fractions too); the
// reason when the text is not one. Not a number and infinities are refused.
std::optional<std::string> ParseSeconds(const std::string& text, double& seconds) {
    double value = 0;
    const char* const end = text.data() + text.size();
    // Takes "0.5" and "1e3" alike, whatever the locale. It also takes "nan" and "inf", which is
    // why the test below asks for a finite value. 86400 is accepted and 86400.5 is not.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value) ||
        !(value > 0) || value > kMaxSeconds) {
        return "--seconds takes a number of seconds above 0 and at most " +
               std::to_string(static_cast<std::int64_t>(kMaxSeconds)) + ", not " + Clean(text);
    }
    seconds = value;
    return std::nullopt;
}

}  // namespace

// The parser keeps references into the Options object and writes to them later, while it reads the
// command line. The object is on the heap and owned by this class, so its address stays the same,
// but this class must outlive the parsing.
WatchCommands::WatchCommands(CLI::App& app) : options_(std::make_unique<Options>()) {
    Options& o = *options_;
    const auto server = [&o](CLI::App* command) {
        command->add_option("--server", o.server, "The server's name")
            ->type_name("NAME")
            ->capture_default_str();
    };
    const auto json = [&o](CLI::App* command, const char* what) {
        command->add_flag("--json", o.json, what);
    };
    // One value for each --trust-uid. Without that limit the option would go on taking the words
    // behind it, and in "capture --trust-uid 1000 calls.bin" the file's name would be read as a
    // user.
    const auto trust = [&o](CLI::App* command) {
        command
            ->add_option("--trust-uid", o.trustUids,
                         "Trust a server of this uid or user besides this user's own and root's "
                         "(repeatable)")
            ->type_name("UID|USER")
            ->allow_extra_args(false);
    };
    const std::string countBound = " (1 to " + std::to_string(kMaxCount) + ")";
    const std::string secondsBound = "Stop after this many seconds (above 0, at most " +
                                     std::to_string(static_cast<std::int64_t>(kMaxSeconds)) + ")";
    o.list = app.add_subcommand(
        "list", "Every server published in the runtime folder, live or stale, with what it is");
    o.list->add_option("--server", o.listServer, "Just this server")->type_name("NAME");
    json(o.list, "Print them as a JSON array");
    trust(o.list);

    o.ping = app.add_subcommand(
        "ping", "Connects to a server, makes round trips and says whether it suits this tool");
    server(o.ping);
    // Taken as text, here and for the other commands, so that Run does the checking and words the
    // refusal itself.
    o.ping->add_option("--count", o.countText, "Round trips to make (default 5)" + countBound)
        ->type_name("N");
    json(o.ping, "Print the figures as a JSON object");
    trust(o.ping);

    o.monitor = app.add_subcommand(
        "monitor", "Attaches to a running server and prints each call as it completes");
    server(o.monitor);
    o.monitor->add_option("--operation", o.operations, "Only calls of this operation (repeatable)")
        ->type_name("OP");
    o.monitor
        ->add_option("--client", o.client, "Only calls of sessions that registerClient(NAME) took")
        ->type_name("NAME");
    o.monitor->add_option("--count", o.countText, "Stop after this many calls" + countBound)
        ->type_name("N");
    o.monitor->add_option("--seconds", o.secondsText, secondsBound)->type_name("S");
    json(o.monitor, "Print one JSON object per line, arguments and results in their JSON forms");
    trust(o.monitor);

    o.stats = app.add_subcommand(
        "stats", "A server's statistics since it started: per operation and per connection");
    server(o.stats);
    json(o.stats, "Print them as a JSON object");
    trust(o.stats);

    o.capture = app.add_subcommand(
        "capture", "Writes the calls a server serves, requests and replies, to a capture file");
    o.capture->add_option("FILE", o.file, "The capture file to write")->required();
    server(o.capture);
    auto* count =
        o.capture->add_option("--count", o.countText, "Stop after this many calls" + countBound)
            ->type_name("N");
    // For capture the two limits cannot be given together; monitor allows both and stops at
    // whichever comes first.
    o.capture->add_option("--seconds", o.secondsText, secondsBound)
        ->type_name("S")
        ->excludes(count);
    o.capture
        ->add_option("--max-bytes", o.maxBytes, "Stop before the file grows past this many bytes")
        ->type_name("BYTES")
        ->capture_default_str();
    trust(o.capture);

    o.replay = app.add_subcommand(
        "replay",
        "Sends a capture file's requests to a server in order and compares each reply with the "
        "recorded one");
    o.replay->add_option("FILE", o.file, "The capture file to replay")->required();
    server(o.replay);
    json(o.replay, "Print the differences and the summary as a JSON object");
    trust(o.replay);
}

// Defined here because destroying the owned Options needs its full definition, which this file
// holds.
WatchCommands::~WatchCommands() = default;

// Whether one of these subcommands was on the command line. Run relies on it: it takes Replay when
// none of the others was parsed, so it must not be called when this is false.
bool WatchCommands::Chosen() const {
    const Options& o = *options_;
    for (const CLI::App* command : {o.list, o.ping, o.monitor, o.stats, o.capture, o.replay}) {
        if (command->parsed()) {
            return true;
        }
    }
    return false;
}

// Checks the texts first and stops at the first bad one with kUsageError, before a server is
// contacted or a file opened. Then the parsed command runs and its status is returned.
int WatchCommands::Run(std::ostream& out, std::ostream& err) {
    Options& checked = *options_;
    std::optional<std::string> bad;
    if (checked.countText) {
        bad = ParseCount(*checked.countText, checked.count);
    }
    if (!bad && checked.secondsText) {
        bad = ParseSeconds(*checked.secondsText, checked.seconds);
    }
    // Parsed into a local list, so a bad --trust-uid leaves the stored uids as they were, even if
    // some texts before it were good.
    std::vector<std::uint32_t> trusted;
    if (!bad) {
        bad = ParseTrustedUids(checked.trustUids, trusted);
    }
    if (bad) {
        err << "specdbi: " << *bad << "\n";
        return kUsageError;
    }
    // Called even with an empty list, which clears the uids of an earlier command in the same
    // process.
    SetTrustedServerUids(std::move(trusted));
    const Options& o = checked;
    if (o.list->parsed()) {
        return List(o, out, err);
    }
    if (o.ping->parsed()) {
        return Ping(o, out, err);
    }
    if (o.monitor->parsed()) {
        return Monitor(o, out, err);
    }
    if (o.stats->parsed()) {
        return Stats(o, out, err);
    }
    if (o.capture->parsed()) {
        return Capture(o, out, err);
    }
    return Replay(o, out, err);
}

}  // namespace specdbi_cli
