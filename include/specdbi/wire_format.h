// The byte layout of everything the library puts on the wire, and its sizes
// and offsets as named constants. Every other place that needs a size or an
// offset takes it from here.
//
// Values. A value is a plain concatenation of its parts: no tags, lengths of
// records, versions, alignment or padding. Multi-byte numbers are least
// significant byte first.
//
//   text          4-byte length n, then the n bytes        "ab" -> 02 00 00 00 61 62
//   integer       4 bytes, two's complement                 -2  -> FE FF FF FF
//   boolean       1 byte: 01 true, 00 false (any nonzero byte reads as true)
//   enumeration   its numeric value in 4 bytes              SCOPE_ML -> 02 00 00 00
//   optional X    presence byte 00 (nothing follows) or 01 followed by X;
//                 any nonzero presence byte reads as present
//   list of X     4-byte count n, then n values of X; a count of zero or less
//                 reads as an empty list with nothing after the count
//   value set     as a list of its elements, in stored order
//   record        its fields in declaration order, nested records inline
//   interface     the object id under which the server side knows the object
//   reference     on this connection, 4 bytes
//
//   Example: MriTuple{"1", ""} -> 01 00 00 00 31 00 00 00 00
//
// Messages. A request is a header and the arguments in declaration order; a
// reply carries the results only (no header, no status), and may be empty.
//
//   offset  size  request field
//   0       4     object id of the target stub on this connection
//   4       1     module byte
//   5       4     method id (one numbering over all interfaces)
//   9       ...   the arguments
//
//   The reference-count message is the header with the interface's
//   reference-count id, then the 4-byte count: 13 bytes in all.
#pragma once

#include <cstdint>

namespace trevik::iface::specdbi {

// An integer, an enumeration, a length, a count or an object id.
inline constexpr std::int32_t kWireWordSize = 4;
// A boolean or an optional field's presence byte.
inline constexpr std::int32_t kWireFlagSize = 1;
// The module byte of a request.
inline constexpr std::int32_t kModuleByteSize = 1;

inline constexpr std::int32_t kObjectIdOffset = 0;
inline constexpr std::int32_t kModuleByteOffset = kObjectIdOffset + kWireWordSize;
inline constexpr std::int32_t kMethodIdOffset = kModuleByteOffset + kModuleByteSize;
// Object id, module byte and method id; the arguments follow.
inline constexpr std::int32_t kRequestHeaderSize = kMethodIdOffset + kWireWordSize;
// The header and the count.
inline constexpr std::int32_t kReferenceCountMessageSize = kRequestHeaderSize + kWireWordSize;

// These sizes are the protocol: a change here is a change of the wire.
static_assert(kWireWordSize == 4 && kWireFlagSize == 1 && kModuleByteSize == 1);
static_assert(kModuleByteOffset == 4 && kMethodIdOffset == 5);
static_assert(kRequestHeaderSize == 9 && kReferenceCountMessageSize == 13);

}  // namespace trevik::iface::specdbi
