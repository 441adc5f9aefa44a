// Server uids the tool trusts besides its own and root's (--trust-uid), for
// every connection and watcher it opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ipc2/transport_options.h>

namespace specdbi_cli {

// Each text as a uid (decimal) or a user's name; the one-line reason for the
// first that is neither.
std::optional<std::string> ParseTrustedUids(const std::vector<std::string>& texts,
                                            std::vector<std::uint32_t>& uids);

// What the tool trusts from now on; Run() sets it once per command line.
void SetTrustedServerUids(std::vector<std::uint32_t> uids);

// Adds them to the options a connection or a watcher is made with.
void AddTrustedServerUids(trevik::proglibs::ipc2::TransportOptions& options);

}  // namespace specdbi_cli
