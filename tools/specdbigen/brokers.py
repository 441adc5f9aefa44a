"""Emits what the library keeps per interface around its proxies and stubs.

Outputs:
  include/specdbi/brokers.h                the interface broker: a proxy factory, a
                                           stub factory and an implementation lookup
                                           per interface
  include/specdbi/reference_marshallers.h  the marshaller of each interface reference
  src/specdbibroker_gen.inc                the library broker's operations, read at the
                                           end of src/specdbistub.cpp
  src/specdbimarshaller_refs_gen.inc       the reference marshallers' traits and
                                           operations, read at the end of
                                           src/specdbimarshaller_refs.cpp
  src/specdbiremote_tostring_gen.cpp       the ToString instances of interface references

What each of them does is written once in the hand-written file that reads
it; the generated code only names the interface.
"""

from .cppfmt import WIDTH, banner, fit, wrap
from .model import BROKERS, CONNECTION, NAMESPACE, STREAM

OBJECT_ID = "std::int32_t objectId"
OBJECT = "void* object"
STUB = "std::shared_ptr<ipc2::IStub> stub"


def emit(m):
    return {
        "include/specdbi/brokers.h": brokers_h(m),
        "include/specdbi/reference_marshallers.h": reference_marshallers_h(m),
        "src/specdbibroker_gen.inc": broker_inc(m),
        "src/specdbimarshaller_refs_gen.inc": reference_marshallers_inc(m),
        "src/specdbiremote_tostring_gen.cpp": tostring_cpp(m),
    }


def _implementation(i):
    return f"std::shared_ptr<{i.cpp}> implementation"


def _broker_operations(i, owner="", tail=";"):
    """(proxy factory, stub factory, lookup) heads, declared or defined."""
    scope = f"{owner}::" if owner else ""
    pad = "" if owner else "    "
    virtual = "" if owner else "virtual "
    return (
        wrap(f"{pad}{virtual}std::shared_ptr<ipc2::IProxy> {scope}make{i.name}Proxy(",
             [OBJECT_ID, CONNECTION, BROKERS], ")" + tail),
        wrap(f"{pad}{virtual}std::shared_ptr<ipc2::IStub> {scope}make{i.name}Stub(",
             [OBJECT, OBJECT_ID, CONNECTION, BROKERS, _implementation(i)], ")" + tail),
        wrap(f"{pad}{virtual}std::shared_ptr<{i.cpp}> {scope}get{i.name}Instance(",
             [STUB], ")" + tail),
    )


# ---- include/specdbi/brokers.h ------------------------------------------------


def brokers_h(m):
    forward = "".join(f"class {i.cpp};\n" for i in m.interfaces)
    blocks = []
    for i in m.interfaces:
        proxy, stub, lookup = _broker_operations(i)
        blocks.append(
            f"    // A new {i.proxy} for `objectId` on `connection`, with count 1.\n{proxy}"
            f"    // A new {i.stub} keeping `implementation`, its weak self-reference set.\n{stub}"
            f"    // The implementation behind a {i.stub}; empty for any other stub.\n{lookup}")
    return banner("Interface brokers: the factories behind every proxy and stub of a connection.") + f"""\
// The interface-reference marshallers never make proxies or stubs themselves;
// they ask the broker of the InterfaceBrokers record they were given. An
// application may derive its own broker (to wrap proxies, say) and pass it to
// the root interface's ConnectUsingBrokers or RegisterServerUsingBrokers;
// every proxy and stub made on those connections then comes from it.
#pragma once

#include <cstdint>
#include <memory>

#include <ipc2/ipc2.h>

namespace {NAMESPACE} {{

namespace ipc2 = trevik::proglibs::ipc2;

{forward}struct InterfaceBrokers;

// Makes the proxies and stubs of every interface and finds the implementation
// behind a stub. Keeps no state; the library's own broker is what
// MakeInterfaceBrokers installs.
class InterfaceBroker {{
  public:
    InterfaceBroker();
    virtual ~InterfaceBroker();

{chr(10).join(blocks)}}};

// The record that every proxy, stub and composite marshaller of a connection
// shares; it owns its broker.
struct InterfaceBrokers {{
    std::unique_ptr<InterfaceBroker> broker;
}};

// A new record holding a new library broker.
std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}}  // namespace {NAMESPACE}
"""


def broker_inc(m):
    bodies = []
    for i in m.interfaces:
        proxy, stub, lookup = _broker_operations(i, "InterfaceBroker", " {")
        bodies.append(
            f"{proxy}    return MakeProxy<{i.proxy}>(objectId, std::move(connection), "
            "std::move(brokers));\n}\n\n"
            + stub
            + wrap(f"    return MakeStub<{i.stub}>(",
                   ["object", "objectId", "std::move(connection)", "std::move(brokers)",
                    "std::move(implementation)"], ");")
            + "}\n\n"
            f"{lookup}    return InstanceBehind<{i.stub}>(stub);\n}}\n")
    return banner("The library broker: a proxy, a stub and a lookup per interface.") + f"""\
// Read at the end of specdbistub.cpp, whose MakeProxy, MakeStub and
// InstanceBehind do the work.

namespace {NAMESPACE} {{

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

{chr(10).join(bodies)}
}}  // namespace {NAMESPACE}
"""


# ---- the reference marshallers --------------------------------------------------


def _marshaller_operations(i, owner="", tail=";"):
    reference = f"const std::shared_ptr<{i.cpp}>& reference"
    scope = f"{owner}::" if owner else ""
    pad = "" if owner else "    "
    static = "" if owner else "static "
    return (
        wrap(f"{pad}{static}void {scope}Encode(", [STREAM, reference, CONNECTION, BROKERS],
             ")" + tail),
        wrap(f"{pad}{static}std::shared_ptr<{i.cpp}> {scope}Decode(", [STREAM, CONNECTION, BROKERS],
             ")" + tail),
        wrap(f"{pad}{static}std::int32_t {scope}SizeOf(",
             [reference if not owner else f"const std::shared_ptr<{i.cpp}>&"], ")" + tail),
    )


def reference_marshallers_h(m):
    classes = []
    for i in m.interfaces:
        encode, decode, size_of = _marshaller_operations(i)
        classes.append(f"struct {i.name}Marshaller {{\n{encode}{decode}{size_of}}};\n")
    forward = "".join(f"class {i.cpp};\n" for i in m.interfaces)
    return banner("The marshallers of interface references.") + f"""\
// An interface reference travels as the object id that the server side gives
// the object on this connection, 4 bytes, least significant first. Encoding on
// the server side registers a stub; decoding on the client side finds or makes
// a proxy. An empty reference, or on the client side one that is not a proxy of
// this connection, has no wire form: Encode reports it, writes nothing and
// raises RemoteCallError, so no message with a hole in it is ever sent.
#pragma once

#include <cstdint>
#include <memory>

#include <ipc2/ipc2.h>
#include <specdbi/brokers.h>

namespace {NAMESPACE} {{

{forward}
{chr(10).join(classes)}
}}  // namespace {NAMESPACE}
"""


def _name_constant(name, text):
    line = f'    static constexpr const char* {name} = "{text}";'
    if len(line) <= WIDTH:
        return line + "\n"
    return f'    static constexpr const char* {name} =\n        "{text}";\n'


def reference_marshallers_inc(m):
    traits, bodies = [], []
    for i in m.interfaces:
        owner = f"{i.name}Marshaller"
        qualified = f"{NAMESPACE}::{owner}"
        traits.append(f"""\
template <>
struct Reference<{i.cpp}> {{
    static constexpr auto kMakeStub = &InterfaceBroker::make{i.name}Stub;
    static constexpr auto kMakeProxy = &InterfaceBroker::make{i.name}Proxy;
    static constexpr auto kInstance = &InterfaceBroker::get{i.name}Instance;
{_name_constant("kEncode", qualified + "::Encode")}\
{_name_constant("kDecode", qualified + "::Decode")}\
}};
""")
        encode, decode, size_of = _marshaller_operations(i, owner, " {")
        bodies.append(
            f"{encode}    EncodeReference(stream, reference, connection, brokers);\n}}\n\n"
            f"{decode}    return DecodeReference<{i.cpp}>(stream, connection, brokers);\n}}\n\n"
            f"{size_of}    return kWireWordSize;\n}}\n")
    return banner("The marshallers of interface references: each names its broker operations.") + f"""\
// Read at the end of specdbimarshaller_refs.cpp, whose EncodeReference and
// DecodeReference do the work.

namespace {NAMESPACE} {{

namespace {{

{chr(10).join(traits)}
}}  // namespace

{chr(10).join(bodies)}
}}  // namespace {NAMESPACE}
"""


def tostring_cpp(m):
    instances = "".join(
        fit(f"template std::string ToString<std::shared_ptr<{i.cpp}>>("
            f"const std::shared_ptr<{i.cpp}>&);") + "\n"
        for i in m.interfaces)
    return banner("ToString instances of the interface references.") + f"""\
#include <memory>
#include <string>

#include <specdbi/interfaces.h>

#include "record_algorithms.h"

namespace {NAMESPACE} {{

{instances}
}}  // namespace {NAMESPACE}
"""
