// What the tool's commands share; see tool.h.
#include "tool.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <utility>

#include "transport_settings.h"
#include "trust.h"

namespace specdbi_cli {

namespace {

// The lambda takes an unsigned char because tolower is undefined for the negative values that
// bytes from 0x80 up have where char is signed.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Counts the insertions, deletions and substitutions that turn a into b, keeping only one row of
// the usual table. For "foo" and "bool" the last row is 3 3 2 1 2, so the distance is 2.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Here row[j] still holds the previous row's value. It is saved before being
            // overwritten, because the next column needs it as its diagonal.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// How long a watcher waits for a server's handshake.
constexpr std::chrono::milliseconds kAttachTimeout{5000};
// A watching command that stops at a time of its own (--seconds) gives the
// server's last reply this long past it.
constexpr std::chrono::milliseconds kLastReplyGrace{1000};

}  // namespace

// An empty message prints nothing, but its status is still returned.
int Report(const Failure& failure, std::ostream& err) {
    if (!failure.message.empty()) {
        err << "specdbi: " << failure.message << "\n";
    }
    return failure.status;
}

int Report(const std::optional<Failure>& failure, std::ostream& err) {
    return failure ? Report(*failure, err) : kSuccess;
}

std::string OneLine(std::string text) {
    for (char& c : text) {
        // Without the cast, bytes from 0x80 up could be negative and count as below 0x20, which
        // would spoil UTF-8 text. Each control byte becomes one question mark, so the length stays
        // the same.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = '?';
        }
    }
    return text;
}

// A name that contains the one asked for, or that it contains, counts as
// close once it has three characters. A short name is close with one edit
// only, so that "Foo" is not taken for "bool".
std::string Nearest(const std::string& name, const std::vector<std::string>& known) {
    const std::string wanted = Lower(name);
    std::vector<std::pair<std::size_t, std::string>> close;
    for (const std::string& candidate : known) {
        const std::string lower = Lower(candidate);
        std::size_t distance = EditDistance(wanted, lower);
        if (wanted.size() >= 3 && lower.size() >= 3 &&
            (lower.find(wanted) != std::string::npos || wanted.find(lower) != std::string::npos)) {
            // Containment counts as one edit at most: "list" is close to "serverlist" although six
            // insertions lie between them.
            distance = std::min<std::size_t>(distance, 1);
        }
        // The bound grows with the name asked for: 1 edit up to 7 characters, 2 from 8 on, 3 from
        // 12 on.
        if (distance <= std::max<std::size_t>(1, wanted.size() / 4)) {
            close.emplace_back(distance, candidate);
        }
    }
    // Pairs sort by distance and then by name, so the three shown below are the nearest and do not
    // depend on the catalogue's order.
    std::sort(close.begin(), close.end());
    if (close.empty()) {
        return "";
    }
    // The same name in another case is the one meant.
    if (close.front().first == 0) {
        // The list is sorted, so everything from the first distance other than zero can go.
        close.erase(std::find_if(close.begin(), close.end(), [](const auto& c) { return c.first; }),
                    close.end());
    }
    std::string text = "; nearest: ";
    for (std::size_t i = 0; i < close.size() && i < 3; ++i) {
        text += (i == 0 ? "" : ", ") + close[i].second;
    }
    return text;
}

const Operation* FindOperation(const std::string& name) {
    for (const Operation& operation : Operations()) {
        if (name == operation.name) {
            return &operation;
        }
    }
    return nullptr;
}

const Type* FindType(const std::string& name) {
    for (const Type& type : Types()) {
        if (name == type.name) {
            return &type;
        }
    }
    return nullptr;
}

bool IsRecord(const Type& type) {
    return std::string(type.kind) == "record";
}

bool IsList(const Type& type) {
    const std::string kind = type.kind;
    return kind == "list" || kind == "valueset";
}

// Null means that the catalogue has no such id; the statistics rely on this to keep the runtime's
// own requests apart from operations.
const Operation* OperationOf(std::int32_t methodId) {
    for (const Operation& operation : Operations()) {
        if (operation.methodId == methodId) {
            return &operation;
        }
    }
    return nullptr;
}

Failure UnknownOperation(const std::string& name) {
    std::vector<std::string> names;
    for (const Operation& operation : Operations()) {
        names.emplace_back(operation.name);
    }
    // The name is repeated as the user gave it, so it goes through OneLine. Nearest returns an
    // empty text when nothing is close, and the sentence still reads well.
    return {kUsageError, "unknown operation " + OneLine(name) + Nearest(name, names) +
                             " (specdbi ops lists them)"};
}

Failure UnknownType(const std::string& name) {
    std::vector<std::string> names;
    for (const Type& type : Types()) {
        names.emplace_back(type.name);
    }
    return {kUsageError,
            "unknown type " + OneLine(name) + Nearest(name, names) + " (specdbi types lists them)"};
}

sdb::Json OperationJson(const Operation& operation) {
    sdb::Json parameters = sdb::Json::array();
    for (const Parameter& parameter : operation.parameters) {
        parameters.push_back({{"name", parameter.name}, {"type", parameter.type}});
    }
    // An operation without a prepare function is still described, with "callable" false.
    return {{"interface", operation.interfaceName},
            {"name", operation.name},
            {"parameters", std::move(parameters)},
            {"result", operation.result},
            {"callable", operation.prepare != nullptr}};
}

sdb::Json TypeJson(const Type& type) {
    sdb::Json json = {{"name", type.name}, {"kind", type.kind}, {"comment", type.comment}};
    const std::string kind = type.kind;
    if (kind == "enum") {
        json["enumerators"] = sdb::Json::array();
        for (std::size_t i = 0; i < type.enumerators.size(); ++i) {
            // The value is the enumerator's place in the list, counted from 0.
            json["enumerators"].push_back({{"name", type.enumerators[i]}, {"value", i}});
        }
    } else if (kind == "record") {
        json["fields"] = sdb::Json::array();
        for (const Field& field : type.fields) {
            json["fields"].push_back({{"name", field.name},
                                      {"type", field.type},
                                      {"optional", field.optional},
                                      {"comment", field.comment}});
        }
    } else if (kind == "list" || kind == "valueset") {
        json["element"] = type.element;
    }
    return json;
}

std::string Grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits from it to the end are a multiple of three.
        // For 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            text.push_back(',');
        }
        text.push_back(digits[i]);
    }
    return text;
}

namespace {

// gmtime_r fills the caller's struct, where gmtime would use a buffer shared by the whole process.
std::tm Utc(std::int64_t us) {
    const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return tm;
}

}  // namespace

// UTC time of day, with what is below a millisecond cut off, not rounded: 1234567 gives
// 00:00:01.234.
std::string ClockText(std::int64_t us) {
    const std::tm tm = Utc(us);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>((us / 1000) % 1000));
    return text;
}

// The Z in the format is literal text and holds because Utc breaks the time down in UTC. Fractions
// are dropped: 1234567 gives 1970-01-01T00:00:01Z.
std::string DateText(std::int64_t us) {
    const std::tm tm = Utc(us);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string WithProgram(const std::string& peer, const std::string& program) {
    return program.empty() ? OneLine(peer) : OneLine(peer) + " (" + OneLine(program) + ")";
}

// ---- Connecting --------------------------------------------------------------------------------

void AddServerOption(CLI::App& command, ConnectOptions& options) {
    // Parsing writes into options.server, so options must live as long as the command. The default
    // in the help is the value the field has at this moment.
    command.add_option("--server", options.server, "The server's name")
        ->type_name("NAME")
        ->capture_default_str();
}

void AddTrustOption(CLI::App& command, ConnectOptions& options) {
    // An option that fills a list would otherwise take the plain arguments after it as well. Now
    // each --trust-uid takes one value, and what follows stays free for the command.
    command
        .add_option("--trust-uid", options.trustUids,
                    "Trust a server of this uid or user besides this user's own and root's "
                    "(repeatable)")
        ->type_name("UID|USER")
        ->allow_extra_args(false);
    AddTransportOptions(command, options.transport);
}

// Has to run before ConnectToServer or AttachWatcher, which add the trusted uids to their
// transport options. When a value cannot be parsed, nothing is set.
std::optional<Failure> ApplyConnectOptions(const ConnectOptions& options) {
    std::vector<std::uint32_t> trusted;
    if (auto why = ParseTrustedUids(options.trustUids, trusted)) {
        return Failure{kUsageError, *why};
    }
    SetTrustedServerUids(std::move(trusted));
    return std::nullopt;
}

std::optional<Failure> ConnectToServer(const ConnectOptions& options,
                                       std::chrono::milliseconds deadline,
                                       std::shared_ptr<sdb::ISpecdbi>& root) {
    // The handshake's time is the client's bound on connecting: a server
    // that accepts but never speaks (stopped, overloaded) fails within it.
    const auto& connector = sdb::ISpecdbiConnector::Instance();
    // A copy of the connector's present options, of which only some are changed. It takes effect
    // when it is set again, so that must come before connecting.
    auto transport = connector->GetTransportOptions();
    transport.callDeadline = deadline;
    transport.handshakeTimeout = deadline;
    AddTrustedServerUids(transport);
    ApplyTransportSettings(options.transport, options.server, transport);
    connector->SetTransportOptions(transport);
    try {
        root = options.server == "SPECDBI"
                   ? sdb::ISpecdbi::Connect()
                   : connector->ConnectTo(options.server, sdb::MakeInterfaceBrokers());
    } catch (const std::exception& e) {
        return Failure{kUnreachable, "cannot reach the server " + OneLine(options.server) + ": " +
                                         OneLine(e.what())};
    }
    // A connection can also fail without an exception, by giving no root; this must be caught
    // before ThrowOnCallFailure gets it.
    if (!root) {
        return Failure{kUnreachable, "the server " + OneLine(options.server) +
                                         " did not answer the connection's first request"};
    }
    sdb::ThrowOnCallFailure(root);
    return std::nullopt;
}

std::optional<Failure> AttachWatcher(const ConnectOptions& options,
                                     std::unique_ptr<ipc2::Watcher>& watcher,
                                     std::optional<std::chrono::steady_clock::time_point> end) {
    try {
        ipc2::TransportOptions transport;
        transport.handshakeTimeout = kAttachTimeout;
        if (end) {
            // The wait is the time left plus the grace, held between 1 and 5000 ms. With 2 s left
            // it is 3000; with 10 s left, 11000 is capped to 5000; an end long past gives 1
            // instead of a negative time.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *end - std::chrono::steady_clock::now() + kLastReplyGrace);
            transport.handshakeTimeout =
                std::clamp(left, std::chrono::milliseconds(1), kAttachTimeout);
        }
        AddTrustedServerUids(transport);
        ApplyTransportSettings(options.transport, options.server, transport);
        watcher = ipc2::Watcher::Attach(options.server, transport);
        if (end) {
            watcher->EndBy(*end + kLastReplyGrace);
        }
    } catch (const std::exception& e) {
        return Failure{kUnreachable, "cannot watch the server " + OneLine(options.server) + ": " +
                                         OneLine(e.what())};
    }
    return std::nullopt;
}

// Chooses the message by the last send error, so call it right after the request that failed,
// before sending another. The status is kCallFailed in both cases.
Failure WatcherLost(const std::string& server) {
    // A watcher's request that passed its deadline (watch.h) says so.
    if (ipc2::LastSendError() == ipc2::SendError::kDeadlinePassed) {
        return {kCallFailed, "the server " + OneLine(server) + " did not answer in time"};
    }
    return {kCallFailed, "the connection to the server " + OneLine(server) + " was lost"};
}

}  // namespace specdbi_cli
