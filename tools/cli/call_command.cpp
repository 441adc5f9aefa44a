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
#include "session_options.h"
#include "tool.h"

namespace specdbi_cli {

namespace {

// Registers a subcommand that makes one session query on a running server and prints the answer.
// AddCallCommand binds the options to a shared CallOptions and gives the context a handler. When
// the handler runs, it sorts the words left after the operation into the same CallOptions, then
// prints the help or passes everything to RunCall. RunCall judges what it can without a server
// first (view, operation, fields, arguments) and opens a session only once all of that holds. Each
// step that yields a Failure ends the run, and Report turns the outcome into the handler's status.
struct CallOptions {
    SessionOptions session;
    ViewOptions view;
    std::string operation;
    std::vector<std::string> arguments;
};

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
    // Must come before the fields are checked, since result is dereferenced from there on.
    if (result == nullptr) {
        return Failure{kUsageError, std::string(operation->name) + " answers " + operation->result +
                                        ", which is no value of the catalogue"};
    }
    if (auto failure = CheckFields(view, *result)) {
        return failure;
    }
    Call call;
    // Parses every argument into a callable that still lacks its session, so a bad argument is
    // reported without connecting.
    if (auto failure = PrepareCall(*operation, options.arguments, call)) {
        return failure;
    }
    // The session first, then the query on it; a failure names the one that failed.
    OpenSession open;
    if (auto failure = Open(options.session, open)) {
        return failure;
    }
    Answer answer;
    // Dereferences the session, so it may run only after Open has returned no failure.
    if (auto failure = MakeCall(*operation, call, *open.session, answer)) {
        return failure;
    }
    PrintValue(answer.output, *result, view, out);
    // The value is already printed at this point, the default record included; a failure here adds
    // the message and the status to that output.
    return NothingMatched(*operation, answer.output);
}

}  // namespace

void AddCallCommand(CLI::App& app, CommandContext& context) {
    auto* call = app.add_subcommand(
        "call", "Calls a session query of a running server and prints the result");
    // Shared because the options bound below keep references to its fields and the handler runs
    // after this function has returned; the handler's copy of the pointer keeps them alive.
    auto o = std::make_shared<CallOptions>();
    AddServerOption(*call, o->session.connect);
    call->add_option("--client", o->session.client,
                     "Take the session with registerClient(NAME) instead of getServer()")
        ->type_name("NAME");
    call->add_flag("--json", o->view.json,
                   "Print the JSON form (a list as one array) instead of the text form (as "
                   "--format json)");
    call->add_option("--deadline", o->session.deadline,
                     "Fail when connecting (with the handshake), taking the session or the call "
                     "takes longer than this many milliseconds, from 1 to " +
                         std::to_string(kMaxDeadlineMs))
        ->type_name("MS")
        ->capture_default_str();
    AddTrustOption(*call, o->session.connect);
    AddViewOptions(*call, o->view);
    // Only the operation is bound as a positional. The words after it reach the handler through
    // context.trailing.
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
        const TrailingWords words{o->arguments, o->view.json, help,
                                  [&o](const std::string& name, const std::string& value) {
                                      // Writes to the same CallOptions that the parser filled, so
                                      // a --format after the operation replaces one given before
                                      // it.
                                      if (name == "--format") {
                                          o->view.format = value;
                                      } else if (name == "--fields") {
                                          o->view.fields = value;
                                      } else {
                                          // Tells the caller that the name is neither of the two
                                          // options handled here.
                                          return false;
                                      }
                                      return true;
                                  }};
        if (auto failure = TakeTrailingOptions(context.trailing, o->session, words, "call")) {
            return Report(*failure, io.err);
        }
        // Set through words, so it has a meaning only after TakeTrailingOptions. Help is printed
        // without RunCall looking at the operation or its arguments.
        if (help) {
            io.out << call->help();
            return static_cast<int>(kSuccess);
        }
        return Report(RunCall(*o, io.out), io.err);
    });
}

}  // namespace specdbi_cli
