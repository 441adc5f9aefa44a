// Failures that client code can see, per connection.
//
// By default a call whose reply never comes is reported and returns a default
// result (a default record, an empty list, false, 0, an empty text), so a lost
// connection looks like "not found". A client that needs to tell them apart
// asks its connection to raise RemoteCallError instead, after the same
// report; and it can ask whether the connection is still open and be told
// once when it closes.
//
// Each function takes any proxy of the connection (the root object from
// Connect or a session from it) and applies to every proxy of that
// connection. A reference that is not a proxy (a local implementation) raises
// std::invalid_argument.
#pragma once

#include <functional>
#include <memory>

namespace trevik::iface::specdbi {

class ISpecdbi;
class IServerSession;

// From now on, every call through a proxy of this connection that gets no
// reply raises RemoteCallError (reason kConnectionLost, kDeadlinePassed or
// kServerFailed) after its report, instead of returning the default result;
// `enable` false returns to the default.
void ThrowOnCallFailure(const std::shared_ptr<ISpecdbi>& proxy, bool enable = true);
void ThrowOnCallFailure(const std::shared_ptr<IServerSession>& proxy, bool enable = true);

// False once the connection has closed: calls on it fail at once.
bool IsConnectionOpen(const std::shared_ptr<ISpecdbi>& proxy);
bool IsConnectionOpen(const std::shared_ptr<IServerSession>& proxy);

// Runs `notice` once when the connection closes (at once when it is closed
// already), on the thread that closes it. The connection keeps `notice` until
// then: it must not hold a proxy of that connection, or neither goes away. It
// must not block.
void OnConnectionClosed(const std::shared_ptr<ISpecdbi>& proxy, std::function<void()> notice);
void OnConnectionClosed(const std::shared_ptr<IServerSession>& proxy, std::function<void()> notice);

}  // namespace trevik::iface::specdbi
