// RemoteProxy, the client side of one remote object that every generated
// proxy (proxies.h) derives from: it builds, sends and reads one request and
// reply per call, and tells the server its reference count when it dies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include <ipc2/ipc2.h>
#include <specdbi/brokers.h>
#include <specdbi/remote_reports.h>
#include <specdbi/remote_wire.h>
#include <specdbi/thread_annotations.h>
#include <specdbi/wire_format.h>

namespace trevik::iface::specdbi {

namespace detail {

// The reference-count message (unit specdbiproxy). A count above what the
// message's 32-bit field holds goes in several messages, none above the
// largest, that add up to it.
void SendReferenceCount(const Connection& connection, std::int32_t objectId,
                        std::uint8_t moduleByte, std::int32_t methodId, std::int64_t count);

}  // namespace detail

// Client side of one remote object: the interface's operations become
// requests to the object's stub. The count is the number of references to the
// object that this connection has received; the proxy sends it to the stub in
// the reference-count message when the last shared reference to it goes.
//
// Interface supplies kInterfaceName and kReferenceCountId.
template <class Interface>
class RemoteProxy : public Interface, public ipc2::IProxy {
  public:
    RemoteProxy(std::int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
                std::shared_ptr<InterfaceBrokers> brokers)
        : objectId_(objectId),
          connection_(std::move(connection)),
          brokers_(std::move(brokers)),
          moduleByte_(connection_->GetModuleId(kModuleName)) {}

    RemoteProxy(const RemoteProxy&) = delete;
    RemoteProxy& operator=(const RemoteProxy&) = delete;

    // Releases the remote references; a failure here has no one left to reach.
    ~RemoteProxy() override {
        try {
            RemoteProxy::ReleaseReferences();
        } catch (...) {
        }
    }

    virtual std::shared_ptr<ipc2::ConnectionHandler> GetConnectionHandler() { return connection_; }

    // Sends the reference-count message and makes the connection forget this
    // proxy. A lost connection is no failure here: the server side has let go
    // of its stubs already.
    virtual void ReleaseReferences() {
        std::int64_t count = 0;
        {
            detail::MutexLock lock(mutex_);
            count = count_;
        }
        detail::SendReferenceCount(connection_, objectId_, moduleByte_,
                                   Interface::kReferenceCountId, count);
    }

    std::int32_t GetObjectId() override { return objectId_; }

    // A hostile server can make a client receive one reference billions of
    // times, so the count is wider than the wire's; it stops at the largest
    // 64-bit value rather than overflow.
    void IncreaseReferenceCount() override {
        detail::MutexLock lock(mutex_);
        if (count_ < std::numeric_limits<std::int64_t>::max()) {
            ++count_;
        }
    }

    // Takes back one receipt: the runtime counted a reference here that
    // decoding then rejected (it named this proxy as another interface).
    void WithdrawReceipt() {
        detail::MutexLock lock(mutex_);
        if (count_ > 1) {
            --count_;
        }
    }

    // The references this connection has received for the object so far.
    std::int64_t ReferenceCount() {
        detail::MutexLock lock(mutex_);
        return count_;
    }

    std::uint8_t ModuleByte() const { return moduleByte_; }

  protected:
    // The call sequence: a request of exactly the header and the arguments'
    // sizes, sent expecting a reply, and the result read from that reply. When
    // the connection is lost first, the report names the operation and the
    // result is a default value; nothing is read from the missing reply. A
    // connection that asked for it raises RemoteCallError instead, which is
    // then the only report.
    template <class ResultWire, class... ArgWires, class... Args>
    auto Call(const char* operation, std::int32_t methodId, const Args&... args) {
        static_assert(sizeof...(ArgWires) == sizeof...(Args), "one wire type per argument");
        using Result =
            decltype(ResultWire::Decode(std::declval<detail::Stream>(), connection_, brokers_));
        // Summed in 64 bits: arguments may add up to more than a message can
        // hold, and such a call is refused before anything is allocated.
        const std::int64_t size =
            (std::int64_t{kRequestHeaderSize} + ... + Checked(ArgWires::SizeOf(args)));
        if (size > std::numeric_limits<std::int32_t>::max()) {
            detail::ReportLostConnection(Interface::kInterfaceName, operation);
            return Result{};
        }
        auto request = connection_->Allocate(static_cast<std::size_t>(size));
        detail::WriteRequestHeader(request, objectId_, moduleByte_, methodId, connection_);
        (ArgWires::Encode(request, args, connection_, brokers_), ...);
        detail::ClearNoReply();
        // Given up to the runtime, which keeps it: a transport may then pass
        // it on as it is rather than copy it.
        const auto reply = connection_->Send(std::move(request), true);
        if (!reply) {
            const detail::NoReply why = detail::TakeNoReply();  // before the report can call out
            detail::FailCallIfAsked(connection_, why, Interface::kInterfaceName, operation);
            detail::ReportLostConnection(Interface::kInterfaceName, operation);
            return Result{};
        }
        Result result = ResultWire::Decode(reply, connection_, brokers_);
        connection_->Free(reply);
        return result;
    }

    const std::shared_ptr<InterfaceBrokers>& Brokers() const { return brokers_; }

    // For tests: a count as a long-lived connection may reach it.
    void SetReferenceCountForTesting(std::int64_t count) {
        detail::MutexLock lock(mutex_);
        count_ = count;
    }

  private:
    // A negative size is a size that did not fit its 32 bits: larger than any
    // message.
    static std::int64_t Checked(std::int32_t size) {
        return size < 0 ? std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1 : size;
    }

    std::int32_t objectId_;
    std::shared_ptr<ipc2::ConnectionHandler> connection_;
    std::shared_ptr<InterfaceBrokers> brokers_;
    std::uint8_t moduleByte_;
    detail::Mutex mutex_;
    std::int64_t count_ SPECDBI_GUARDED_BY(mutex_) = 1;
};

}  // namespace trevik::iface::specdbi
