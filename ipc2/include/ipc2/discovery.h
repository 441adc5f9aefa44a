// Finding the servers of this machine: the sockets published in the runtime
// folder and in the folders of the installed service units, and the names
// configured to be reached over TLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc2/transport_options.h"

namespace trevik::proglibs::ipc2 {

// Bounds of one search, so that a hostile folder (or environment) costs
// little: folders searched, entries read in one folder (sockets or not), and
// TLS targets taken from the options and the environment.
inline constexpr std::size_t kMaxSearchedFolders = 32;
inline constexpr std::size_t kMaxFolderEntries = 4096;
inline constexpr std::size_t kMaxListedTlsTargets = 256;

// The folders of the installed service units (each a unit's runtime folder,
// as systemd makes it), searched after every other: set when the runtime is
// built (IPC2_SERVICE_FOLDERS, by default "/run/specdbi-demo-server").
std::vector<std::string> ServiceFolders();

struct SearchedFolder {
    enum class Origin : std::uint8_t {
        kRuntime,   // the options' runtimeFolder, else the environment's folder
        kGiven,     // given to ListPublishedServers
        kVariable,  // from $IPC2_SERVICE_DIRS
        kService,   // ServiceFolders()
    };
    std::string path;
    Origin origin = Origin::kRuntime;
    bool present = false;  // it exists (as a folder or anything else)
    // Why it was not searched, or not whole: a symbolic link, not a folder,
    // not readable by this user, writable by group or others without the
    // sticky bit, more than kMaxFolderEntries entries. Empty otherwise.
    std::string problem;
    std::uint32_t ownerUid = 0;  // when present
};

struct PublishedServer {
    enum class Transport : std::uint8_t { kSocket, kTls };
    // kAnswers: something accepts on the socket (a server whose backlog is
    // full counts too); kSilent: nothing does, its server is gone;
    // kNotProbed: a TLS target, which only a connection with its TLS
    // handshake can tell.
    enum class State : std::uint8_t { kAnswers, kSilent, kNotProbed };
    Transport transport = Transport::kSocket;
    // The server name: a socket's file name, or a TLS target's name in the
    // options, or the <NAME> of its IPC2_CONNECT_<NAME> variable.
    std::string name;
    std::string folder;           // kSocket: the folder it is published in
    std::string socketPath;       // kSocket: <folder>/<name>
    std::uint32_t socketUid = 0;  // kSocket: the socket file's owner
    std::string tlsAddress;       // kTls: "tls://HOST:PORT" as configured
    State state = State::kNotProbed;
};

struct PublishedServers {
    std::vector<SearchedFolder> folders;   // in the order searched
    std::vector<PublishedServer> servers;  // by folder in that order, each by name; then TLS
};

// The servers published on this machine, searched in this order, each folder
// once: the runtime folder (the options' runtimeFolder, else
// $IPC2_RUNTIME_DIR, else $XDG_RUNTIME_DIR/ipc2, else /tmp/ipc2-<uid>), then
// `folders`, then those of $IPC2_SERVICE_DIRS (separated by ':'), then
// ServiceFolders(); then the names configured to be reached over TLS (the
// options' tlsConnect, then the IPC2_CONNECT_<NAME> variables), which are
// not connected to. Only sockets are listed: a symbolic link or any other
// file is passed over, as are names the runtime would not publish. A
// folder's last name is never followed as a link. Each socket is probed with
// a connect that does not wait (and is closed at once, before any
// handshake), so the search never blocks on a server; a missing folder is
// no problem.
PublishedServers ListPublishedServers(const TransportOptions& options = {},
                                      const std::vector<std::string>& folders = {});

}  // namespace trevik::proglibs::ipc2
