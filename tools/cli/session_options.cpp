#include "session_options.h"

#include <CLI/CLI.hpp>

namespace specdbi_cli {

void AddSessionOptions(CLI::App& command, SessionOptions& options) {
    AddServerOption(command, options.connect);
    command
        .add_option("--client", options.client,
                    "Take the session with registerClient(NAME) instead of getServer()")
        ->type_name("NAME");
    command
        .add_option("--deadline", options.deadline,
                    "Fail when connecting (with the handshake), taking the session or a call "
                    "takes longer than this many milliseconds, from 1 to " +
                        std::to_string(kMaxDeadlineMs))
        ->type_name("MS")
        ->capture_default_str();
    AddTrustOption(command, options.connect);
}

std::optional<Failure> Open(const SessionOptions& options, OpenSession& open) {
    std::chrono::milliseconds deadline{0};
    if (auto failure = ParseDeadline(options.deadline, deadline)) {
        return failure;
    }
    if (auto failure = ApplyConnectOptions(options.connect)) {
        return failure;
    }
    if (auto failure = ConnectToServer(options.connect, deadline, open.root)) {
        return failure;
    }
    return TakeSession(*open.root, options.client, open.session);
}

}  // namespace specdbi_cli
