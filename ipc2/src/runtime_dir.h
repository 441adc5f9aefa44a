// Where servers of this machine publish their sockets, and which names and
// folders are safe to publish in.
#pragma once

#include <string>

#include "ipc2/transport_options.h"
#include "socket_io.h"

namespace trevik::proglibs::ipc2::detail {

// The folder of the current environment: $IPC2_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/ipc2, else /tmp/ipc2-<real uid>. Read on every call, so a
// process may set the variables before its first registration or connection.
std::string RuntimeFolder();
// The options' folder when they name one, else RuntimeFolder().
std::string RuntimeFolder(const TransportOptions& options);

// Empty when `name` can only name an entry of the folder; otherwise why not.
// Names starting with a dot are kept for the runtime's own files (lock files).
std::string ServerNameProblem(const std::string& folder, const std::string& name);

// True when neither variable names a folder, so that RuntimeFolder() is the
// shared /tmp fallback, where another user could take the name first.
bool RuntimeFolderIsFallback();

// Opens the folder to publish in, creating it (mode 0700) when it is missing:
// a directory of this process's effective user that no group or other user
// may write to, under parents each owned by that user or root and writable by
// no one else unless sticky, so that nobody else can plant, replace or move a
// socket in it. Every step is taken relative to the directory opened before,
// without following a symbolic link. Returns a descriptor of the folder
// (O_PATH), or none with `problem` saying why it is unfit.
UniqueFd OpenServerFolder(const std::string& folder, std::string& problem);

}  // namespace trevik::proglibs::ipc2::detail
