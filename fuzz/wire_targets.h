// The marshallers that the wire fuzz target exercises, one entry each, and
// the round-trip check it applies to every input. The seed corpus generator
// uses the same table, so a seed's first byte selects the marshaller that
// wrote the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <ipc2/ipc2.h>
#include <specdbi/wire.h>

#include "specdbi_wire_types.h"
#include "wire_support.h"

namespace specdbi_fuzz {

namespace sdb = ::trevik::iface::specdbi;
namespace ipc2 = ::trevik::proglibs::ipc2;
using specdbi_test::Bytes;

inline void Require(bool condition, const char* marshaller, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "%s: %s\n", marshaller, what);
        std::abort();
    }
}

// Decodes the bytes; when that succeeds, the value must re-encode into a stream
// of exactly its SizeOf, and those bytes must decode, to the last byte, into an
// equal value that encodes to the same bytes again.
template <class M, class T>
void RoundTrip(const char* name, const std::uint8_t* data, std::size_t size) {
    std::optional<T> value;
    try {
        value.emplace(specdbi_test::Decode<M>(Bytes(data, data + size)));
    } catch (const ipc2::StreamUnderflow&) {
        return;  // input cut short: the one way decoding may fail
    }
    const Bytes bytes = specdbi_test::Encode<M>(*value);
    Require(bytes.size() == static_cast<std::size_t>(M::SizeOf(*value)), name,
            "SizeOf differs from what Encode wrote");
    std::size_t unread = 1;
    const T again = specdbi_test::Decode<M>(bytes, &unread);
    Require(unread == 0, name, "the re-encoded value was not read to its end");
    Require(again == *value, name, "the re-encoded value decodes to a different value");
    Require(specdbi_test::Encode<M>(again) == bytes, name, "encoding is not stable");
}

template <class M, class T>
Bytes Sample(specdbi_test::Optionals optionals) {
    return specdbi_test::Encode<M>(specdbi_test::ValueMaker(optionals).Make<T>());
}

struct Target {
    const char* name;
    void (*roundTrip)(const char* name, const std::uint8_t* data, std::size_t size);
    Bytes (*sample)(specdbi_test::Optionals optionals);
};

template <class M, class T>
Target Entry(const char* name) {
    return {name, &RoundTrip<M, T>, &Sample<M, T>};
}

template <class... Entries>
std::vector<Target> TargetsOf(sdb::wire_types::List<Entries...>) {
    return {Entry<typename Entries::Marshaller, typename Entries::Value>(Entries::kName)...};
}

// Every record, list and value set of the interface, in the generator's order.
inline const std::vector<Target>& Targets() {
    static const std::vector<Target> targets = TargetsOf(sdb::wire_types::Composites{});
    return targets;
}

}  // namespace specdbi_fuzz
