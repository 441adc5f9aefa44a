/*
 * Carries the transport options from the command line to the runtime. The fields of a
 * TransportSettings are filled by the command line parser, through AddTransportOptions, or one at
 * a time by TakeTransportOption. ApplyTransportSettings then copies them into the runtime's
 * options, so it has to run after the parsing and before those options are used to connect. The
 * values are passed on as given, without a check here.
 */
#include "transport_settings.h"

#include <CLI/CLI.hpp>

namespace specdbi_cli {

// The parser keeps references to the fields of `settings` and writes them while it parses, so
// `settings` must stay in place until then.
void AddTransportOptions(CLI::App& command, TransportSettings& settings) {
    command
        .add_option("--runtime-dir", settings.runtimeDir,
                    "The folder of the servers' sockets on this machine (as IPC2_RUNTIME_DIR)")
        ->type_name("DIR");
    command
        .add_option("--connect", settings.connect,
                    "Reach the server over TLS at this address instead of on this machine (as "
                    "IPC2_CONNECT_<NAME>); empty: on this machine")
        ->type_name("tls://HOST:PORT");
    command
        .add_option("--cert", settings.certificate,
                    "This tool's certificate for TLS, PEM (as IPC2_TLS_CERT)")
        ->type_name("FILE");
    command
        .add_option("--key", settings.key,
                    "Its private key, PEM, for its owner alone (as IPC2_TLS_KEY)")
        ->type_name("FILE");
    command
        .add_option("--ca", settings.ca,
                    "The CA certificates, PEM, the server's certificate must chain to (as "
                    "IPC2_TLS_CA)")
        ->type_name("FILE");
    command
        .add_option("--tls-name", settings.tlsName,
                    "The name the server's certificate must carry instead of the host dialled, "
                    "as when an IP address is dialled (as IPC2_TLS_NAME_<NAME>)")
        ->type_name("NAME");
}

// The names must match those in AddTransportOptions. A repeated option overwrites the earlier
// value, and an unknown name leaves `settings` untouched.
bool TakeTransportOption(const std::string& name, const std::string& value,
                         TransportSettings& settings) {
    if (name == "--runtime-dir") {
        settings.runtimeDir = value;
    } else if (name == "--connect") {
        settings.connect = value;
    } else if (name == "--cert") {
        settings.certificate = value;
    } else if (name == "--key") {
        settings.key = value;
    } else if (name == "--ca") {
        settings.ca = value;
    } else if (name == "--tls-name") {
        settings.tlsName = value;
    } else {
        return false;
    }
    return true;
}

void ApplyTransportSettings(const TransportSettings& settings, const std::string& server,
                            trevik::proglibs::ipc2::TransportOptions& options) {
    // Empty fields and names not in the maps take the runtime's variables.
    options.runtimeFolder = settings.runtimeDir;
    // Emptied first, so that an entry from an earlier call, for this server or another, does not
    // survive.
    options.tlsConnect.clear();
    if (settings.connect) {
        // An empty address in the options stands in for the variable too.
        options.tlsConnect[server] = *settings.connect;
    }
    options.tls.certificateFile = settings.certificate;
    options.tls.keyFile = settings.key;
    options.tls.caFile = settings.ca;
    options.tlsServerNames.clear();
    // Unlike `connect`, an empty name counts as not given: no entry is made.
    if (!settings.tlsName.empty()) {
        options.tlsServerNames[server] = settings.tlsName;
    }
}

}  // namespace specdbi_cli
