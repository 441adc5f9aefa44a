// What the commands that make session queries share (tree, show, watch,
// shell): the options of call that choose the server, the session and the
// deadline, and opening that session.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "calling.h"
#include "tool.h"

namespace CLI {
class App;
}

namespace specdbi_cli {

struct SessionOptions {
    ConnectOptions connect;
    std::optional<std::string> client;
    std::string deadline = std::to_string(kDefaultDeadlineMs);
};

// --server NAME, --client NAME, --deadline MS and --trust-uid, as call has them.
void AddSessionOptions(CLI::App& command, SessionOptions& options);

// What a command that takes an operation and its arguments (call, watch) is
// given after OPERATION: its arguments, and the options given among them.
struct TrailingWords {
    std::vector<std::string>& arguments;
    bool& json;
    bool& help;
    // Takes one of the command's own options with its value (watch's
    // --every); false for a name that is none of them.
    std::function<bool(const std::string& name, const std::string& value)> own;
};

// Sorts `rest` into `words` and `options`; a `--` ends the options, so that
// an argument that starts with -- goes after it. A usage error for an
// option without its value, a flag given one, or an option `command` does
// not have, followed by where the usage is shown.
std::optional<Failure> TakeTrailingOptions(const std::vector<std::string>& rest,
                                           SessionOptions& options, const TrailingWords& words,
                                           const std::string& command);

struct OpenSession {
    std::shared_ptr<sdb::ISpecdbi> root;
    std::shared_ptr<sdb::IServerSession> session;
};

// Connects and takes the session, each step within the deadline; the
// session's calls raise RemoteCallError.
std::optional<Failure> Open(const SessionOptions& options, OpenSession& open);

// Runs `query`, a failure told as call tells it ("getTests failed: the
// connection was lost").
template <class Query>
std::optional<Failure> Ask(const char* operation, Query&& query) {
    try {
        query();
    } catch (const sdb::RemoteCallError& e) {
        return Failure{kCallFailed, std::string(operation) + " failed: " + ReasonText(e.reason())};
    } catch (const std::exception& e) {
        // A reply that does not decode: the server sent something else.
        return Failure{kCallFailed, std::string(operation) + " failed: " + OneLine(e.what())};
    }
    return std::nullopt;
}

}  // namespace specdbi_cli
