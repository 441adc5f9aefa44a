// IPC runtime: byte streams, primitive marshallers, connections with their
// proxy and stub tables, and the connector base with an in-process transport.
//
// Primitive wire forms (every multi-byte integer least significant byte first):
//   int     4 bytes, two's complement          -2   -> FE FF FF FF
//   bool    1 byte, 1 true / 0 false; any nonzero byte reads as true
//   byte    1 byte (encode only)
//   string  4-byte length, then the bytes, no terminator
//                                               "ab" -> 02 00 00 00 61 62
// A request starts with the 4-byte object id of its target stub; the runtime
// takes it off and hands the rest to that stub. A reply is what the stub returns.
#pragma once

#include "ipc2/byte_stream.h"
#include "ipc2/connection_handler.h"
#include "ipc2/connector.h"
#include "ipc2/discovery.h"
#include "ipc2/little_endian.h"
#include "ipc2/marshallers.h"
#include "ipc2/thread_annotations.h"
#include "ipc2/watch.h"
