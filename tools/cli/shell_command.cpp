// specdbi shell [--server NAME] [--client NAME] [--deadline MS] [--json]
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#ifdef SPECDBI_HAVE_EDITLINE
#include <editline/readline.h>
#endif

#include "calling.h"
#include "command_docs.h"
#include "commands.h"
#include "render.h"
#include "session_options.h"
#include "shell_protocol.h"
#include "tool.h"

namespace specdbi_cli {

namespace {

// Sessions one shell holds at once besides its first; a registerClient past
// them is refused until one is released, so that a script's loop does not
// make the server keep sessions without bound.
constexpr std::size_t kMaxShellSessions = 32;

struct ShellOptions {
    SessionOptions session;
    // False does not mean typed: RunShell still serves JSON when its input is not a terminal.
    bool json = false;
};

// What one request came to: the result (with the status 0), or a failure
// with the result call would print before it (a default record).
struct Outcome {
    // May be set together with failure, when a call was answered but counts as having matched
    // nothing; readers must look at failure first and still pass the result on.
    std::optional<sdb::Json> result;
    std::optional<Failure> failure;
    // Stays null for registerClient, getServer and release, whose results are plain JSON made
    // here; Converse tells the two kinds of result apart by it.
    const Type* type = nullptr;  // of the result
    Output output;
};

// Holds the root object and the sessions taken from it, keyed by number. Both front ends,
// ServeJson and Converse, go through Handle and differ only in how they read requests and show the
// Outcome. Number 0 is put in by the constructor and is never erased, so it can serve as the
// fallback session.
class Shell {
  public:
    // Takes over the root and the first session from `open`, whose members are moved from
    // afterwards.
    explicit Shell(OpenSession open) : root_(std::move(open.root)) {
        sessions_[0] = std::move(open.session);
    }

    // The request's op with its arguments, on session `id` (0: the first).
    Outcome Handle(const std::string& op, const std::vector<std::string>& args, std::int64_t id) {
        // Each early return below leaves result empty and failure set, so a refused request
        // changes no session.
        Outcome outcome;
        // These two are handled before the operation table is consulted, because they add to
        // sessions_ instead of calling something on a session. The request's own session id plays
        // no part in them.
        if (op == "registerClient" || op == "getServer") {
            const std::size_t wanted = op == "getServer" ? 0 : 1;
            if (args.size() != wanted) {
                outcome.failure =
                    Failure{kUsageError,
                            op + " takes " + std::to_string(wanted) +
                                (wanted == 1 ? " argument (the client's name)" : " arguments") +
                                ", not " + std::to_string(args.size())};
                return outcome;
            }
            // The map counts the first session too, so the test is "greater than": with 32 taken
            // sessions the size is 33 and the next one is refused, while at size 32 there is room
            // for one more.
            if (sessions_.size() > kMaxShellSessions) {
                outcome.failure = Failure{
                    kUsageError, "the shell holds " + std::to_string(kMaxShellSessions) +
                                     " sessions besides its first already; release one first "
                                     "({\"op\":\"release\",\"session\":N}, or release N)"};
                return outcome;
            }
            std::shared_ptr<sdb::IServerSession> session;
            // Empty for getServer, which is how TakeSession is asked for the default session; the
            // answer then carries no "client" member either.
            const std::optional<std::string> client =
                wanted == 1 ? std::optional<std::string>(args[0]) : std::nullopt;
            if (auto failure = TakeSession(*root_, client, session)) {
                outcome.failure = failure;
                return outcome;
            }
            // The number is drawn only once the session is in hand, so a failed attempt uses none
            // up. Numbers are not reused after a release: take 1 and 2, release 1, and the next is
            // 3. A program that still holds the old number gets "no session" and not somebody
            // else's session.
            const std::int64_t newId = next_++;
            sessions_[newId] = std::move(session);
            sdb::Json result = {{"session", newId}};
            if (client) {
                result["client"] = *client;
            }
            outcome.result = std::move(result);
            return outcome;
        }
        if (op == "release") {
            if (!args.empty()) {
                outcome.failure = Failure{kUsageError,
                                          "release takes no arguments; it releases "
                                          "the request's session"};
            } else if (id == 0 || sessions_.erase(id) == 0) {
                outcome.failure =
                    Failure{kUsageError, id == 0 ? "the first session stays" : NoSession(id)};
            } else {
                outcome.result = sdb::Json{{"released", id}};
            }
            return outcome;
        }
        const Operation* operation = nullptr;
        Call call;
        // The checks run from the operation's name to its arguments to the session, and the first
        // failure wins: a misspelt operation on an unknown session is reported as the operation.
        // Nothing is called until all three have passed.
        if (auto failure = FindCallable(op, operation)) {
            outcome.failure = failure;
            return outcome;
        }
        if (auto failure = PrepareCall(*operation, args, call)) {
            outcome.failure = failure;
            return outcome;
        }
        const auto session = sessions_.find(id);
        if (session == sessions_.end()) {
            outcome.failure = Failure{kUsageError, NoSession(id)};
            return outcome;
        }
        Answer answer;
        // A failure here ends the request without a result, unlike the NothingMatched case below,
        // which keeps the answer.
        if (auto failure = MakeCall(*operation, call, *session->second, answer)) {
            outcome.failure = failure;
            return outcome;
        }
        outcome.type = FindType(operation->result);
        // The JSON is copied and not moved, because NothingMatched and later PrintValue still read
        // the whole output. For the same reason the move into outcome.output has to come last.
        outcome.result = answer.output.json;
        outcome.failure = NothingMatched(*operation, answer.output);
        outcome.output = std::move(answer.output);
        return outcome;
    }

    // The ids of the sessions held, with the client name each was taken for.
    const std::map<std::int64_t, std::shared_ptr<sdb::IServerSession>>& Sessions() const {
        return sessions_;
    }
    bool Has(std::int64_t id) const { return sessions_.count(id) > 0; }

  private:
    std::string NoSession(std::int64_t id) const {
        return "no session " + std::to_string(id) +
               " (registerClient answers a session's number; 0 is the first)";
    }

    // Declared before sessions_, so that on destruction the sessions are let go first and the root
    // after them.
    std::shared_ptr<sdb::ISpecdbi> root_;
    std::map<std::int64_t, std::shared_ptr<sdb::IServerSession>> sessions_;
    // Starts at 1 because the constructor gives 0 to the first session.
    std::int64_t next_ = 1;
};

// ---- For programs: a JSON request a line, a JSON answer a line ---------------------------------

int ServeJson(Shell& shell, std::istream& in, std::ostream& out) {
    std::string line;
    while (true) {
        const LineRead read = ReadBoundedLine(in, line);
        if (read == LineRead::kEnd) {
            break;
        }
        sdb::Json answer;
        if (read == LineRead::kTooLong) {
            // The line was dropped, so its id is unknown; the null passed here makes ShellError
            // leave "id" out. The same goes for a line that does not parse, even when it held an
            // id.
            answer = ShellError(nullptr, kBadInput,
                                "the line is longer than " + std::to_string(kMaxShellLine) +
                                    " bytes; it was skipped");
        } else if (line.find_first_not_of(" \t") == std::string::npos) {
            // No answer is written for such a line, so a program that pairs answers with lines by
            // counting must not count blank ones.
            continue;  // an empty line asks nothing
        } else {
            auto parsed = ParseShellRequest(line);
            if (auto* why = std::get_if<std::string>(&parsed)) {
                answer = ShellError(nullptr, kBadInput, *why);
            } else {
                const ShellRequest& request = std::get<ShellRequest>(parsed);
                Outcome outcome =
                    shell.Handle(request.op, request.args, request.session.value_or(0));
                answer = outcome.failure
                             ? ShellError(request.id, outcome.failure->status,
                                          outcome.failure->message, std::move(outcome.result))
                             : ShellAnswer(request.id, std::move(*outcome.result));
            }
        }
        out << AnswerLine(answer) << "\n";
        // Through a pipe the output is usually buffered in blocks, and a program that waits for
        // this answer before it sends its next request would wait forever without the flush.
        out.flush();
    }
    // Success even when requests failed, since each of them carried its own status in its answer.
    return kSuccess;
}

// ---- For people: call's words, the pretty forms, completion and history ------------------------

constexpr const char* kHelp =
    "OPERATION ARG...     call a session query, as specdbi call takes it (specdbi ops lists "
    "them)\n"
    "registerClient NAME  take a session for NAME; it becomes the current one\n"
    "getServer            take the server's default session; it becomes the current one\n"
    "session [N]          list the sessions, or make session N the current one\n"
    "release N            release session N\n"
    "help                 this text\n"
    "quit, exit           end (as does end of input, Ctrl-D)\n";

// The shell's own words come first, then the operations from the table. Those without a prepare
// function are left out of the completion.
std::vector<std::string> FirstWords() {
    std::vector<std::string> words = {"registerClient", "getServer", "session", "release",
                                      "help",           "quit",      "exit"};
    for (const Operation& operation : Operations()) {
        if (operation.prepare != nullptr) {
            words.emplace_back(operation.name);
        }
    }
    return words;
}

// What may stand as word `index` (0: the operation) after `words`.
std::vector<std::string> Candidates(const std::vector<std::string>& words, std::size_t index) {
    if (index == 0) {
        return FirstWords();
    }
    const Operation* operation = words.empty() ? nullptr : FindOperation(words.front());
    // Equality is allowed, as the index counts the operation: with 2 parameters the indexes 1 and
    // 2 are valid and 3 is past the end.
    if (operation == nullptr || index > operation->parameters.size()) {
        return {};
    }
    const Type* type = FindType(operation->parameters[index - 1].type);
    // A value set is completed by the enumerators of its element type, so the lookup goes one
    // level down before the enum test.
    if (type != nullptr && std::string(type->kind) == "valueset") {
        type = FindType(type->element);
    }
    if (type == nullptr || std::string(type->kind) != "enum") {
        return {};
    }
    return {type->enumerators.begin(), type->enumerators.end()};
}

#ifdef SPECDBI_HAVE_EDITLINE
// Hands the list from Complete to NextCandidate, because readline's generator callback takes no
// argument for user data. Complete must refill it before each rl_completion_matches.
std::vector<std::string> completionCandidates;

// Readline calls this repeatedly for one completion, with state 0 the first time, and stops at a
// null. The position survives between calls in `next`: for "re" the first call returns
// registerClient, and the second resumes after it and finds release.
char* NextCandidate(const char* text, int state) {
    static std::size_t next = 0;
    if (state == 0) {
        next = 0;
    }
    const std::size_t length = std::strlen(text);
    while (next < completionCandidates.size()) {
        const std::string& candidate = completionCandidates[next++];
        if (candidate.compare(0, length, text) == 0) {
            // Readline frees each match with free, so it has to be a malloc'ed copy and not a
            // pointer into the list.
            return ::strdup(candidate.c_str());
        }
    }
    return nullptr;
}

// Splits only the text before the word under the cursor, so the number of finished words is the
// index of the word being completed. For "getTests SC" start is 9, the text before is "getTests ",
// and one finished word gives index 1.
char** Complete(const char* text, int start, int /*end*/) {
    ::rl_attempted_completion_over = 1;  // no file names
    const std::string before(::rl_line_buffer, static_cast<std::size_t>(std::max(start, 0)));
    const auto words = SplitWords(before);
    if (std::holds_alternative<std::string>(words)) {
        // An unclosed quote before the word leaves its index unknown, so nothing is offered.
        return nullptr;
    }
    const auto& done = std::get<std::vector<std::string>>(words);
    completionCandidates = Candidates(done, done.size());
    return ::rl_completion_matches(text, NextCandidate);
}
#endif

// The next line typed, or none at the end of input.
std::optional<std::string> ReadTyped(const std::string& prompt, std::istream& in,
                                     std::ostream& out) {
#ifdef SPECDBI_HAVE_EDITLINE
    (void)in;
    (void)out;
    // Readline prints the prompt itself and returns a malloc'ed line, which is copied and freed
    // right after. A null means end of input, while an empty line comes back as an empty string.
    char* typed = ::readline(prompt.c_str());
    if (typed == nullptr) {
        return std::nullopt;
    }
    std::string line(typed);
    std::free(typed);
    if (line.find_first_not_of(" \t") != std::string::npos) {
        ::add_history(line.c_str());
    }
    return line;
#else
    out << prompt << std::flush;
    std::string line;
    if (ReadBoundedLine(in, line) == LineRead::kEnd) {
        return std::nullopt;
    }
    return line;
#endif
}

// The prompt loop. It deals with quit, help, session and release itself and sends the other words
// to Handle as an operation on the current session. Failures are printed and the loop goes on, so
// the exit status is success however the calls went.
int Converse(Shell& shell, std::istream& in, std::ostream& out, std::ostream& err) {
#ifdef SPECDBI_HAVE_EDITLINE
    ::rl_readline_name = "specdbi";
    ::rl_attempted_completion_function = Complete;
#endif
    View view;
    view.format = Format::kPretty;
    view.width = TerminalWidth();
    // Always the number of a held session: it changes only to one that Has confirmed, to one
    // Handle has just taken, or back to 0.
    std::int64_t current = 0;
    out << "specdbi shell on the server's session 0; help lists what it takes, quit ends it\n";
    while (true) {
        const std::string prompt =
            current == 0 ? "specdbi> " : "specdbi[" + std::to_string(current) + "]> ";
        const auto typed = ReadTyped(prompt, in, out);
        if (!typed) {
            out << "\n";
            break;
        }
        if (typed->size() > kMaxShellLine) {
            err << "specdbi: the line is longer than " << kMaxShellLine << " bytes\n";
            continue;
        }
        const auto split = SplitWords(*typed);
        if (const auto* why = std::get_if<std::string>(&split)) {
            err << "specdbi: " << *why << "\n";
            continue;
        }
        std::vector<std::string> words = std::get<std::vector<std::string>>(split);
        if (words.empty()) {
            continue;
        }
        const std::string op = words.front();
        // What remains are the arguments alone, as Handle expects them.
        words.erase(words.begin());
        if (op == "quit" || op == "exit") {
            break;
        }
        if (op == "help") {
            out << kHelp;
            continue;
        }
        if (op == "session" || op == "release") {
            // Stands for "no usable number"; the checks below refuse negative ids, so a typed -3
            // ends the same way.
            std::int64_t id = -1;
            if (words.size() == 1) {
                const std::string& text = words.front();
                const char* const end = text.data() + text.size();
                const auto [stop, error] = std::from_chars(text.data(), end, id);
                // from_chars stops at the first character that does not fit and still succeeds, so
                // "12x" would read as 12 without the comparison with the end. A number too large
                // for 64 bits is caught by the error code.
                if (error != std::errc() || stop != end) {
                    id = -1;
                }
            }
            if (op == "session" && words.empty()) {
                for (const auto& [held, session] : shell.Sessions()) {
                    out << (held == current ? "* " : "  ") << "session " << held << "\n";
                }
            } else if (id < 0 || words.size() != 1) {
                // Reached by "release" without a number and by more than one word. Unlike the JSON
                // form, release here names its session and does not fall back to the current one.
                err << "specdbi: " << op << " takes a session's number\n";
            } else if (op == "session") {
                if (shell.Has(id)) {
                    current = id;
                } else {
                    err << "specdbi: no session " << id << "\n";
                }
            } else {
                // Handle takes the session to release as its id and refuses arguments, hence the
                // empty list. It also refuses 0, which is why there is no check for it here.
                const Outcome released = shell.Handle("release", {}, id);
                if (released.failure) {
                    err << "specdbi: " << released.failure->message << "\n";
                } else if (id == current) {
                    // The prompt must not keep naming a released session, or the next calls would
                    // fail; 0 is always there to fall back on.
                    current = 0;
                }
            }
            continue;
        }
        Outcome outcome = shell.Handle(op, words, current);
        // A query's result has a type and is printed by it. One without a type came from
        // registerClient or getServer, since release was dealt with above, and its "session"
        // number becomes the current one.
        if (outcome.result && outcome.type != nullptr) {
            PrintValue(outcome.output, *outcome.type, view, out);
        } else if (outcome.result && outcome.result->contains("session")) {
            current = (*outcome.result)["session"].get<std::int64_t>();
            out << "session " << current << " is the current one\n";
        }
        // Not an else: a query that matched nothing has both its value printed and its failure
        // reported.
        if (outcome.failure) {
            err << "specdbi: " << outcome.failure->message << "\n";
        }
        out.flush();
        err.flush();
    }
    return kSuccess;
}

// The first session is opened before any request is read, so a server that cannot be reached ends
// the command with that failure's status and not with an answer line.
int RunShell(const ShellOptions& options, CommandIo& io) {
    OpenSession open;
    if (auto failure = Open(options.session, open)) {
        return Report(*failure, io.err);
    }
    Shell shell(std::move(open));
    // isatty looks at descriptor 0, which says something about io.in only when that is std::cin; a
    // caller that passes another stream gets the JSON form.
    const bool typed = !options.json && &io.in == &std::cin && ::isatty(STDIN_FILENO) == 1;
    return typed ? Converse(shell, io.in, io.out, io.err) : ServeJson(shell, io.in, io.out);
}

}  // namespace

void AddShellCommand(CLI::App& app, CommandContext& context) {
    auto* shell = app.add_subcommand(
        "shell",
        "Keeps one connection to a running server for many calls: typed on a terminal, or one "
        "JSON request a line for programs");
    // The parser writes into these options after this function has returned, so they live on the
    // heap and the callback below shares their ownership.
    auto o = std::make_shared<ShellOptions>();
    AddSessionOptions(*shell, o->session);
    shell->add_flag("--json", o->json,
                    "Read one JSON request a line even on a terminal (as when standard input is "
                    "not one)");
    shell->footer(
        "On a terminal: a prompt, call's words without the word call (getTests SCOPE_RD), the "
        "pretty forms, completion of operations and enumerators (Tab) and history; help lists "
        "the rest. Otherwise one JSON request a line, "
        "{\"op\":\"getTests\",\"args\":[\"SCOPE_RD\"]} "
        "(optionally \"session\": N and \"id\": any value, given back), and one JSON answer a "
        "line: {\"ok\":true,\"result\":...} or {\"ok\":false,\"status\":N,\"reason\":...,"
        "\"error\":...} with the exit status call would have had. registerClient answers "
        "{\"session\":N}, the number later requests name; a bad line is answered and the shell "
        "goes on. A line may hold " +
        std::to_string(kMaxShellLine) + " bytes.\n");
    Document(*shell, {"",
                      {"specdbi shell",
                       "echo '{\"op\":\"getTests\",\"args\":[\"SCOPE_RD\"]}' | specdbi shell",
                       "specdbi shell --client service-tool --json < requests.jsonl"},
                      {{kSuccess, "standard input ended, or quit was typed"},
                       {kUsageError, ""},
                       {kUnreachable, ""},
                       {kCallFailed, "taking the first session failed"}}});
    context.Add(shell, [o](CommandIo& io) { return RunShell(*o, io); });
}

}  // namespace specdbi_cli
