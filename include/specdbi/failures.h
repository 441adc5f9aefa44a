// Failures that client code can see, per connection, and the error they raise.
//
// By default a call whose reply never comes is reported and returns a default
// result (a default record, an empty list, false, 0, an empty text), so a lost
// connection looks like "not found". A client that needs to tell them apart
// asks its connection to raise RemoteCallError instead: the exception is then
// the report (no fatal report is made; a trace at level 1 says it was
// raised); and it can ask whether the connection is still open and be told
// once when it closes.
//
// Each function takes any proxy of the connection (the root object from
// Connect or a session from it) and applies to every proxy of that
// connection. A reference that is not a proxy (a local implementation) raises
// std::invalid_argument.
//
// Connecting and registering raise errors of the runtime instead (see
// ISpecdbi::Connect and ISpecdbi::RegisterServer in <specdbi/interfaces.h>).
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>

#include <specdbi/text.h>

namespace trevik::iface::specdbi {

class ISpecdbi;
class IServerSession;

// A call that failed.
//
// kRefused: the library refuses to carry the call: a reference that has no
// wire form, or a stub that has no implementation to call. On the server side
// the runtime answers the request as a lost connection; on the client side
// nothing is sent. This one is raised whether or not the connection asked,
// after its fatal report.
//
// The other reasons come only from a client connection that asked for them
// (ThrowOnCallFailure below): the call got no reply, and instead of returning
// the default result the proxy raises this error, and makes no fatal report.
class RemoteCallError : public std::runtime_error {
  public:
    enum class Reason {
        kRefused,
        kConnectionLost,  // the connection closed, or the server went away, first
        kDeadlinePassed,  // the runtime's deadline for the call passed first
        kServerFailed,    // the server failed the request; the connection stays open
    };

    explicit RemoteCallError(const std::string& what)
        : std::runtime_error(what), reason_(Reason::kRefused) {}
    RemoteCallError(Reason reason, const std::string& what)
        : std::runtime_error(what), reason_(reason) {}

    Reason reason() const noexcept { return reason_; }

  private:
    Reason reason_;
};

// The text form of a reason, as of every enumeration of the library: the
// enumerator's name ("kConnectionLost"), or "unknown RemoteCallError::Reason"
// for a value that names none. ToString<RemoteCallError::Reason> gives the
// same text.
std::ostream& operator<<(std::ostream& out, const RemoteCallError::Reason& reason);

// What a reason means, in the words RemoteCallError's message uses after the
// operation's name: "the connection was lost", "the deadline passed before
// the reply came", "the server failed the request"; for kRefused, whose
// messages name the refusal, "the library refused the call".
const char* ReasonText(RemoteCallError::Reason reason) noexcept;

// From now on, every call through a proxy of this connection that gets no
// reply raises RemoteCallError (reason kConnectionLost, kDeadlinePassed or
// kServerFailed) instead of reporting it and returning the default result: only
// a trace at level 1 (VEMTRACE_LEVEL=1) tells of it; `enable` false returns
// to the default.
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
