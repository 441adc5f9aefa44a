// Where servers of this machine publish their sockets, and which names and
// folders are safe to publish in.
#pragma once

#include <string>

namespace trevik::proglibs::ipc2::detail {

// The folder of the current environment: $IPC2_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/ipc2, else /tmp/ipc2-<real uid>. Read on every call, so a
// process may set the variables before its first registration or connection.
std::string RuntimeFolder();

// Empty when `name` can only name an entry of the folder; otherwise why not.
// Names starting with a dot are kept for the runtime's own files (lock files).
std::string ServerNameProblem(const std::string& folder, const std::string& name);

// Creates the folder (mode 0700) when it is missing and checks that it is a
// directory of this process's effective user that no group or other user may
// write to, so that nobody else can plant or replace a socket in it. Empty
// when it is fit; otherwise why not.
std::string PrepareServerFolder(const std::string& folder);

}  // namespace trevik::proglibs::ipc2::detail
