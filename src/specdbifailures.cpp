// Failures code can see: the per-connection choice of RemoteCallError, a
// connection's state and its death notice. They stand on what this runtime
// offers beyond the published contract (why a Send gave no reply, whether a
// connection is closed, listeners told when it closes), so they are kept in
// this unit alone; the rest of the library builds on the contract only.

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include <specdbi/failures.h>
#include <specdbi/proxies.h>
#include <specdbi/remote_framework.h>
#include <specdbi/thread_annotations.h>

#include "report.h"

namespace trevik::iface::specdbi {

namespace {

// The client connections that asked for RemoteCallError. Read only when a call
// has failed, so a lock and a small map are all it takes. An entry is keyed by
// the connection's address and holds it weakly: once the connection is gone
// the entry is dead, and a new connection at the same address is not taken for
// the old one.
class ThrowingConnections {
  public:
    static ThrowingConnections& Instance() {
        static ThrowingConnections* instance = new ThrowingConnections;  // outlives every proxy
        return *instance;
    }

    void Set(const std::shared_ptr<ipc2::ConnectionHandler>& connection, bool enable) {
        detail::MutexLock lock(mutex_);
        std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
        if (enable) {
            entries_[connection.get()] = connection;
        } else {
            entries_.erase(connection.get());
        }
    }

    bool Contains(const std::shared_ptr<ipc2::ConnectionHandler>& connection) {
        detail::MutexLock lock(mutex_);
        const auto it = entries_.find(connection.get());
        return it != entries_.end() && it->second.lock() == connection;
    }

  private:
    detail::Mutex mutex_;
    std::map<const ipc2::ConnectionHandler*, std::weak_ptr<ipc2::ConnectionHandler>> entries_
        SPECDBI_GUARDED_BY(mutex_);
};

template <class Interface>
std::shared_ptr<ipc2::ConnectionHandler> ConnectionOf(const std::shared_ptr<Interface>& proxy) {
    auto* remote = dynamic_cast<RemoteProxy<Interface>*>(proxy.get());
    if (remote == nullptr) {
        throw std::invalid_argument(std::string("not a proxy of ") + Interface::kInterfaceName +
                                    ": it has no connection");
    }
    return remote->GetConnectionHandler();
}

}  // namespace

namespace detail {

void ClearNoReply() {
    ipc2::SetLastSendError(ipc2::SendError::kNone);
}

NoReply TakeNoReply() {
    switch (ipc2::LastSendError()) {
        case ipc2::SendError::kDeadlinePassed:
            return NoReply::kDeadlinePassed;
        case ipc2::SendError::kServerFailed:
            return NoReply::kServerFailed;
        default:
            return NoReply::kConnectionLost;
    }
}

void FailCallIfAsked(const Connection& connection, NoReply why, const char* interfaceName,
                     const char* operation) {
    if (!ThrowingConnections::Instance().Contains(connection)) {
        return;
    }
    using Reason = RemoteCallError::Reason;
    // A transport that gives no reason has lost the connection, as far as the
    // caller can tell.
    Reason reason = Reason::kConnectionLost;
    if (why == NoReply::kDeadlinePassed) {
        reason = Reason::kDeadlinePassed;
    } else if (why == NoReply::kServerFailed) {
        reason = Reason::kServerFailed;
    }
    const std::string message =
        std::string(interfaceName) + "." + operation + ": " + ReasonText(reason);
    // The caller asked to hear of it this way: the exception is the report.
    detail::TraceFailure(
        detail::kUnitProxy, __LINE__,
        (std::string("trevik::iface::specdbi::") + interfaceName + "Proxy::" + operation).c_str(),
        message + " (raised as RemoteCallError)");
    throw RemoteCallError(reason, message);
}

}  // namespace detail

const char* ReasonText(RemoteCallError::Reason reason) noexcept {
    switch (reason) {
        case RemoteCallError::Reason::kConnectionLost:
            return "the connection was lost";
        case RemoteCallError::Reason::kDeadlinePassed:
            return "the deadline passed before the reply came";
        case RemoteCallError::Reason::kServerFailed:
            return "the server failed the request";
        case RemoteCallError::Reason::kRefused:
            break;
    }
    return "the library refused the call";
}

void ThrowOnCallFailure(const std::shared_ptr<ISpecdbi>& proxy, bool enable) {
    ThrowingConnections::Instance().Set(ConnectionOf(proxy), enable);
}

void ThrowOnCallFailure(const std::shared_ptr<IServerSession>& proxy, bool enable) {
    ThrowingConnections::Instance().Set(ConnectionOf(proxy), enable);
}

bool IsConnectionOpen(const std::shared_ptr<ISpecdbi>& proxy) {
    return !ConnectionOf(proxy)->IsClosed();
}

bool IsConnectionOpen(const std::shared_ptr<IServerSession>& proxy) {
    return !ConnectionOf(proxy)->IsClosed();
}

void OnConnectionClosed(const std::shared_ptr<ISpecdbi>& proxy, std::function<void()> notice) {
    ConnectionOf(proxy)->AddCloseListener(std::move(notice));
}

void OnConnectionClosed(const std::shared_ptr<IServerSession>& proxy,
                        std::function<void()> notice) {
    ConnectionOf(proxy)->AddCloseListener(std::move(notice));
}

}  // namespace trevik::iface::specdbi
