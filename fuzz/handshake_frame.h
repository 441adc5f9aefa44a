// The client's hello, in the frame both frame fuzzers send once the server
// has welcomed them: encoded by the runtime's own handshake unit.
#pragma once

#include <cstdint>
#include <vector>

#include <specdbi/specdbi.h>

#include "frame.h"
#include "handshake.h"

namespace specdbi_fuzz {

inline std::vector<std::uint8_t> HelloFrame() {
    namespace ipc2 = trevik::proglibs::ipc2;
    const std::vector<std::uint8_t> hello =
        ipc2::detail::Encode(ipc2::detail::Hello{ipc2::detail::kHighestTransportVersion,
                                                 trevik::iface::specdbi::kProtocolChecksum,
                                                 "",
                                                 {"specdbi"}});
    const auto header = ipc2::wire::EncodeHeader(
        {static_cast<std::uint32_t>(hello.size()), 0, ipc2::wire::FrameKind::kHello});
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    frame.insert(frame.end(), hello.begin(), hello.end());
    return frame;
}

}  // namespace specdbi_fuzz
