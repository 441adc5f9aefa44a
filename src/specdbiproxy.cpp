// Proxies: the parts of the call sequence that are the same for every
// operation of every interface, and the per-connection choices of a client.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <specdbi/failures.h>
#include <specdbi/proxies.h>
#include <specdbi/remote_framework.h>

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
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
        if (enable) {
            entries_[connection.get()] = connection;
        } else {
            entries_.erase(connection.get());
        }
    }

    bool Contains(const std::shared_ptr<ipc2::ConnectionHandler>& connection) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(connection.get());
        return it != entries_.end() && it->second.lock() == connection;
    }

  private:
    std::mutex mutex_;
    std::map<const ipc2::ConnectionHandler*, std::weak_ptr<ipc2::ConnectionHandler>> entries_;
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

// The runtime's forms of an integer, a byte and an integer, in one Write.
void WriteRequestHeader(const Stream& request, std::int32_t objectId, std::uint8_t moduleByte,
                        std::int32_t methodId, const Connection&) {
    std::uint8_t header[kRequestHeaderSize];
    StoreInt(header + kObjectIdOffset, objectId);
    header[kModuleByteOffset] = moduleByte;
    StoreInt(header + kMethodIdOffset, methodId);
    request->Write(header, sizeof header);
}

void ReportLostConnection(const char* interfaceName, const char* operation) {
    const std::string function =
        std::string("trevik::iface::specdbi::") + interfaceName + "Proxy::" + operation;
    ReportFatal(
        kUnitProxy, __LINE__, function.c_str(),
        LiteralFormat(std::string("The connection was lost unexpectedly during method "
                                  "call but '") +
                      interfaceName + "." + operation + "' has a return value or out params!"));
}

void FailCallIfAsked(const Connection& connection, ipc2::SendError why, const char* interfaceName,
                     const char* operation) {
    if (!ThrowingConnections::Instance().Contains(connection)) {
        return;
    }
    using Reason = RemoteCallError::Reason;
    // A transport that gives no reason has lost the connection, as far as the
    // caller can tell.
    Reason reason = Reason::kConnectionLost;
    const char* what = "the connection was lost";
    if (why == ipc2::SendError::kDeadlinePassed) {
        reason = Reason::kDeadlinePassed;
        what = "the deadline passed before the reply came";
    } else if (why == ipc2::SendError::kServerFailed) {
        reason = Reason::kServerFailed;
        what = "the server failed the request";
    }
    throw RemoteCallError(reason, std::string(interfaceName) + "." + operation + ": " + what);
}

void SendReferenceCount(const Connection& connection, std::int32_t objectId,
                        std::uint8_t moduleByte, std::int32_t methodId, std::int64_t count) {
    constexpr std::int64_t kLargestPiece = std::numeric_limits<std::int32_t>::max();
    do {
        const std::int64_t piece = std::min(count, kLargestPiece);
        count -= piece;
        auto request = connection->Allocate(kReferenceCountMessageSize);
        WriteRequestHeader(request, objectId, moduleByte, methodId, connection);
        ipc2::IntMarshaller::Encode(request, static_cast<std::int32_t>(piece), connection);
        // An empty reply (a lost connection) is given back like any other.
        connection->Free(connection->Send(std::move(request), true));
    } while (count > 0);
    connection->RemoveProxy(objectId);
}

}  // namespace detail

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
