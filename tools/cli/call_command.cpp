// specdbi call [--server NAME] [--client NAME] [--deadline MS] [--format F]
//              [--fields A,B] [--json] OPERATION ARG...
#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calling.h"
#include "command_docs.h"
#include "commands.h"
#include "render.h"
#include "tool.h"

namespace specdbi_cli {

namespace {

struct CallOptions {
    ConnectOptions connect;
    std::optional<std::string> client;
    std::string deadline = std::to_string(kDefaultDeadlineMs);
    ViewOptions view;
    std::string operation;
    std::vector<std::string> arguments;
};

// The options of call given after OPERATION, taken out of its arguments; a
// `--` ends them, so that an argument that starts with -- goes after it.
// Run has checked that each is one of call's.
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
            (name == "--json" ? options.view.json : help) = true;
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
        if (name == "--format") {
            options.view.format = value;
        } else if (name == "--fields") {
            options.view.fields = value;
        } else if (name == "--server") {
            options.connect.server = value;
        } else if (name == "--client") {
            options.client = value;
        } else if (name == "--trust-uid") {
            options.connect.trustUids.push_back(value);
        } else if (!TakeTransportOption(name, value, options.connect.transport)) {
            options.deadline = value;
        }
    }
    return std::nullopt;
}

std::optional<Failure> RunCall(const CallOptions& options, std::ostream& out) {
    View view;
    if (auto failure = MakeView(options.view, out, view)) {
        return failure;
    }
    const Operation* operation = nullptr;
    if (auto failure = FindCallable(options.operation, operation)) {
        return failure;
    }
    // A session query's result is a value of the catalogue's.
    const Type* result = FindType(operation->result);
    if (result == nullptr) {
        return Failure{kUsageError, std::string(operation->name) + " answers " + operation->result +
                                        ", which is no value of the catalogue"};
    }
    if (auto failure = CheckFields(view, *result)) {
        return failure;
    }
    Call call;
    if (auto failure = PrepareCall(*operation, options.arguments, call)) {
        return failure;
    }
    std::chrono::milliseconds deadline{0};
    if (auto failure = ParseDeadline(options.deadline, deadline)) {
        return failure;
    }
    if (auto failure = ApplyConnectOptions(options.connect)) {
        return failure;
    }
    std::shared_ptr<sdb::ISpecdbi> root;
    if (auto failure = ConnectToServer(options.connect, deadline, root)) {
        return failure;
    }
    // The session first, then the query on it; a failure names the one that failed.
    std::shared_ptr<sdb::IServerSession> session;
    if (auto failure = TakeSession(*root, options.client, session)) {
        return failure;
    }
    Answer answer;
    if (auto failure = MakeCall(*operation, call, *session, answer)) {
        return failure;
    }
    PrintValue(answer.output, *result, view, out);
    return NothingMatched(*operation, answer.output);
}

}  // namespace

void AddCallCommand(CLI::App& app, CommandContext& context) {
    auto* call = app.add_subcommand(
        "call", "Calls a session query of a running server and prints the result");
    auto o = std::make_shared<CallOptions>();
    AddServerOption(*call, o->connect);
    call->add_option("--client", o->client,
                     "Take the session with registerClient(NAME) instead of getServer()")
        ->type_name("NAME");
    call->add_flag("--json", o->view.json,
                   "Print the JSON form (a list as an array) instead of the text form, one line "
                   "per element (as --format json)");
    call->add_option("--deadline", o->deadline,
                     "Fail when connecting (with the handshake), taking the session or the call "
                     "takes longer than this many milliseconds, from 1 to " +
                         std::to_string(kMaxDeadlineMs))
        ->type_name("MS")
        ->capture_default_str();
    AddTrustOption(*call, o->connect);
    AddViewOptions(*call, o->view);
    call->add_option("OPERATION", o->operation,
                     "A session query (see specdbi ops), followed by its arguments")
        ->required();
    call->footer(
        "ARG...: the operation's arguments, after OPERATION: texts as given, enumerations by "
        "name or number, value sets as names separated by commas or as JSON, records as JSON. "
        "Options may follow the operation too; an argument that starts with -- goes after a "
        "-- separator (specdbi call getErrorDescription -- --text).\n");
    Document(*call, {"[<options>] <OPERATION> [<ARG>...] [<options>] [`--` <ARG>...]",
                     {"specdbi call getTests SCOPE_RD --json",
                      "specdbi call getTreePart \"\" SPECDBTYPE_RESOURCE,SPECDBTYPE_PARAMETER "
                      "SCOPE_RD",
                      "specdbi call --client service-tool isTestImplemented 10.3.20 1.2.20",
                      "specdbi call getErrorDescription -- --text"},
                     {{kSuccess, ""},
                      {kUsageError, ""},
                      {kUnreachable, ""},
                      {kCallFailed, ""},
                      {kNothingMatched, ""}}});
    context.Add(call, [o, call, &context](CommandIo& io) {
        bool help = false;
        if (auto failure = TakeTrailingOptions(context.trailing, *o, help)) {
            io.err << "specdbi: " << failure->message << " (specdbi call --help shows the usage)\n";
            return static_cast<int>(failure->status);
        }
        if (help) {
            io.out << call->help();
            return static_cast<int>(kSuccess);
        }
        return Report(RunCall(*o, io.out), io.err);
    });
}

}  // namespace specdbi_cli
