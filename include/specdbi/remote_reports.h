// The out-of-line reports of proxies and stubs, and why a call got no reply.
// A proxy reports a call that got no reply or, when its connection asked for
// it, raises RemoteCallError instead (failures.h); a stub reports a method id it does
// not serve, a reference count below zero and a call it has no implementation
// for. Defined in src/specdbiproxy.cpp, src/specdbistub.cpp and
// src/specdbifailures.cpp, where the report texts are.
#pragma once

#include <specdbi/remote_wire.h>

namespace trevik::iface::specdbi {

namespace detail {

// Proxy side.
void ReportLostConnection(const char* interfaceName, const char* operation);
// Why a Send gave no reply, as far as the runtime says; a runtime that says
// nothing has lost the connection.
enum class NoReply { kConnectionLost, kDeadlinePassed, kServerFailed };
// Before a Send, so that a transport that gives no reason is not taken for
// the last one that did; after an empty reply, the reason.
void ClearNoReply();
NoReply TakeNoReply();
// Before the report: raises RemoteCallError with the reason the runtime gave
// when `connection` asked for it (the caller hears of the failure from it, so
// it is no fatal report, only a trace at level 1), and returns otherwise.
void FailCallIfAsked(const Connection& connection, NoReply why, const char* interfaceName,
                     const char* operation);

// Stub side.
void ReportUnsupportedMethod(const char* interfaceName);
void ReportNegativeReferenceCount(const char* interfaceName);
// Reports that the stub has no implementation, then raises RemoteCallError.
[[noreturn]] void ThrowNoImplementation(const char* interfaceName);

}  // namespace detail

}  // namespace trevik::iface::specdbi
