// libFuzzer entry: the first byte chooses a marshaller, the rest is decoded
// with it; whatever decodes must round-trip exactly (see wire_targets.h).

#include <cstddef>
#include <cstdint>

#include "wire_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto& targets = specdbi_fuzz::Targets();
    const specdbi_fuzz::Target& target = targets[data[0] % targets.size()];
    target.roundTrip(target.name, data + 1, size - 1);
    return 0;
}
