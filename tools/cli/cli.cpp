// The subcommands of the specdbi tool. Each reports a failure as one line on
// standard error and returns its exit status; nothing escapes as an exception.
#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <specdbi/json.h>
#include <specdbi/specdbi.h>
#include <vemtrace/vemtrace.h>

#include "catalogue.h"
#include "trust.h"
#include "watch_commands.h"
#include "web/web_command.h"

namespace specdbi_cli {

namespace {

// Standard input beyond this is refused rather than held: one value's wire
// bytes or JSON form is far smaller.
constexpr std::size_t kMaxInputBytes = 64 * 1024 * 1024;

// A failure of a subcommand: the status to exit with and its one line.
struct Failure {
    ExitStatus status;
    std::string message;
};

// A text from outside (a name, a server's message) on one line, its control
// bytes shown as '?'.
std::string OneLine(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = '?';
        }
    }
    return text;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "; nearest: getTest, getTests" for the known names closest to `name`, in
// any case; a name that contains it, or that it contains, counts as close
// once it has three characters. A short name is close with one edit only,
// so that "Foo" is not taken for "bool".
std::string Nearest(const std::string& name, const std::vector<std::string>& known) {
    const std::string wanted = Lower(name);
    std::vector<std::pair<std::size_t, std::string>> close;
    for (const std::string& candidate : known) {
        const std::string lower = Lower(candidate);
        std::size_t distance = EditDistance(wanted, lower);
        if (wanted.size() >= 3 && lower.size() >= 3 &&
            (lower.find(wanted) != std::string::npos || wanted.find(lower) != std::string::npos)) {
            distance = std::min<std::size_t>(distance, 1);
        }
        if (distance <= std::max<std::size_t>(1, wanted.size() / 4)) {
            close.emplace_back(distance, candidate);
        }
    }
    std::sort(close.begin(), close.end());
    if (close.empty()) {
        return "";
    }
    // The same name in another case is the one meant.
    if (close.front().first == 0) {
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

Failure UnknownOperation(const std::string& name) {
    std::vector<std::string> names;
    for (const Operation& operation : Operations()) {
        names.emplace_back(operation.name);
    }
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

void Print(const Output& output, bool json, std::ostream& out) {
    if (json) {
        // Texts are bytes; one that is not UTF-8 is shown with replacement
        // characters rather than refused.
        out << output.json.dump(2, ' ', false, sdb::Json::error_handler_t::replace) << "\n";
        return;
    }
    for (const std::string& line : output.lines) {
        out << line << "\n";
    }
}

std::optional<Failure> ReadAll(std::istream& in, std::string& text) {
    text.clear();
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxInputBytes) {
            return Failure{kBadInput, "standard input is larger than " +
                                          std::to_string(kMaxInputBytes) + " bytes"};
        }
    }
    return std::nullopt;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Two digits a byte, either case; whitespace anywhere is ignored.
std::optional<Failure> FromHex(const std::string& text, Bytes& bytes) {
    bytes.clear();
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        const int digit = HexDigit(c);
        if (digit < 0) {
            return Failure{kBadInput, "not hexadecimal: the character at offset " +
                                          std::to_string(i) + " is no hex digit"};
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) {
        return Failure{kBadInput, "not hexadecimal: an odd number of digits"};
    }
    return std::nullopt;
}

std::string ToHex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2 + 1);
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text + "\n";
}

// ---- Subcommands -------------------------------------------------------------------------------

sdb::Json OperationJson(const Operation& operation) {
    sdb::Json parameters = sdb::Json::array();
    for (const Parameter& parameter : operation.parameters) {
        parameters.push_back({{"name", parameter.name}, {"type", parameter.type}});
    }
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
            json["enumerators"].push_back({{"name", type.enumerators[i]}, {"value", i}});
        }
    } else if (kind == "record") {
        json["fields"] = sdb::Json::array();
        for (const Field& field : type.fields) {
            json["fields"].push_back(
                {{"name", field.name}, {"type", field.type}, {"optional", field.optional}});
        }
    } else if (kind == "list" || kind == "valueset") {
        json["element"] = type.element;
    }
    return json;
}

void ListOperations(bool json, std::ostream& out) {
    if (json) {
        sdb::Json operations = sdb::Json::array();
        for (const Operation& operation : Operations()) {
            operations.push_back(OperationJson(operation));
        }
        out << operations.dump(2) << "\n";
        return;
    }
    for (const Operation& operation : Operations()) {
        out << operation.interfaceName << "." << Signature(operation) << "\n";
    }
}

std::string FieldText(const Field& field) {
    return std::string(field.name) + ": " + (field.optional ? "optional " : "") + field.type;
}

// One line per type; with a name, that type in the description's own terms.
// With `json`, the same as an array of objects, or one object.
std::optional<Failure> ListTypes(const std::optional<std::string>& name, bool json,
                                 std::ostream& out) {
    if (json) {
        sdb::Json types = sdb::Json::array();
        for (const Type& type : Types()) {
            if (!name || *name == type.name) {
                types.push_back(TypeJson(type));
            }
        }
        if (name && types.empty()) {
            return UnknownType(*name);
        }
        out << (name ? types.front() : types).dump(2) << "\n";
        return std::nullopt;
    }
    if (!name) {
        for (const Type& type : Types()) {
            const std::string kind = type.kind;
            out << kind << " " << type.name;
            if (kind == "enum") {
                out << " {";
                for (const char* enumerator : type.enumerators) {
                    out << " " << enumerator;
                }
                out << " }";
            } else if (kind == "record") {
                out << " {";
                for (std::size_t i = 0; i < type.fields.size(); ++i) {
                    out << (i == 0 ? " " : ", ") << FieldText(type.fields[i]);
                }
                out << " }";
            } else if (kind == "list" || kind == "valueset") {
                out << " of " << type.element;
            }
            out << "\n";
        }
        return std::nullopt;
    }
    const Type* type = FindType(*name);
    if (type == nullptr) {
        return UnknownType(*name);
    }
    if (*type->comment != '\0') {
        out << "# " << type->comment << "\n";
    }
    const std::string kind = type->kind;
    out << kind << " " << type->name;
    if (kind == "enum") {
        out << " {\n";
        for (std::size_t i = 0; i < type->enumerators.size(); ++i) {
            out << "    " << type->enumerators[i] << " = " << i << "\n";
        }
        out << "}";
    } else if (kind == "record") {
        out << " {\n";
        for (const Field& field : type->fields) {
            out << "    " << FieldText(field) << "\n";
        }
        out << "}";
    } else if (kind == "list" || kind == "valueset") {
        out << " of " << type->element;
    }
    out << "\n";
    return std::nullopt;
}

std::optional<Failure> Encode(const std::string& typeName, bool hex, std::istream& in,
                              std::ostream& out) {
    const Type* type = FindType(typeName);
    if (type == nullptr) {
        return UnknownType(typeName);
    }
    std::string text;
    if (auto failure = ReadAll(in, text)) {
        return failure;
    }
    Bytes bytes;
    try {
        // Nested too deep or a number too large is no form either.
        bytes = type->encode(sdb::ParseJson(text));
    } catch (const sdb::Json::parse_error& e) {
        return Failure{kBadInput, "standard input is not JSON: " + OneLine(e.what())};
    } catch (const sdb::JsonError& e) {
        return Failure{kBadInput, "not the JSON form of " + typeName + ": " + OneLine(e.what())};
    }
    if (hex) {
        out << ToHex(bytes);
    } else {
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    return std::nullopt;
}

std::optional<Failure> Decode(const std::string& typeName, bool hex, bool json, std::istream& in,
                              std::ostream& out) {
    const Type* type = FindType(typeName);
    if (type == nullptr) {
        return UnknownType(typeName);
    }
    std::string text;
    if (auto failure = ReadAll(in, text)) {
        return failure;
    }
    Bytes bytes(text.begin(), text.end());
    if (hex) {
        if (auto failure = FromHex(text, bytes)) {
            return failure;
        }
    }
    std::size_t used = 0;
    Output output;
    try {
        output = type->decode(bytes, used);
    } catch (const ipc2::StreamUnderflow&) {
        return Failure{kBadInput, "the " + std::to_string(bytes.size()) +
                                      " bytes end inside a value of " + typeName};
    }
    if (used != bytes.size()) {
        return Failure{kBadInput, std::to_string(bytes.size() - used) +
                                      " bytes follow the value of " + typeName + " (it takes " +
                                      std::to_string(used) + ")"};
    }
    Print(output, json, out);
    return std::nullopt;
}

// Each step of a call (connecting with the handshake, taking the session,
// the query) must be done within the deadline.
constexpr std::int64_t kDefaultDeadlineMs = 10000;
constexpr std::int64_t kMaxDeadlineMs = 24 * 60 * 60 * 1000;

struct CallOptions {
    std::string server = "SPECDBI";
    std::optional<std::string> client;
    bool json = false;
    std::string deadline = std::to_string(kDefaultDeadlineMs);
    std::vector<std::string> trustUids;
    std::string operation;
    std::vector<std::string> arguments;
};

std::optional<Failure> ParseDeadline(const std::string& text, std::chrono::milliseconds& deadline) {
    std::int64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value <= 0 ||
        value > kMaxDeadlineMs) {
        return Failure{kUsageError, "--deadline takes a number of milliseconds from 1 to " +
                                        std::to_string(kMaxDeadlineMs) + ", not " + OneLine(text)};
    }
    deadline = std::chrono::milliseconds(value);
    return std::nullopt;
}

// ---- Arguments of call, checked against their parameter's type --------------------------------

std::vector<std::string> Names(const std::vector<const char*>& names) {
    return {names.begin(), names.end()};
}

// An enumerator of `type` by name or by number; ArgumentError naming the
// nearest enumerators, or the range, when it is neither.
void CheckEnumerator(const Type& type, const std::string& text, std::size_t index) {
    std::int32_t number = 0;
    const std::int64_t count = static_cast<std::int64_t>(type.enumerators.size());
    if (ParseInt32(text, number)) {
        if (number < 0 || number >= count) {
            throw ArgumentError(index, std::to_string(number) + " is outside " + type.name +
                                           " (0 to " + std::to_string(count - 1) + ", " +
                                           type.enumerators.front() + " to " +
                                           type.enumerators.back() + ")");
        }
        return;
    }
    const auto& names = type.enumerators;
    if (std::find_if(names.begin(), names.end(), [&](const char* n) { return text == n; }) ==
        names.end()) {
        throw ArgumentError(index, std::string("unknown ") + type.name + " enumerator \"" +
                                       OneLine(text) + "\"" + Nearest(text, Names(names)));
    }
}

// "e.g. A,B or [\"A\",\"B\"]" for a value set of `element`.
std::string ValueSetExample(const Type* element) {
    std::vector<std::string> names{"1.2.3", "1.2.4"};
    if (element != nullptr && std::string(element->kind) == "enum") {
        names = Names(element->enumerators);
        names.resize(std::min<std::size_t>(names.size(), 2));
    }
    std::string list;
    std::string json;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ",") + name;
        json += (json.empty() ? "\"" : ",\"") + name + "\"";
    }
    return "e.g. " + list + " or [" + json + "]";
}

// A value set as JSON: given so, or as names separated by commas ("" is the
// empty set). Enumerators are checked one by one.
std::string ValueSetArgument(const Type& type, const std::string& text, std::size_t index) {
    const Type* element = FindType(type.element);
    const bool ofEnum = element != nullptr && std::string(element->kind) == "enum";
    sdb::Json json = sdb::Json::array();
    const auto first = text.find_first_not_of(" \t");
    try {
        if (first != std::string::npos && text[first] == '[') {
            json = ParseJsonArgument(text, index);
        } else if (first != std::string::npos) {
            std::size_t start = 0;
            while (true) {
                const std::size_t comma = text.find(',', start);
                std::string piece = text.substr(start, comma - start);
                std::int32_t number = 0;
                if (ofEnum && ParseInt32(piece, number)) {
                    json.push_back(number);
                } else {
                    json.push_back(std::move(piece));
                }
                if (comma == std::string::npos) {
                    break;
                }
                start = comma + 1;
            }
        }
        if (ofEnum && json.is_array()) {
            for (const sdb::Json& value : json) {
                if (value.is_number_integer() || value.is_string()) {
                    CheckEnumerator(*element,
                                    value.is_string() ? value.get<std::string>()
                                                      : std::to_string(value.get<long>()),
                                    index);
                }
            }
        }
    } catch (const ArgumentError& e) {
        throw ArgumentError(index, std::string(e.what()) + " (" + ValueSetExample(element) + ")");
    }
    return json.dump();
}

// An argument as the catalogue's parsers take it: an enumerator checked
// against its enumeration, a value set given as a list of names made JSON.
std::string CheckedArgument(const Parameter& parameter, const std::string& text,
                            std::size_t index) {
    const Type* type = FindType(parameter.type);
    if (type == nullptr) {
        return text;
    }
    const std::string kind = type->kind;
    if (kind == "enum") {
        CheckEnumerator(*type, text, index);
    } else if (kind == "valueset") {
        return ValueSetArgument(*type, text, index);
    }
    return text;
}

std::string ReasonText(sdb::RemoteCallError::Reason reason) {
    switch (reason) {
        case sdb::RemoteCallError::Reason::kConnectionLost:
            return "the connection was lost";
        case sdb::RemoteCallError::Reason::kDeadlinePassed:
            return "the deadline passed before the reply came";
        case sdb::RemoteCallError::Reason::kServerFailed:
            return "the server failed the request";
        case sdb::RemoteCallError::Reason::kRefused:
            break;
    }
    return "the library refused the call";
}

std::optional<Failure> MakeCall(const CallOptions& options, std::ostream& out) {
    const Operation* operation = FindOperation(options.operation);
    if (operation == nullptr) {
        return UnknownOperation(options.operation);
    }
    if (operation->prepare == nullptr) {
        return Failure{kUsageError, std::string(operation->name) + " hands out a session, which " +
                                        "the tool takes itself (--client NAME, or the server's " +
                                        "default session); call a session query"};
    }
    const std::string usage = "; signature: " + Signature(*operation);
    const std::size_t wanted = operation->parameters.size();
    if (options.arguments.size() != wanted) {
        return Failure{kUsageError, std::string(operation->name) + " takes " +
                                        std::to_string(wanted) +
                                        (wanted == 1 ? " argument, not " : " arguments, not ") +
                                        std::to_string(options.arguments.size()) + usage};
    }
    Call call;
    try {
        std::vector<std::string> arguments;
        for (std::size_t i = 0; i < wanted; ++i) {
            arguments.push_back(CheckedArgument(operation->parameters[i], options.arguments[i], i));
        }
        call = operation->prepare(Arguments(std::move(arguments)));
    } catch (const ArgumentError& e) {
        const Parameter& parameter = operation->parameters[e.index()];
        return Failure{kUsageError, std::string("argument ") + parameter.name + " is not a " +
                                        parameter.type + ": " + OneLine(e.what()) + usage};
    }

    std::chrono::milliseconds deadline{0};
    if (auto failure = ParseDeadline(options.deadline, deadline)) {
        return failure;
    }
    std::vector<std::uint32_t> trusted;
    if (auto why = ParseTrustedUids(options.trustUids, trusted)) {
        return Failure{kUsageError, *why};
    }
    SetTrustedServerUids(std::move(trusted));
    // The handshake's time is the client's bound on connecting: a server
    // that accepts but never speaks (stopped, overloaded) fails within it.
    const auto& connector = sdb::ISpecdbiConnector::Instance();
    auto transport = connector->GetTransportOptions();
    transport.callDeadline = deadline;
    transport.handshakeTimeout = deadline;
    AddTrustedServerUids(transport);
    connector->SetTransportOptions(transport);
    std::shared_ptr<sdb::ISpecdbi> root;
    try {
        root = options.server == "SPECDBI"
                   ? sdb::ISpecdbi::Connect()
                   : connector->ConnectTo(options.server, sdb::MakeInterfaceBrokers());
    } catch (const std::exception& e) {
        return Failure{kUnreachable, "cannot reach the server " + OneLine(options.server) + ": " +
                                         OneLine(e.what())};
    }
    if (!root) {
        return Failure{kUnreachable, "the server " + OneLine(options.server) +
                                         " did not answer the connection's first request"};
    }
    sdb::ThrowOnCallFailure(root);
    // The session first, then the query on it; a failure names the one that failed.
    const char* step = options.client ? "registerClient" : "getServer";
    try {
        const auto session =
            options.client ? root->registerClient(*options.client) : root->getServer();
        if (!session) {
            return Failure{kCallFailed, std::string(step) + " handed out no session"};
        }
        step = operation->name;
        const Output output = call(*session);
        Print(output, options.json, out);
        if (output.defaultRecord) {
            return Failure{kNothingMatched, std::string(operation->name) +
                                                " matched nothing: the server answered the "
                                                "default " +
                                                operation->result};
        }
    } catch (const sdb::RemoteCallError& e) {
        return Failure{kCallFailed, std::string(step) + " failed: " + ReasonText(e.reason())};
    } catch (const std::exception& e) {
        // A reply that does not decode: the server sent something else.
        return Failure{kCallFailed, std::string(step) + " failed: " + OneLine(e.what())};
    }
    return std::nullopt;
}

// The library reports every failed call to the trace service; the tool says
// it in its own one line instead, unless traces were asked for.
class QuietTraces {
  public:
    QuietTraces() : active_(!TracesAsked()) {
        if (active_) {
            vemtrace::SetSink([](const vemtrace::Entry&) {});
        }
    }
    ~QuietTraces() {
        if (active_) {
            vemtrace::SetSink(nullptr);
        }
    }
    QuietTraces(const QuietTraces&) = delete;
    QuietTraces& operator=(const QuietTraces&) = delete;

  private:
    static bool TracesAsked() {
        const char* level = std::getenv("VEMTRACE_LEVEL");
        return level != nullptr && *level != '\0';
    }
    bool active_;
};

struct ExitStatusText {
    int status;
    const char* meaning;
};

const std::vector<ExitStatusText>& ExitStatuses() {
    static const std::vector<ExitStatusText> statuses = {
        {kSuccess, "success"},
        {kBadInput, "the input on standard input is not what was asked for (encode, decode)"},
        {kUsageError,
         "usage error: an unknown command, option, operation or type (the nearest ones are "
         "named), or a bad argument (the signature is shown)"},
        {kUnreachable, "the server cannot be reached, or did not complete its handshake in time"},
        {kCallFailed,
         "the call failed: the connection was lost, the deadline passed, or the server failed "
         "the request"},
        {kNothingMatched,
         "the query matched nothing: the server answered the default record, which is printed "
         "all the same"},
        {kRepliesDiffer,
         "replay: a reply differs from the recorded one (each such call is printed with both "
         "results)"},
    };
    return statuses;
}

std::string VersionText() {
    return std::string("specdbi ") + SPECDBI_TOOL_VERSION + " (interface " +
           sdb::kInterfaceVersion + ", protocol checksum " + sdb::kProtocolChecksum + ")";
}

// The long options a command takes ("--hex"), and whether each takes a value.
std::vector<std::pair<std::string, bool>> LongOptions(const CLI::App& command) {
    std::vector<std::pair<std::string, bool>> names;
    for (const CLI::Option* option : command.get_options()) {
        for (const std::string& name : option->get_lnames()) {
            names.emplace_back("--" + name, option->get_items_expected_max() > 0);
        }
    }
    return names;
}

// An option of `command` that it does not have, before a `--`: named with
// the nearest ones. Call takes its options after the operation too.
std::optional<Failure> UnknownOption(const CLI::App& command, const std::vector<std::string>& args,
                                     const std::string& where) {
    const auto known = LongOptions(command);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            break;
        }
        if (arg.rfind("--", 0) != 0) {
            continue;
        }
        const std::string name = arg.substr(0, arg.find('='));
        const auto found = std::find_if(known.begin(), known.end(),
                                        [&](const auto& option) { return option.first == name; });
        if (found == known.end()) {
            std::vector<std::string> names;
            for (const CLI::Option* option : command.get_options()) {
                if (option->get_group().empty()) {
                    continue;  // hidden: not offered
                }
                for (const std::string& longName : option->get_lnames()) {
                    names.push_back("--" + longName);
                }
            }
            std::string text = "unknown option " + OneLine(name) + where + Nearest(name, names);
            if (where == " of call") {
                text +=
                    " (an argument that starts with -- goes after a -- separator: specdbi "
                    "call OPERATION -- ARG...)";
            } else {
                text += " (specdbi --help shows the usage)";
            }
            return Failure{kUsageError, text};
        }
        if (found->second && name == arg) {
            ++i;  // its value
        }
    }
    return std::nullopt;
}

// The options of call given after OPERATION, taken out of its arguments; a
// `--` ends them, so that an argument that starts with -- goes after it.
std::optional<Failure> TakeTrailingOptions(const std::vector<std::string>& rest,
                                           CallOptions& options, bool& help) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& item = rest[i];
        if (item == "--") {
            options.arguments.insert(options.arguments.end(),
                                     rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest.end());
            break;
        }
        if (item.rfind("--", 0) != 0) {
            options.arguments.push_back(item);
            continue;
        }
        const auto equals = item.find('=');
        const std::string name = item.substr(0, equals);
        if (name == "--json" || name == "--help") {
            if (equals != std::string::npos) {
                return Failure{kUsageError, name + " takes no value"};
            }
            (name == "--json" ? options.json : help) = true;
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = item.substr(equals + 1);
        } else if (i + 1 < rest.size()) {
            value = rest[++i];
        } else {
            return Failure{kUsageError, name + " needs a value"};
        }
        if (name == "--server") {
            options.server = value;
        } else if (name == "--client") {
            options.client = value;
        } else if (name == "--trust-uid") {
            options.trustUids.push_back(value);
        } else {
            options.deadline = value;
        }
    }
    return std::nullopt;
}

sdb::Json CommandJson(const CLI::App& command) {
    sdb::Json options = sdb::Json::array();
    sdb::Json positionals = sdb::Json::array();
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_group().empty()) {
            continue;  // hidden
        }
        if (option->get_positional()) {
            positionals.push_back({{"name", option->get_name()},
                                   {"description", option->get_description()},
                                   {"required", option->get_required()}});
            continue;
        }
        sdb::Json names = sdb::Json::array();
        for (const std::string& name : option->get_snames()) {
            names.push_back("-" + name);
        }
        for (const std::string& name : option->get_lnames()) {
            names.push_back("--" + name);
        }
        options.push_back(
            {{"names", std::move(names)},
             {"value", option->get_items_expected_max() > 0 ? option->get_type_name() : ""},
             {"default", option->get_default_str()},
             {"description", option->get_description()}});
    }
    return {{"name", command.get_name()},
            {"description", command.get_description()},
            {"footer", command.get_footer()},
            {"options", std::move(options)},
            {"positionals", std::move(positionals)}};
}

// What the man page and the shell completion are made of: the command line,
// the exit statuses, every operation and type.
void PrintCatalogue(const CLI::App& app, std::ostream& out) {
    sdb::Json commands = sdb::Json::array();
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        commands.push_back(CommandJson(*command));
    }
    sdb::Json statuses = sdb::Json::array();
    for (const ExitStatusText& status : ExitStatuses()) {
        statuses.push_back({{"status", status.status}, {"meaning", status.meaning}});
    }
    sdb::Json operations = sdb::Json::array();
    for (const Operation& operation : Operations()) {
        operations.push_back(OperationJson(operation));
    }
    sdb::Json types = sdb::Json::array();
    for (const Type& type : Types()) {
        types.push_back(TypeJson(type));
    }
    const sdb::Json catalogue = {{"version", SPECDBI_TOOL_VERSION},
                                 {"interface_version", sdb::kInterfaceVersion},
                                 {"protocol_checksum", sdb::kProtocolChecksum},
                                 {"default_deadline_ms", kDefaultDeadlineMs},
                                 {"max_deadline_ms", kMaxDeadlineMs},
                                 {"program", CommandJson(app)},
                                 {"commands", std::move(commands)},
                                 {"exit_statuses", std::move(statuses)},
                                 {"operations", std::move(operations)},
                                 {"types", std::move(types)}};
    out << catalogue.dump(2) << "\n";
}

}  // namespace

int Run(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err) {
    SetTrustedServerUids({});
    CLI::App app(
        "Looks at the specdbi interface, encodes and decodes its values, and calls a "
        "running spec-database server.",
        "specdbi");
    app.require_subcommand(1);
    app.set_version_flag("--version", VersionText(),
                         "Print the tool's version, the interface version and the protocol "
                         "checksum");
    bool catalogue = false;
    // For the build, which makes the man page and the shell completion of it.
    app.add_flag("--catalogue-json", catalogue)->group("");
    std::string exitText = "Exit status:";
    for (const ExitStatusText& status : ExitStatuses()) {
        exitText += "\n  " + std::to_string(status.status) + "  " + status.meaning;
    }
    app.footer(exitText);

    auto* ops = app.add_subcommand(
        "ops", "Every operation of both interfaces with its parameters and result");
    bool opsJson = false;
    ops->add_flag("--json", opsJson, "Print them as a JSON array");

    auto* types = app.add_subcommand(
        "types", "The enumerations, records, lists and value sets; with NAME, that one in full");
    std::optional<std::string> typeName;
    bool typesJson = false;
    types->add_option("NAME", typeName, "A type of the interface");
    types->add_flag("--json", typesJson,
                    "Print them as a JSON array (with NAME, that type as a JSON object)");

    auto* encode = app.add_subcommand(
        "encode", "Reads one value's JSON form on standard input and writes its wire bytes");
    std::string encodeType;
    bool encodeHex = false;
    encode->add_option("TYPE", encodeType, "The value's type")->required();
    encode->add_flag("--hex", encodeHex, "Write two hexadecimal digits a byte instead of bytes");

    auto* decode = app.add_subcommand(
        "decode", "Reads one value's wire bytes on standard input and prints the value");
    std::string decodeType;
    bool decodeHex = false;
    bool decodeJson = false;
    decode->add_option("TYPE", decodeType, "The value's type")->required();
    decode->add_flag("--hex", decodeHex,
                     "Read two hexadecimal digits a byte (either case, whitespace ignored)");
    decode->add_flag("--json", decodeJson, "Print the JSON form instead of the text form");

    auto* call = app.add_subcommand(
        "call", "Calls a session query of a running server and prints the result");
    CallOptions callOptions;
    call->add_option("--server", callOptions.server, "The server's name")
        ->type_name("NAME")
        ->capture_default_str();
    call->add_option("--client", callOptions.client,
                     "Take the session with registerClient(NAME) instead of getServer()")
        ->type_name("NAME");
    call->add_flag("--json", callOptions.json,
                   "Print the JSON form (a list as an array) instead of the text form, one line "
                   "per element");
    call->add_option("--deadline", callOptions.deadline,
                     "Fail when connecting (with the handshake), taking the session or the call "
                     "takes longer than this many milliseconds, from 1 to " +
                         std::to_string(kMaxDeadlineMs))
        ->type_name("MS")
        ->capture_default_str();
    call->add_option("--trust-uid", callOptions.trustUids,
                     "Trust a server of this uid or user besides this user's own and root's "
                     "(repeatable)")
        ->type_name("UID|USER")
        ->allow_extra_args(false);
    call->add_option("OPERATION", callOptions.operation,
                     "A session query (see specdbi ops), followed by its arguments")
        ->required();
    call->footer(
        "ARG...: the operation's arguments, after OPERATION: texts as given, enumerations by "
        "name or number, value sets as names separated by commas or as JSON, records as JSON. "
        "Options may follow the operation too; an argument that starts with -- goes after a "
        "-- separator (specdbi call getErrorDescription -- --text).\n");

    // list, ping, monitor, stats, capture and replay.
    WatchCommands watchCommands(app);
    WebCommand webCommand(app);

    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    // What follows call's operation is its arguments and options, sorted out
    // below: arguments may look like options ("-1") or like lists ("[1,2]").
    int parsed = argc;
    std::vector<std::string> trailing;
    if (!args.empty() && args.front() == "call") {
        const auto known = LongOptions(*call);
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg.rfind("-", 0) == 0 && arg != "-" && arg != "--") {
                const auto found = std::find_if(known.begin(), known.end(),
                                                [&](const auto& o) { return o.first == arg; });
                i += found != known.end() && found->second ? 1 : 0;
                continue;
            }
            const std::size_t operation = arg == "--" ? i + 1 : i;
            if (operation < args.size()) {
                parsed = static_cast<int>(operation) + 2;
                trailing.assign(args.begin() + static_cast<std::ptrdiff_t>(operation) + 1,
                                args.end());
            }
            break;
        }
    }
    if (!args.empty() && args.front().rfind("--", 0) == 0) {
        if (auto failure = UnknownOption(app, {args.front()}, "")) {
            err << "specdbi: " << failure->message << "\n";
            return failure->status;
        }
    } else if (!args.empty() && args.front()[0] != '-') {
        // CLI11 takes an unknown command for a stray argument; say what it is.
        std::vector<std::string> commands;
        for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
            commands.push_back(command->get_name());
        }
        const std::string& command = args.front();
        if (std::find(commands.begin(), commands.end(), command) == commands.end()) {
            err << "specdbi: unknown command " << OneLine(command) << Nearest(command, commands)
                << " (specdbi --help shows the usage)\n";
            return kUsageError;
        }
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (auto failure = UnknownOption(*app.get_subcommand(command), rest, " of " + command)) {
            err << "specdbi: " << failure->message << "\n";
            return failure->status;
        }
    }
    try {
        app.parse(parsed, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return kSuccess;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return kSuccess;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return kSuccess;
    } catch (const CLI::ParseError& e) {
        if (catalogue) {
            PrintCatalogue(app, out);
            return kSuccess;
        }
        err << "specdbi: " << OneLine(e.what()) << " (specdbi --help shows the usage)\n";
        return kUsageError;
    }

    if (app.got_subcommand("call")) {
        bool help = false;
        if (auto failure = TakeTrailingOptions(trailing, callOptions, help)) {
            err << "specdbi: " << failure->message << " (specdbi call --help shows the usage)\n";
            return failure->status;
        }
        if (help) {
            out << call->help();
            return kSuccess;
        }
    }

    std::optional<Failure> failure;
    try {
        QuietTraces quiet;
        if (app.got_subcommand("ops")) {
            ListOperations(opsJson, out);
        } else if (app.got_subcommand("types")) {
            failure = ListTypes(typeName, typesJson, out);
        } else if (app.got_subcommand("encode")) {
            failure = Encode(encodeType, encodeHex, in, out);
        } else if (app.got_subcommand("decode")) {
            failure = Decode(decodeType, decodeHex, decodeJson, in, out);
        } else if (webCommand.Chosen()) {
            return webCommand.Run(out, err);
        } else if (watchCommands.Chosen()) {
            const int status = watchCommands.Run(out, err);
            out.flush();
            return status;
        } else {
            failure = MakeCall(callOptions, out);
        }
    } catch (const std::exception& e) {
        failure = Failure{kCallFailed, OneLine(e.what())};
    }
    out.flush();
    if (failure) {
        err << "specdbi: " << failure->message << "\n";
        return failure->status;
    }
    return kSuccess;
}

}  // namespace specdbi_cli
