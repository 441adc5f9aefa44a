// Where and how the tool reaches a server, by options that do what the
// runtime's variables do: --runtime-dir (IPC2_RUNTIME_DIR), --connect
// (IPC2_CONNECT_<NAME>), --cert, --key, --ca (IPC2_TLS_CERT, IPC2_TLS_KEY,
// IPC2_TLS_CA) and --tls-name (IPC2_TLS_NAME_<NAME>). An option given wins
// over its variable; one not given leaves the variable to the runtime.
#pragma once

#include <optional>
#include <string>

#include <ipc2/transport_options.h>

namespace CLI {
class App;
}

namespace specdbi_cli {

struct TransportSettings {
    std::string runtimeDir;
    // "tls://HOST:PORT"; given empty: on this machine, whatever
    // IPC2_CONNECT_<NAME> says.
    std::optional<std::string> connect;
    std::string certificate;
    std::string key;
    std::string ca;
    std::string tlsName;
};

// Adds the six options to `command`.
void AddTransportOptions(CLI::App& command, TransportSettings& settings);

// One of the six given as `name` and `value` where the command line parser
// does not see it (after call's OPERATION): false for another option.
bool TakeTransportOption(const std::string& name, const std::string& value,
                         TransportSettings& settings);

// Makes them the settings of the options that a connection or a watcher to
// `server` is made with: what is not given is left to the environment, also
// where an earlier command line of the process gave it.
void ApplyTransportSettings(const TransportSettings& settings, const std::string& server,
                            trevik::proglibs::ipc2::TransportOptions& options);

}  // namespace specdbi_cli
