/*
 * Gives the session commands one way to read their options and to open the session they ask for.
 * AddSessionOptions binds the options to the parser, while TakeTrailingOptions reads the same ones
 * by hand from words that follow an operation. Both write into one SessionOptions and keep the
 * deadline as text. Open comes last: it checks those values, connects and takes the session, and
 * the first failure ends it.
 */
#include "session_options.h"

#include <CLI/CLI.hpp>

#include "transport_settings.h"

namespace specdbi_cli {

// The parser keeps references into `options`, which must therefore live until parsing is done.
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

std::optional<Failure> TakeTrailingOptions(const std::vector<std::string>& rest,
                                           SessionOptions& options, const TrailingWords& words,
                                           const std::string& command) {
    const auto usage = [&command](const std::string& text) {
        return Failure{kUsageError, text + " (specdbi " + command + " --help shows the usage)"};
    };
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& item = rest[i];
        // Everything after `--` is an argument, even a word that looks like an option.
        if (item == "--") {
            words.arguments.insert(words.arguments.end(),
                                   rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest.end());
            break;
        }
        if (item.rfind("--", 0) != 0) {
            words.arguments.push_back(item);
            continue;
        }
        // The first equals sign divides name from value, so "--client=a=b" gives "a=b" and
        // "--client=" gives an empty value.
        const auto equals = item.find('=');
        const std::string name = item.substr(0, equals);
        if (name == "--json" || name == "--help") {
            if (equals != std::string::npos) {
                return usage(name + " takes no value");
            }
            (name == "--json" ? words.json : words.help) = true;
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = item.substr(equals + 1);
        } else if (i + 1 < rest.size()) {
            // The next word is taken whatever it looks like, and moving `i` on keeps it from being
            // read again as an argument.
            value = rest[++i];
        } else {
            return usage(name + " needs a value");
        }
        if (name == "--server") {
            options.connect.server = value;
        } else if (name == "--client") {
            options.client = value;
        } else if (name == "--trust-uid") {
            options.connect.trustUids.push_back(value);
        } else if (name == "--deadline") {
            options.deadline = value;
        } else if (!TakeTransportOption(name, value, options.connect.transport) &&
                   !(words.own && words.own(name, value))) {
            return usage("unknown option " + OneLine(name) + " of " + command);
        }
    }
    return std::nullopt;
}

std::optional<Failure> Open(const SessionOptions& options, OpenSession& open) {
    std::chrono::milliseconds deadline{0};
    // Parsed before connecting, so a bad deadline is reported without reaching for the server.
    if (auto failure = ParseDeadline(options.deadline, deadline)) {
        return failure;
    }
    if (auto failure = ApplyConnectOptions(options.connect)) {
        return failure;
    }
    if (auto failure = ConnectToServer(options.connect, deadline, open.root)) {
        return failure;
    }
    // A failure here leaves open.root set, so callers must go by the returned failure and not by
    // that pointer.
    return TakeSession(*open.root, options.client, open.session);
}

}  // namespace specdbi_cli
