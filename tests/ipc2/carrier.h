// The carriers of the transport contract: each transport through which a
// client in another process reaches a server. Every contract test runs over
// each carrier listed here (transport_contract_test.cpp, and the carrier
// cases of hostile_test.cpp); a new transport adds its carrier here, and
// each switch over Carrier then fails to build until it says how a test
// reaches a server through the new one.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// kUnixSocket keeps every message on the socket (IPC2_SHM=off and the
// option off); kSharedMemory is the same socket, its messages in shared memory.
enum class Carrier { kUnixSocket, kTls, kSharedMemory };

inline const char* CarrierName(Carrier carrier) {
    switch (carrier) {
        case Carrier::kUnixSocket:
            return "UnixSocket";
        case Carrier::kTls:
            return "Tls";
        case Carrier::kSharedMemory:
            return "SharedMemory";
    }
    return "";
}

inline void PrintTo(Carrier carrier, std::ostream* out) {
    *out << CarrierName(carrier);
}

// Every carrier, for INSTANTIATE_TEST_SUITE_P.
inline auto EveryCarrier() {
    return testing::Values(Carrier::kUnixSocket, Carrier::kTls, Carrier::kSharedMemory);
}

inline std::string CarrierTestName(const testing::TestParamInfo<Carrier>& info) {
    return CarrierName(info.param);
}
