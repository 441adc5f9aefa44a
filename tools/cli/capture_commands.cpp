// specdbi capture FILE and specdbi replay FILE: the calls a server serves
// written to a capture file (capture_file.h), and sent again to compare.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <ipc2/connection_handler.h>
#include <ipc2/little_endian.h>
#include <specdbi/wire_format.h>
#include "command_docs.h"
#include "commands.h"
#include "tool.h"
#include "watching.h"

#include "capture_file.h"
#include "trust.h"

namespace specdbi_cli {

namespace {

using ipc2::WatchEvent;

constexpr std::uint64_t kDefaultCaptureBytes = 64 * 1024 * 1024;

struct CaptureOptions {
    ConnectOptions connect;
    Bounds bounds;
    std::string file;
    std::uint64_t maxBytes = kDefaultCaptureBytes;
};

struct ReplayOptions {
    ConnectOptions connect;
    std::string file;
    bool json = false;
};

// The signal that asked a capture to stop, or 0. Set by the handler, read by
// the capture's loop between records, so that a record under way is written
// whole.
std::atomic<int> stopSignal{0};

extern "C" void AskToStop(int signal) {
    stopSignal.store(signal);
}

// SIGINT, SIGTERM and SIGHUP ask a capture to stop; what they did before
// comes back at the end (the tests run the tool's commands in-process).
class StopSignals {
  public:
    StopSignals() {
        stopSignal.store(0);
        struct sigaction action {};
        action.sa_handler = AskToStop;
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
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    static const char* Name(int signal) {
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
        refused = "it belongs to another user";
    } else if (st.st_nlink != 1) {
        refused = "it has other links";
    }
    if (refused == nullptr && (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0 ||
                               ::fcntl(fd, F_SETFL, O_WRONLY) != 0)) {
        refused = std::strerror(errno);
    }
    if (refused != nullptr) {
        ::close(fd);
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

int Capture(const CaptureOptions& o, std::ostream& out, std::ostream& err) {
    const StopSignals signals;
    const auto until = EndAfter(o.bounds.seconds);
    std::unique_ptr<ipc2::Watcher> watcher;
    if (auto failed = AttachWatcher(o.connect, watcher, until)) {
        err << "specdbi: " << failed->message << "\n";
        return failed->status;
    }
    int fd = -1;
    if (auto why = OpenCaptureFile(o.file, fd)) {
        err << "specdbi: cannot write " << OneLine(o.file) << ": " << OneLine(*why) << "\n";
        return kBadInput;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const auto writeFailed = [&] {
        err << "specdbi: writing " << OneLine(o.file) << " failed: " << std::strerror(errno)
            << "\n";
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
    std::uint64_t written = head.size();
    int calls = 0;
    int status = kSuccess;
    std::uint64_t missed = 0;
    std::string stop = "";
    std::vector<WatchEvent> events;
    while (stop.empty() && (!until || Clock::now() < *until)) {
        if (const int signal = stopSignal.load()) {
            stop = std::string("by ") + StopSignals::Name(signal);
            break;
        }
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
            if (written + bytes.size() > o.maxBytes) {
                stop = "the file reached its size limit of " + Grouped(o.maxBytes) + " bytes";
                break;
            }
            if (!WriteAll(fd, bytes)) {
                return writeFailed();
            }
            written += bytes.size();
            if (o.bounds.count > 0 && ++calls >= o.bounds.count) {
                stop = "done";
                break;
            }
            if (o.bounds.count <= 0) {
                ++calls;
            }
            if (stopSignal.load() != 0) {
                break;  // the loop's test names it
            }
        }
    }
    if (::fsync(fd) != 0 && errno != EINVAL) {
        return writeFailed();
    }
    out << "captured " << calls << " calls (" << Grouped(written) << " bytes) in "
        << OneLine(o.file);
    if (missed > 0) {
        out << "; " << Grouped(missed) << " calls were not captured (the tool fell behind)";
    }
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
    std::shared_ptr<ipc2::ConnectionHandler> Open(const std::string& serverName) {
        SetProtocolChecksum(sdb::kProtocolChecksum);
        return ConnectImpl(serverName, "", {sdb::kModuleName});
    }
};

std::string ResultText(const Decoded& d, bool answered) {
    if (!answered) {
        return "no reply (failed on the server)";
    }
    if (!d.result) {
        return d.summary;
    }
    std::string text;
    for (const std::string& line : d.result->lines) {
        text += (text.empty() ? "" : "; ") + OneLine(line);
    }
    return text.empty() ? "(empty)" : text;
}

// Opens a connection to replay one recorded one on. A server at its limit
// may not have seen the previous replayed connection close yet: a refusal
// for that is tried again for a few seconds. The reason when it cannot.
std::optional<std::string> OpenReplayed(RawConnector& connector, const std::string& server,
                                        std::shared_ptr<ipc2::ConnectionHandler>& connection) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        try {
            connection = connector.Open(server);
            return std::nullopt;
        } catch (const std::exception& e) {
            const std::string why = e.what();
            if (why.find("too many connections") == std::string::npos || Clock::now() >= until) {
                return "cannot reach the server " + OneLine(server) + ": " + OneLine(why);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int Replay(const ReplayOptions& o, std::ostream& out, std::ostream& err) {
    std::ifstream file(o.file, std::ios::binary);
    if (!file) {
        err << "specdbi: cannot read " << OneLine(o.file) << "\n";
        return kBadInput;
    }
    CaptureHeader header;
    if (auto why = ReadHeader(file, header)) {
        err << "specdbi: refused " << OneLine(o.file) << ": " << *why << "\n";
        return kBadInput;
    }
    if (header.checksum != sdb::kProtocolChecksum) {
        err << "specdbi: refused " << OneLine(o.file) << ": it was captured with protocol checksum "
            << OneLine(header.checksum) << ", this tool speaks " << sdb::kProtocolChecksum << "\n";
        return kBadInput;
    }
    // Every record is read before anything is sent: a file cut short is
    // refused whole.
    std::vector<CaptureRecord> records;
    for (;;) {
        CaptureRecord record;
        bool got = false;
        if (auto why = ReadRecord(file, record, got)) {
            err << "specdbi: refused " << OneLine(o.file) << ": " << *why << "\n";
            return kBadInput;
        }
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
    for (std::size_t i = 0; i < records.size(); ++i) {
        lastRecord[records[i].connection] = i;
    }
    // One connection per recorded one; object ids handed out then are
    // mapped to those handed out now.
    struct Replayed {
        std::shared_ptr<ipc2::ConnectionHandler> connection;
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
        if (!replayed.connection) {
            if (auto failed = OpenReplayed(*connector, o.connect.server, replayed.connection)) {
                err << "specdbi: " << *failed << "\n";
                return kUnreachable;
            }
        }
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
        if (record.request.size() < headerSize) {
            continue;
        }
        std::vector<std::uint8_t> request = record.request;
        const auto object = replayed.objects.find(record.objectId);
        trevik::proglibs::ipc2::wire::Put(
            request.data() + sdb::kObjectIdOffset,
            object != replayed.objects.end() ? object->second : record.objectId);
        request[static_cast<std::size_t>(sdb::kModuleByteOffset)] =
            replayed.connection->GetModuleId(sdb::kModuleName);
        const auto recordedOutcome = static_cast<WatchEvent::Outcome>(record.outcome);
        const bool recordedAnswer = HasReply(recordedOutcome, record.reply);
        if (recordedOutcome == WatchEvent::Outcome::kConnectionLost && !recordedAnswer) {
            continue;  // its connection went before it ran: nothing to compare
        }
        const bool oneWay =
            !OperationOf(record.methodId) && IsRelease(record.methodId, record.request.size());
        auto stream = std::make_shared<ipc2::ByteStream>(std::move(request));
        const auto reply = replayed.connection->Send(stream, !oneWay);
        if (oneWay) {
            continue;
        }
        std::vector<std::uint8_t> now;
        if (reply) {
            const auto bytes = reply->Bytes();
            now.assign(bytes.begin(), bytes.end());
        }
        const Decoded then =
            DecodeCall(record.methodId, record.request, record.reply, recordedAnswer);
        const Decoded again = DecodeCall(record.methodId, record.request, now, reply != nullptr);
        bool same = recordedAnswer == (reply != nullptr);
        if (same && then.handsOutSession) {
            // Another object id for the session is no difference; later
            // calls go to the session handed out now.
            same = (then.session == 0) == (again.session == 0);
            replayed.objects[then.session] = again.session;
        } else if (same) {
            same = now == record.reply;
        }
        if (same) {
            ++equal;
            continue;
        }
        ++differ;
        if (o.json) {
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

void AddCaptureCommand(CLI::App& app, CommandContext& context) {
    auto o = std::make_shared<CaptureOptions>();
    auto* capture = app.add_subcommand(
        "capture", "Writes the calls a server serves, requests and replies, to a capture file");
    capture->add_option("FILE", o->file, "The capture file to write")->required();
    AddServerOption(*capture, o->connect);
    auto* count = AddCountOption(*capture, o->bounds, "Stop after this many calls");
    AddSecondsOption(*capture, o->bounds)->excludes(count);
    capture
        ->add_option("--max-bytes", o->maxBytes, "Stop before the file grows past this many bytes")
        ->type_name("BYTES")
        ->capture_default_str();
    AddTrustOption(*capture, o->connect);
    Document(*capture,
             {"",
              {"specdbi capture field.capture --count 1000",
               "specdbi capture field.capture --seconds 60 --max-bytes 1048576"},
              {{kSuccess, "the capture ended (--count, --seconds, --max-bytes or a signal)"},
               {kBadInput, "the file cannot be written"},
               {kUsageError, ""},
               {kUnreachable, "the server cannot be watched"},
               {kCallFailed, "the server went away or did not answer in time"}}});
    context.Add(capture, [o](CommandIo& io) {
        if (auto failure = CheckBounds(o->bounds)) {
            return Report(*failure, io.err);
        }
        if (auto failure = ApplyConnectOptions(o->connect)) {
            return Report(*failure, io.err);
        }
        return Capture(*o, io.out, io.err);
    });
}

void AddReplayCommand(CLI::App& app, CommandContext& context) {
    auto o = std::make_shared<ReplayOptions>();
    auto* replay = app.add_subcommand(
        "replay",
        "Sends a capture file's requests to a server in order and compares each reply with the "
        "recorded one");
    replay->add_option("FILE", o->file, "The capture file to replay")->required();
    AddServerOption(*replay, o->connect);
    replay->add_flag("--json", o->json, "Print the differences and the summary as a JSON object");
    AddTrustOption(*replay, o->connect);
    Document(*replay, {"",
                       {"specdbi replay field.capture", "specdbi replay field.capture --json"},
                       {{kSuccess, "every reply equals the recorded one"},
                        {kBadInput, "the file is no capture this tool reads"},
                        {kUsageError, ""},
                        {kUnreachable, ""},
                        {kCallFailed, ""},
                        {kRepliesDiffer, ""}}});
    context.Add(replay, [o](CommandIo& io) {
        if (auto failure = ApplyConnectOptions(o->connect)) {
            return Report(*failure, io.err);
        }
        return Replay(*o, io.out, io.err);
    });
}

}  // namespace specdbi_cli
