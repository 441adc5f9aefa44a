// The wire encoding of the specdbi interface: what a user includes to size,
// write and read enumerations, records, lists and value sets.
//
// Each type T has a marshaller `TMarshaller` (lists by their own names, such
// as `EiItemsMarshaller`) with the static operations Encode, Decode and SizeOf.
// A sender sizes every value first, allocates the message once with that exact
// size and then encodes into it; a receiver decodes in the same order.
#pragma once

#include <specdbi/datamodel.h>
#include <specdbi/marshallers.h>
