// The subcommands of the specdbi tool. Each reports a failure as one line on
// standard error and returns its exit status; nothing escapes as an exception.
#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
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
// any case; a name that contains it, or that it contains, counts as close.
std::string Nearest(const std::string& name, const std::vector<std::string>& known) {
    const std::string wanted = Lower(name);
    std::vector<std::pair<std::size_t, std::string>> close;
    for (const std::string& candidate : known) {
        const std::string lower = Lower(candidate);
        std::size_t distance = EditDistance(wanted, lower);
        if (!wanted.empty() &&
            (lower.find(wanted) != std::string::npos || wanted.find(lower) != std::string::npos)) {
            distance = std::min<std::size_t>(distance, 1);
        }
        if (distance <= std::max<std::size_t>(2, wanted.size() / 3)) {
            close.emplace_back(distance, candidate);
        }
    }
    std::sort(close.begin(), close.end());
    if (close.empty()) {
        return "";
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

void ListOperations(std::ostream& out) {
    for (const Operation& operation : Operations()) {
        out << operation.interfaceName << "." << Signature(operation) << "\n";
    }
}

std::string FieldText(const Field& field) {
    return std::string(field.name) + ": " + (field.optional ? "optional " : "") + field.type;
}

// One line per type; with a name, that type in the description's own terms.
std::optional<Failure> ListTypes(const std::optional<std::string>& name, std::ostream& out) {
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
    sdb::Json json;
    try {
        json = sdb::Json::parse(text);
    } catch (const sdb::Json::parse_error& e) {
        return Failure{kBadInput, "standard input is not JSON: " + OneLine(e.what())};
    }
    Bytes bytes;
    try {
        bytes = type->encode(json);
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

struct CallOptions {
    std::string server = "SPECDBI";
    std::optional<std::string> client;
    bool json = false;
    std::int64_t deadlineMs = 0;
    std::string operation;
    std::vector<std::string> arguments;
};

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
        call = operation->prepare(Arguments(options.arguments));
    } catch (const ArgumentError& e) {
        const Parameter& parameter = operation->parameters[e.index()];
        return Failure{kUsageError, std::string("argument ") + parameter.name + " is not a " +
                                        parameter.type + ": " + OneLine(e.what()) + usage};
    }

    const auto& connector = sdb::ISpecdbiConnector::Instance();
    if (options.deadlineMs > 0) {
        auto transport = connector->GetTransportOptions();
        transport.callDeadline = std::chrono::milliseconds(options.deadlineMs);
        connector->SetTransportOptions(transport);
    }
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
        Print(call(*session), options.json, out);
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

}  // namespace

int Run(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err) {
    CLI::App app(
        "Looks at the specdbi interface, encodes and decodes its values, and calls a "
        "running spec-database server.\n"
        "Exit status: 0 success, 1 bad input on standard input, 2 usage error, "
        "3 server not reachable, 4 call failed.",
        "specdbi");
    app.require_subcommand(1);

    app.add_subcommand("ops", "Every operation of both interfaces with its parameters and result");

    auto* types = app.add_subcommand(
        "types", "The enumerations, records, lists and value sets; with NAME, that one in full");
    std::optional<std::string> typeName;
    types->add_option("NAME", typeName, "A type of the interface");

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
    call->add_option("--server", callOptions.server, "The server's name")->capture_default_str();
    call->add_option("--client", callOptions.client,
                     "Take the session with registerClient(NAME) instead of getServer()");
    call->add_flag("--json", callOptions.json,
                   "Print the JSON form (a list as an array) instead of the text form, one line "
                   "per element");
    call->add_option("--deadline", callOptions.deadlineMs,
                     "Fail the call when its reply has not come within this many milliseconds");
    call->add_option("OPERATION", callOptions.operation,
                     "A session query (see specdbi ops), followed by its arguments")
        ->required();
    // Everything after the operation is its arguments, untouched: they may look
    // like options ("-1") or like lists ("[1,2]").
    call->prefix_command();
    call->footer(
        "ARG...: the operation's arguments, after OPERATION: texts as given, enumerations by "
        "name or number, value sets and records as JSON.\n");

    // CLI11 takes an unknown command for a stray argument; say what it is.
    if (argc > 1 && argv[1][0] != '-') {
        const std::string command = argv[1];
        const std::vector<std::string> commands{"ops", "types", "encode", "decode", "call"};
        if (std::find(commands.begin(), commands.end(), command) == commands.end()) {
            err << "specdbi: unknown command " << OneLine(command) << Nearest(command, commands)
                << " (specdbi --help shows the usage)\n";
            return kUsageError;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return kSuccess;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return kSuccess;
    } catch (const CLI::ParseError& e) {
        err << "specdbi: " << OneLine(e.what()) << " (specdbi --help shows the usage)\n";
        return kUsageError;
    }

    callOptions.arguments = call->remaining();
    if (!callOptions.arguments.empty() && callOptions.arguments.front() == "--") {
        callOptions.arguments.erase(callOptions.arguments.begin());
    }

    std::optional<Failure> failure;
    try {
        QuietTraces quiet;
        if (app.got_subcommand("ops")) {
            ListOperations(out);
        } else if (app.got_subcommand("types")) {
            failure = ListTypes(typeName, out);
        } else if (app.got_subcommand("encode")) {
            failure = Encode(encodeType, encodeHex, in, out);
        } else if (app.got_subcommand("decode")) {
            failure = Decode(decodeType, decodeHex, decodeJson, in, out);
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
