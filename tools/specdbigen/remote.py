"""Emits the remote interfaces, their proxies and their stubs.

Each operation becomes a pure virtual function of its interface, a proxy
function that hands its method id, marshallers and arguments to the call
sequence of RemoteProxy, and a case of the stub's dispatch that hands the same
to RemoteStub::Answer.  Everything else (framing, reference counts, reports)
is the hand-written framework in include/specdbi/remote_framework.h.
"""

from .cppfmt import banner, comment, wrap
from .model import NAMESPACE

BUILTIN_CONSTANTS = {"rootquery": "kRootQueryId", "release": "kReferenceCountId"}


# ---- C++ spelling of types and names ------------------------------------------


def param(p):
    """A parameter: texts, records, lists and value sets by read-only reference."""
    if p.type.kind in ("int32", "bool", "enum", "interface"):
        return f"{p.type.cpp} {p.name}"
    return f"const {p.type.alias}& {p.name}"


def method_id_constant(op):
    return f"k{op.name[:1].upper()}{op.name[1:]}Id"


def wire(t):
    """The name of the alias that says how a value of this type travels."""
    return f"{t.name[:1].upper()}{t.name[1:]}Wire"


def wire_definition(t):
    adapter = "WithBrokers" if t.needs_brokers else "Plain"
    return f"using {wire(t)} = {adapter}<{t.marshaller}>;"


def root_interface(i):
    return "rootquery" in i.builtins


# ---- interfaces.h ---------------------------------------------------------------


def interface_declaration(i):
    text = i.comment or f"Remote interface {i.name}."
    if root_interface(i):
        text += (" A server publishes its implementation with RegisterServer; a client"
                 " reaches it through Connect.")
    text += (" Through a proxy, a call whose reply never comes is reported and returns the"
             " default result, or raises RemoteCallError when its connection asked for that"
             " (ThrowOnCallFailure, <specdbi/failures.h>); a reply cut short raises"
             " ipc2::StreamUnderflow.")
    out = [comment(text)]
    out.append(f"class {i.cpp} {{\n  public:\n")
    out.append("    // Name and method ids on the wire.\n")
    out.append(f'    static constexpr const char* kInterfaceName = "{i.name}";\n')
    for kind, method_id in sorted(i.builtins.items(), key=lambda kv: kv[1]):
        out.append(f"    static constexpr std::int32_t {BUILTIN_CONSTANTS[kind]} = {method_id};\n")
    for op in i.operations:
        out.append(f"    static constexpr std::int32_t {method_id_constant(op)} = {op.method_id};\n")
    out.append("\n")
    for op in i.operations:
        out.append(wrap(f"    virtual {op.result.alias} {op.name}(",
                        [param(p) for p in op.params], ") = 0;"))
    out.append(f"\n    virtual ~{i.cpp}() = default;\n")
    if root_interface(i):
        out.append(f"""
    // Connects to the registered server and returns its root object as a proxy;
    // the UsingBrokers form makes every proxy of the connection through `brokers`.
    // Raises ipc2::ConnectFailed, a std::runtime_error whose what() says why,
    // when no server is registered or listening under the name, when the server
    // refuses this process, does not complete the handshake or is not trusted,
    // when a TLS connection fails (a certificate, key or CA of either side), and
    // when client and server were built from different interface definitions
    // (their protocol checksums differ); ipc2::StreamUnderflow when the root
    // reply is cut short. Reported without raising: a server of another interface
    // version (its root object is returned all the same), and a root query
    // without reply or empty brokers, which give an empty reference.
    static std::shared_ptr<{i.cpp}> Connect();
    static std::shared_ptr<{i.cpp}> ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers);

    // Publishes `implementation` as the server's root object, replacing an
    // earlier one; UnregisterServer withdraws it and raises nothing.
    // Raises ipc2::RegisterFailed, a std::runtime_error, after a report, when
    // the name cannot be published: the runtime folder is not safe, a live
    // server of another process holds the name, or the TLS address, certificate,
    // key or CA is unfit. A first registration that fails leaves no socket and
    // no port behind. Empty brokers are reported, and nothing is registered.
    static void RegisterServer(std::shared_ptr<{i.cpp}> implementation);
    static void RegisterServerUsingBrokers(std::shared_ptr<{i.cpp}> implementation,
                                           std::shared_ptr<InterfaceBrokers> brokers);
    static void UnregisterServer();
""")
    out.append("};\n")
    return "".join(out)


def interfaces_h(m):
    forward = "".join(f"class {i.cpp};\n" for i in m.interfaces)
    body = "\n".join(interface_declaration(i) for i in m.interfaces)
    return banner("The remote interfaces: their operations, names and method ids.") + f"""\
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <specdbi/datamodel.h>

namespace {NAMESPACE} {{

{forward}struct InterfaceBrokers;

{body}
}}  // namespace {NAMESPACE}
"""


# ---- proxies ----------------------------------------------------------------------


def proxies_h(m):
    classes = []
    for i in m.interfaces:
        decls = "".join(wrap(f"    {op.result.alias} {op.name}(", [param(p) for p in op.params],
                             ") override;") for op in i.operations)
        classes.append(f"""\
// Client side of {i.cpp}: each operation is one request to the server's object
// and one reply. Made by the interface broker when a reference is decoded.
class {i.proxy} : public RemoteProxy<{i.cpp}> {{
  public:
    using RemoteProxy::RemoteProxy;

{decls}}};
""")
    return banner("Client-side proxies of the remote interfaces.") + f"""\
#pragma once

#include <specdbi/interfaces.h>
#include <specdbi/remote_framework.h>

namespace {NAMESPACE} {{

{chr(10).join(classes)}
}}  // namespace {NAMESPACE}
"""


def proxy_definition(i, op):
    signature = wrap(f"{op.result.alias} {i.proxy}::{op.name}(",
                     [param(p) for p in op.params], ") {")
    wires = ", ".join([wire(op.result)] + [wire(p.type) for p in op.params])
    call = wrap(f"    return Call<{wires}>(", [f'"{op.name}"', method_id_constant(op)]
                + [p.name for p in op.params], ");")
    return signature + call + "}\n"


def proxies_cpp(m):
    bodies = "\n".join(proxy_definition(i, op) for i in m.interfaces for op in i.operations)
    return banner("Proxy operations: method id, marshallers and arguments of each call.") + f"""\
#include <specdbi/proxies.h>

#include "specdbiremote_wires.h"

namespace {NAMESPACE} {{

{bodies}
}}  // namespace {NAMESPACE}
"""


# ---- stubs ------------------------------------------------------------------------


def stubs_h(m):
    classes = []
    for i in m.interfaces:
        first, last = i.first_id, i.last_id
        classes.append(f"""\
// Server side of {i.cpp}: answers the requests for one implementation object on
// one connection (method ids {first} to {last}). Made by the interface broker.
class {i.stub} : public RemoteStub<{i.stub}, {i.cpp}> {{
  public:
    using RemoteStub::RemoteStub;

  private:
    friend class RemoteStub<{i.stub}, {i.cpp}>;

    // Every method id but the reference-count message.
    Stream Dispatch(std::uint32_t methodId, const Stream& request, const Connection& connection);
}};
""")
    return banner("Server-side stubs of the remote interfaces.") + f"""\
#pragma once

#include <cstdint>

#include <specdbi/interfaces.h>
#include <specdbi/remote_framework.h>

namespace {NAMESPACE} {{

{chr(10).join(classes)}
}}  // namespace {NAMESPACE}
"""


# The root interface's operation whose text argument is the name a client
# gives itself: its stub hands the name to the connection too, which keeps
# it for the server's watchers.
CLIENT_NAMING_OPERATION = "registerClient"


def names_client(i, op):
    return (root_interface(i) and op.name == CLIENT_NAMING_OPERATION and len(op.params) == 1
            and op.params[0].type.kind == "string")


def stub_case(i, op):
    wires = ", ".join([wire(op.result)] + [wire(p.type) for p in op.params])
    operation = f"&{i.cpp}::{op.name}"
    if names_client(i, op):
        operation = f"NamingClient(connection, {operation})"
    return (f"        case {i.cpp}::{method_id_constant(op)}:\n"
            + wrap(f"            return Answer<{wires}>(",
                   ["request", "connection", operation], ");"))


def stub_dispatch(i):
    head = (f"{i.stub}::Stream {i.stub}::Dispatch(std::uint32_t methodId, const Stream& request,\n"
            + " " * len(f"{i.stub}::Stream {i.stub}::Dispatch(")
            + "const Connection& connection) {\n")
    cases = []
    if root_interface(i):
        cases.append(f"        case {i.cpp}::kRootQueryId:\n"
                     f"            return AnswerRootQuery<{i.name}Marshaller>(request, connection);\n")
    cases += [stub_case(i, op) for op in i.operations]
    return head + """\
    switch (methodId) {
""" + "".join(cases) + """\
        default:
            return Unsupported();
    }
}
"""


def stubs_cpp(m):
    bodies = "\n".join(stub_dispatch(i) for i in m.interfaces)
    return banner("Stub dispatch: for each method id, the marshallers and the operation.") + f"""\
#include <specdbi/stubs.h>

#include "specdbiremote_wires.h"

namespace {NAMESPACE} {{

{bodies}
}}  // namespace {NAMESPACE}
"""


# ---- default implementations ------------------------------------------------------


def unnamed(p):
    """A parameter without its name: a default implementation reads none."""
    return param(p).rsplit(" ", 1)[0]


def default_operation(op):
    head = f"    {op.result.alias} {op.name}("
    params = [unnamed(p) for p in op.params]
    one = wrap(head, params, ") override { return {}; }")
    if "\n" not in one.rstrip("\n"):
        return one
    return wrap(head, params, ") override {") + "        return {};\n    }\n"


def defaults_h(m):
    classes = []
    for i in m.interfaces:
        ops = "".join(default_operation(op) for op in i.operations)
        classes.append(f"""\
// {i.cpp} with every operation answering its default result: a default
// record, an empty list, false, 0, the empty text, the enumerator of value 0
// or an empty reference. Derive from it to implement only what is served.
class {i.name}Default : public {i.cpp} {{
  public:
{ops}}};
""")
    return banner("Default implementations of the remote interfaces.") + f"""\
#pragma once

#include <memory>
#include <string>

#include <specdbi/interfaces.h>

namespace {NAMESPACE} {{

{chr(10).join(classes)}
}}  // namespace {NAMESPACE}
"""


# ---- the marshallers of each argument and result type ---------------------------------


def wires_h(m):
    types = {}
    for i in m.interfaces:
        for op in i.operations:
            for t in [op.result] + [p.type for p in op.params]:
                types.setdefault(wire(t), t)
    aliases = "".join(wire_definition(t) + "\n" for _, t in sorted(types.items()))
    return banner("How each argument and result type of the interfaces travels.") + f"""\
#pragma once

#include <specdbi/remote_framework.h>
#include <specdbi/wire.h>

namespace {NAMESPACE} {{

// Its marshaller, and whether that marshaller takes the interface brokers.
{aliases}
}}  // namespace {NAMESPACE}
"""


def emit(m):
    return {
        "include/specdbi/interfaces.h": interfaces_h(m),
        "include/specdbi/defaults.h": defaults_h(m),
        "include/specdbi/proxies.h": proxies_h(m),
        "include/specdbi/stubs.h": stubs_h(m),
        "src/specdbiremote_wires.h": wires_h(m),
        "src/specdbiproxy_gen.cpp": proxies_cpp(m),
        "src/specdbistub_gen.cpp": stubs_cpp(m),
    }
