"""Emits the interface version and the protocol checksum."""

from .cppfmt import banner
from .model import NAMESPACE


def emit(m):
    text = banner("Interface version and protocol checksum.") + f"""#pragma once

namespace {NAMESPACE} {{

// The interface version that a client and a server compare when they meet.
inline constexpr const char* kInterfaceVersion = "{m.version}";

// Names this revision of the interface description. It changes exactly when
// something that shapes the wire changes (an enumerator, a field, a type, an
// operation or a method id), never for comments or parameter names.
inline constexpr const char* kProtocolChecksum = "{m.checksum}";

}}  // namespace {NAMESPACE}
"""
    return {"include/specdbi/version.h": text}
