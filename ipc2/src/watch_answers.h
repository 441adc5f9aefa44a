// The server's answers to a watcher's requests (watch_protocol.h), each
// read from the recorder of the server name (recorder.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipc2/byte_stream.h"
#include "recorder.h"

namespace trevik::proglibs::ipc2::detail {

// What a watcher is told of the registration it watches.
struct WatchedServer {
    const std::string& checksum;
    const std::vector<std::string>& moduleNames;
    // Where the name listens on TCP, if anywhere; may be empty.
    const std::function<std::string()>& tlsAddress;
};

// The reply to one of the watcher's requests; empty for what is no request
// of the protocol (the watcher gets kFailed, and its connection stays open).
std::shared_ptr<ByteStream> AnswerWatcher(Recorder& recorder, WatchPeer& watcher,
                                          const ByteStream& request, const WatchedServer& server);

}  // namespace trevik::proglibs::ipc2::detail
