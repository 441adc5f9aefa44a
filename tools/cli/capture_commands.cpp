// specdbi capture FILE and specdbi replay FILE: the calls a server serves
// written to a capture file (capture_file.h), and sent again to compare.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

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

#include "call_stream.h"
#include "capture_file.h"
#include "json_changes.h"
#include "render.h"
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
    bool force = false;
};

struct ReplayOptions {
    ConnectOptions connect;
    std::string file;
    ViewOptions view;
};

struct InspectOptions {
    std::string file;
    CallFilter filter;
    ViewOptions view;
};

// What a capture that finds its file there already says without --force.
constexpr const char* kExists = "it exists (--force writes over it)";

// The capture file, made for this user alone: a new one is created 0600;
// with `force`, an existing regular file of this user's with no other link
// is emptied and made 0600; a symbolic link, another user's file, one with
// more links or anything but a regular file is refused. The reason when it
// is refused.
std::optional<std::string> OpenCaptureFile(const std::string& path, bool force, int& fd) {
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        return std::nullopt;
    }
    if (errno != EEXIST) {
        return std::strerror(errno);
    }
    if (!force) {
        return std::string(kExists);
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
    // SIGHUP too: a capture left running in a closed terminal keeps its calls.
    const StopOnSignals signals(true);
    // A file there already is refused before the server is asked for anything.
    struct stat there {};
    if (!o.force && ::lstat(o.file.c_str(), &there) == 0) {
        err << "specdbi: cannot write " << OneLine(o.file) << ": " << kExists << "\n";
        return kBadInput;
    }
    const auto until = EndAfter(o.bounds.seconds);
    std::unique_ptr<ipc2::Watcher> watcher;
    if (auto failed = AttachWatcher(o.connect, watcher, until)) {
        err << "specdbi: " << failed->message << "\n";
        return failed->status;
    }
    int fd = -1;
    if (auto why = OpenCaptureFile(o.file, o.force, fd)) {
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
        if (const int signal = StopOnSignals::Asked()) {
            stop = std::string("by ") + StopOnSignals::Name(signal);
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
            if (StopOnSignals::Asked() != 0) {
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

// Reads a capture file whole, so that one cut short is refused before
// anything is sent or shown; one of another protocol is refused too, as its
// calls would not decode in this tool's terms.
std::optional<Failure> ReadCapture(const std::string& path, CaptureHeader& header,
                                   std::vector<CaptureRecord>& records) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return Failure{kBadInput, "cannot read " + OneLine(path)};
    }
    if (auto why = ReadHeader(file, header)) {
        return Failure{kBadInput, "refused " + OneLine(path) + ": " + *why};
    }
    if (header.checksum != sdb::kProtocolChecksum) {
        return Failure{kBadInput, "refused " + OneLine(path) +
                                      ": it was captured with protocol checksum " +
                                      OneLine(header.checksum) + ", this tool speaks " +
                                      sdb::kProtocolChecksum};
    }
    for (;;) {
        CaptureRecord record;
        bool got = false;
        if (auto why = ReadRecord(file, record, got)) {
            return Failure{kBadInput, "refused " + OneLine(path) + ": " + *why};
        }
        if (!got) {
            break;
        }
        records.push_back(std::move(record));
    }
    return std::nullopt;
}

// The differences a replayed call shows, at most; the rest are counted.
constexpr std::size_t kMaxChangesShown = 20;
// The differences the JSON form keeps of one call.
constexpr std::size_t kMaxChangesKept = 1000;

// Whether both replies decode as the same value of the catalogue's, so
// that their fields can be compared.
bool Comparable(const Decoded& then, const Decoded& again) {
    return then.result && again.result && then.resultType != nullptr &&
           then.resultType == again.resultType;
}

// What replay says of a call whose reply differs: the fields that differ
// with their paths when both replies decode as the catalogue's values, the
// two results otherwise.
void PrintDifference(const Decoded& then, const Decoded& again, bool recordedAnswer,
                     bool answeredNow, const std::string& call, const View& view,
                     std::ostream& out) {
    std::vector<std::string> lines;
    lines.push_back(call + " differs");
    if (Comparable(then, again)) {
        const JsonChanges changes =
            CompareJson(then.result->json, again.result->json, kMaxChangesShown, then.resultType);
        for (const JsonChange& change : changes.changes) {
            AddWrapped(lines, 2, "", ChangeText(change), view.width);
        }
        if (changes.more > 0) {
            lines.push_back("  … and " + std::to_string(changes.more) + " more differences");
        }
    } else {
        AddWrapped(lines, 2, "recorded: ", ResultText(then, recordedAnswer), view.width);
        AddWrapped(lines, 2, "now:      ", ResultText(again, answeredNow), view.width);
    }
    for (const std::string& line : lines) {
        out << line << "\n";
    }
}

// The fields that differ as a difference's "changes", each side as the
// text form shows it; past the limit, the count of the others as its
// "more_changes".
void AddChangesJson(const Decoded& then, const Decoded& again, sdb::Json& difference) {
    sdb::Json list = sdb::Json::array();
    if (Comparable(then, again)) {
        const JsonChanges changes =
            CompareJson(then.result->json, again.result->json, kMaxChangesKept, then.resultType);
        for (const JsonChange& change : changes.changes) {
            list.push_back({{"path", change.path},
                            {"recorded", SideText(change.before, change.type)},
                            {"now", SideText(change.after, change.type)}});
        }
        if (changes.more > 0) {
            difference["more_changes"] = changes.more;
        }
    }
    difference["changes"] = std::move(list);
}

// Why calls of a capture were not compared.
struct NotCompared {
    std::size_t releases = 0;   // one-way: no reply to compare
    std::size_t lost = 0;       // their connection went before they ran
    std::size_t malformed = 0;  // a request shorter than its header
    std::size_t Total() const { return releases + lost + malformed; }
};

std::string NotComparedText(const NotCompared& n) {
    std::string text;
    const auto add = [&text](std::size_t count, const std::string& what) {
        if (count > 0) {
            text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + what;
        }
    };
    add(n.releases, n.releases == 1 ? "release (one-way: no reply to compare)"
                                    : "releases (one-way: no reply to compare)");
    add(n.lost, n.lost == 1 ? "call lost with its connection before it ran"
                            : "calls lost with their connection before they ran");
    add(n.malformed, n.malformed == 1 ? "request too short to send" : "requests too short to send");
    return text;
}

int Replay(const ReplayOptions& o, std::ostream& out, std::ostream& err) {
    View view;
    if (auto failure = MakeView(o.view, out, view)) {
        return Report(*failure, err);
    }
    if (view.format == Format::kTable || !view.fields.empty()) {
        return Report(Failure{kUsageError,
                              "replay prints text, pretty or json (--format), and "
                              "the fields that differ"},
                      err);
    }
    const bool json = view.format == Format::kJson;
    CaptureHeader header;
    std::vector<CaptureRecord> records;
    if (auto failure = ReadCapture(o.file, header, records)) {
        return Report(*failure, err);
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
    std::size_t rootQueries = 0;
    NotCompared skipped;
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
            ++skipped.malformed;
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
            ++skipped.lost;  // its connection went before it ran: nothing to compare
            continue;
        }
        const bool oneWay =
            !OperationOf(record.methodId) && IsRelease(record.methodId, record.request.size());
        auto stream = std::make_shared<ipc2::ByteStream>(std::move(request));
        const auto reply = replayed.connection->Send(stream, !oneWay);
        if (oneWay) {
            ++skipped.releases;
            continue;
        }
        rootQueries += record.methodId == 0 && !OperationOf(0) ? 1 : 0;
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
        if (json) {
            sdb::Json difference = {{"operation", then.unknown ? then.operation + " of object " +
                                                                     std::to_string(record.objectId)
                                                               : then.operation},
                                    {"arguments", then.argumentsJson},
                                    {"recorded", then.result ? then.result->json : sdb::Json()},
                                    {"now", again.result ? again.result->json : sdb::Json()}};
            AddChangesJson(then, again, difference);
            differences.push_back(std::move(difference));
        } else {
            PrintDifference(then, again, recordedAnswer, reply != nullptr,
                            CallText(then, record.objectId, record.request.size()), view, out);
        }
    }
    if (json) {
        out << sdb::Json{{"replayed", equal + differ},
                         {"equal", equal},
                         {"differ", differ},
                         {"root_queries", rootQueries},
                         {"not_compared",
                          {{"releases", skipped.releases},
                           {"lost", skipped.lost},
                           {"malformed", skipped.malformed}}},
                         {"differences", differences}}
                   .dump(2, ' ', false, sdb::Json::error_handler_t::replace)
            << "\n";
    } else {
        std::string line = "replayed " + std::to_string(equal + differ) +
                           " calls: " + std::to_string(equal) + " equal, " +
                           std::to_string(differ) + " differ";
        if (rootQueries > 0) {
            line += " (" + std::to_string(rootQueries) +
                    (rootQueries == 1 ? " root query" : " root queries") + " among them)";
        }
        if (skipped.Total() > 0) {
            line += "; " + std::to_string(skipped.Total()) +
                    " not compared: " + NotComparedText(skipped);
        }
        std::vector<std::string> lines;
        AddWrapped(lines, 0, "", line, view.width);
        for (const std::string& one : lines) {
            out << one << "\n";
        }
    }
    return differ > 0 ? kRepliesDiffer : kSuccess;
}

// ---------------------------------------------------------------- inspect

int Inspect(const InspectOptions& o, std::ostream& out, std::ostream& err) {
    View view;
    if (auto failure = MakeCallView(o.view, o.filter, out, view)) {
        return Report(*failure, err);
    }
    CaptureHeader header;
    std::vector<CaptureRecord> records;
    if (auto failure = ReadCapture(o.file, header, records)) {
        return Report(*failure, err);
    }
    CallStream stream(o.filter, view, out);
    if (view.format == Format::kPretty) {
        stream.Note("capture", "captured from " + DateText(header.startUs) + ", interface " +
                                   OneLine(header.interfaceVersion) + ": " +
                                   std::to_string(records.size()) +
                                   (records.size() == 1 ? " call" : " calls"));
    }
    for (CaptureRecord& record : records) {
        WatchEvent e;
        e.kind = WatchEvent::Kind::kCall;
        e.timeUs = record.timeUs;
        e.connection = record.connection;
        e.peer = std::move(record.peer);
        e.program = std::move(record.program);
        e.client = std::move(record.client);
        e.objectId = record.objectId;
        e.methodId = record.methodId;
        e.durationUs = record.durationUs;
        e.outcome = static_cast<WatchEvent::Outcome>(record.outcome);
        e.request = std::move(record.request);
        e.reply = std::move(record.reply);
        stream.Show(e);
    }
    return kSuccess;
}

}  // namespace

void AddCaptureCommand(CLI::App& app, CommandContext& context) {
    auto o = std::make_shared<CaptureOptions>();
    auto* capture = app.add_subcommand(
        "capture", "Writes the calls a server serves, requests and replies, to a capture file");
    capture->add_option("FILE", o->file, "The capture file to write")->required();
    AddServerOption(*capture, o->connect);
    // Given both, whichever comes first ends the capture.
    AddCountOption(*capture, o->bounds, "Stop after this many calls");
    AddSecondsOption(*capture, o->bounds);
    capture
        ->add_option("--max-bytes", o->maxBytes, "Stop before the file grows past this many bytes")
        ->type_name("BYTES")
        ->capture_default_str();
    capture->add_flag("--force", o->force,
                      "Write over FILE if it exists (a regular file of this user's with no other "
                      "link)");
    AddTrustOption(*capture, o->connect);
    Document(*capture,
             {"",
              {"specdbi capture field.capture --count 1000",
               "specdbi capture field.capture --seconds 60 --max-bytes 1048576"},
              {{kSuccess, "the capture ended (--count, --seconds, --max-bytes or a signal)"},
               {kBadInput, "the file cannot be written"},
               {kUsageError, ""},
               kNotWatched,
               kWatchedServerGone}});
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
    replay->add_flag("--json", o->view.json,
                     "Print the differences and the summary as a JSON object (as --format json)");
    replay
        ->add_option("--format", o->view.format,
                     "Print the text form (the default when standard output is no terminal), the "
                     "pretty form (its lines kept within the terminal: the default on one), or "
                     "JSON")
        ->type_name("text|pretty|json");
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

void AddInspectCommand(CLI::App& app, CommandContext& context) {
    auto o = std::make_shared<InspectOptions>();
    auto* inspect = app.add_subcommand(
        "inspect", "Prints the calls of a capture file as monitor prints them, without a server");
    inspect->add_option("FILE", o->file, "The capture file to read")->required();
    AddCallFilterOptions(*inspect, o->filter);
    inspect->add_flag("--json", o->view.json,
                      "Print one JSON object per line, arguments and results in their JSON forms "
                      "(as --format json)");
    AddViewOptions(*inspect, o->view);
    Document(*inspect, {"",
                        {"specdbi inspect field.capture", "specdbi inspect field.capture --json",
                         "specdbi inspect field.capture --operation getTests --outcome failed"},
                        {{kSuccess, "the file was read to its end"},
                         {kBadInput, "the file is no capture this tool reads"},
                         {kUsageError, ""}}});
    context.Add(inspect, [o](CommandIo& io) { return Inspect(*o, io.out, io.err); });
}

}  // namespace specdbi_cli
