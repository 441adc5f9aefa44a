// The remote-call spine that the proxies and stubs of both interfaces share.
//
// A request is a header (object id, module byte, method id) followed by the
// arguments; a reply holds the results only (wire_format.h gives the byte
// layout and its sizes). RemoteProxy builds, sends and reads one such exchange
// per call and tells the server its reference count when it dies; RemoteStub
// reads the header, answers the reference-count message and hands every other
// method id to the generated dispatch of its interface. The generated proxies
// and stubs (proxies.h, stubs.h) only name method ids, marshallers and
// implementation operations; the root interface's stub also names its
// reference marshaller for the root query.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <ipc2/ipc2.h>
#include <specdbi/brokers.h>
#include <specdbi/failures.h>
#include <specdbi/reference_marshallers.h>
#include <specdbi/wire_format.h>

namespace trevik::iface::specdbi {

namespace ipc2 = trevik::proglibs::ipc2;

// The module whose byte every request carries.
inline constexpr const char* kModuleName = "specdbi";

namespace detail {

using Stream = std::shared_ptr<ipc2::ByteStream>;
using Connection = std::shared_ptr<ipc2::ConnectionHandler>;
using Brokers = std::shared_ptr<InterfaceBrokers>;

// The runtime's integer form, 4 bytes least significant first, at `at`.
inline void StoreInt(std::uint8_t* at, std::int32_t value) noexcept {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < kWireWordSize; ++i) {
        at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
}

inline std::int32_t LoadInt(const std::uint8_t* at) noexcept {
    std::uint32_t bits = 0;
    for (int i = 0; i < kWireWordSize; ++i) {
        bits |= std::uint32_t{at[i]} << (8 * i);
    }
    return static_cast<std::int32_t>(bits);
}

// The primitives of a call's arguments and results in the runtime's forms,
// with the stream's own Write and Read: no marshaller call, and so no copy of
// the stream's and the connection's shared references, per value.
inline void WriteText(const Stream& stream, const std::string& text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        // No length form; the runtime's marshaller says so in its own terms.
        ipc2::StringMarshaller::Encode(stream, text, nullptr);
        return;
    }
    std::uint8_t length[kWireWordSize];
    StoreInt(length, static_cast<std::int32_t>(text.size()));
    stream->Write(length, sizeof length);
    stream->Write(text.data(), text.size());
}

// A text that the unread bytes hold whole is taken in place; anything else is
// left to the runtime's marshaller, which fails as the runtime fails.
inline std::string ReadText(const Stream& stream, const Connection& connection) {
    const std::size_t left = stream->Remaining();
    if (left >= kWireWordSize) {
        const auto held = stream->Bytes();
        const std::uint8_t* at = held.data() + (held.size() - left);
        const std::int32_t length = LoadInt(at);
        if (length >= 0 && static_cast<std::size_t>(length) <= left - kWireWordSize) {
            stream->Read(kWireWordSize + static_cast<std::size_t>(length));
            return std::string(reinterpret_cast<const char*>(at) + kWireWordSize,
                               static_cast<std::size_t>(length));
        }
    }
    return ipc2::StringMarshaller::Decode(stream, connection);
}

// Object id, module byte and method id.
void WriteRequestHeader(const Stream& request, std::int32_t objectId, std::uint8_t moduleByte,
                        std::int32_t methodId, const Connection& connection);

// Proxy side (unit specdbiproxy).
void ReportLostConnection(const char* interfaceName, const char* operation);
// Why a Send gave no reply, as far as the runtime says; a runtime that says
// nothing has lost the connection.
enum class NoReply { kConnectionLost, kDeadlinePassed, kServerFailed };
// Before a Send, so that a transport that gives no reason is not taken for
// the last one that did; after an empty reply, the reason.
void ClearNoReply();
NoReply TakeNoReply();
// After the report: raises RemoteCallError with the reason the runtime gave
// when `connection` asked for it, and returns otherwise.
void FailCallIfAsked(const Connection& connection, NoReply why, const char* interfaceName,
                     const char* operation);
// A count above what the message's 32-bit field holds goes in several
// messages, none above the largest, that add up to it.
void SendReferenceCount(const Connection& connection, std::int32_t objectId,
                        std::uint8_t moduleByte, std::int32_t methodId, std::int64_t count);

// Stub side (unit specdbistub).
void ReportUnsupportedMethod(const char* interfaceName);
void ReportNegativeReferenceCount(const char* interfaceName);
// Reports that the stub has no implementation, then raises RemoteCallError.
[[noreturn]] void ThrowNoImplementation(const char* interfaceName);
// The interface version that a root query answers.
const std::string& ServerVersion();

}  // namespace detail

// How a value travels: through its marshaller, which takes the interface
// brokers (WithBrokers) or not (Plain). Both give the one shape that the call
// sequence and the receive skeleton use.
template <class Marshaller>
struct Plain {
    template <class T>
    static std::int32_t SizeOf(const T& value) {
        return Marshaller::SizeOf(value);
    }
    template <class T>
    static void Encode(const detail::Stream& stream, const T& value,
                       const detail::Connection& connection, const detail::Brokers&) {
        Marshaller::Encode(stream, value, connection);
    }
    static auto Decode(const detail::Stream& stream, const detail::Connection& connection,
                       const detail::Brokers&) {
        return Marshaller::Decode(stream, connection);
    }
};

// Texts, integers and booleans in the runtime's forms through the stream
// itself (see detail::WriteText).
template <>
struct Plain<ipc2::StringMarshaller> {
    static std::int32_t SizeOf(const std::string& value) {
        return ipc2::StringMarshaller::SizeOf(value);
    }
    static void Encode(const detail::Stream& stream, const std::string& value,
                       const detail::Connection&, const detail::Brokers&) {
        detail::WriteText(stream, value);
    }
    static std::string Decode(const detail::Stream& stream, const detail::Connection& connection,
                              const detail::Brokers&) {
        return detail::ReadText(stream, connection);
    }
};

template <>
struct Plain<ipc2::IntMarshaller> {
    static std::int32_t SizeOf(std::int32_t value) { return ipc2::IntMarshaller::SizeOf(value); }
    static void Encode(const detail::Stream& stream, std::int32_t value, const detail::Connection&,
                       const detail::Brokers&) {
        std::uint8_t bytes[kWireWordSize];
        detail::StoreInt(bytes, value);
        stream->Write(bytes, sizeof bytes);
    }
    static std::int32_t Decode(const detail::Stream& stream, const detail::Connection&,
                               const detail::Brokers&) {
        return detail::LoadInt(stream->Read(kWireWordSize));
    }
};

template <>
struct Plain<ipc2::BoolMarshaller> {
    static std::int32_t SizeOf(bool value) { return ipc2::BoolMarshaller::SizeOf(value); }
    static void Encode(const detail::Stream& stream, bool value, const detail::Connection&,
                       const detail::Brokers&) {
        const std::uint8_t byte = value ? 1 : 0;
        stream->Write(&byte, kWireFlagSize);
    }
    static bool Decode(const detail::Stream& stream, const detail::Connection&,
                       const detail::Brokers&) {
        return *stream->Read(kWireFlagSize) != 0;
    }
};

template <class Marshaller>
struct WithBrokers {
    template <class T>
    static std::int32_t SizeOf(const T& value) {
        return Marshaller::SizeOf(value);
    }
    template <class T>
    static void Encode(const detail::Stream& stream, const T& value,
                       const detail::Connection& connection, const detail::Brokers& brokers) {
        Marshaller::Encode(stream, value, connection, brokers);
    }
    static auto Decode(const detail::Stream& stream, const detail::Connection& connection,
                       const detail::Brokers& brokers) {
        return Marshaller::Decode(stream, connection, brokers);
    }
};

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
            std::lock_guard lock(mutex_);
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
        std::lock_guard lock(mutex_);
        if (count_ < std::numeric_limits<std::int64_t>::max()) {
            ++count_;
        }
    }

    // Takes back one receipt: the runtime counted a reference here that
    // decoding then rejected (it named this proxy as another interface).
    void WithdrawReceipt() {
        std::lock_guard lock(mutex_);
        if (count_ > 1) {
            --count_;
        }
    }

    // The references this connection has received for the object so far.
    std::int64_t ReferenceCount() {
        std::lock_guard lock(mutex_);
        return count_;
    }

    std::uint8_t ModuleByte() const { return moduleByte_; }

  protected:
    // The call sequence: a request of exactly the header and the arguments'
    // sizes, sent expecting a reply, and the result read from that reply. When
    // the connection is lost first, the report names the operation and the
    // result is a default value; nothing is read from the missing reply. A
    // connection that asked for it raises RemoteCallError instead.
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
            detail::ReportLostConnection(Interface::kInterfaceName, operation);
            detail::FailCallIfAsked(connection_, why, Interface::kInterfaceName, operation);
            return Result{};
        }
        Result result = ResultWire::Decode(reply, connection_, brokers_);
        connection_->Free(reply);
        return result;
    }

    const std::shared_ptr<InterfaceBrokers>& Brokers() const { return brokers_; }

    // For tests: a count as a long-lived connection may reach it.
    void SetReferenceCountForTesting(std::int64_t count) {
        std::lock_guard lock(mutex_);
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
    std::int64_t count_ = 1;
    std::mutex mutex_;  // guards count_
};

// Lets a stub hand its connection a shared reference to itself. The broker that
// makes the stub sets it; a stub made any other way has none, and its
// reference-count message fails with std::bad_weak_ptr.
class StubSelfReference {
  public:
    // Keeps a self-reference that is already set and alive.
    void SetSelfReference(const std::shared_ptr<ipc2::IStub>& self) {
        if (self_.expired()) {
            self_ = self;
        }
    }

  protected:
    std::shared_ptr<ipc2::IStub> SelfReference() const {
        return std::shared_ptr<ipc2::IStub>(self_);  // std::bad_weak_ptr when empty
    }

  private:
    std::weak_ptr<ipc2::IStub> self_;
};

// Server side of one remote object: receives the requests addressed to it on
// one connection and answers them from the implementation, which it keeps
// alive. The count is the number of references to the object sent out over
// this connection and not yet released by the client.
//
// Derived (the generated stub) supplies
//   Stream Dispatch(std::uint32_t methodId, const Stream& request, const Connection& connection)
// for every method id but the reference-count message; Interface supplies
// kInterfaceName and kReferenceCountId.
template <class Derived, class Interface>
class RemoteStub : public ipc2::IStub, public StubSelfReference {
  public:
    RemoteStub(void* object, std::int32_t objectId,
               std::shared_ptr<ipc2::ConnectionHandler> connection,
               std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<Interface> implementation)
        : object_(object),
          objectId_(objectId),
          implementation_(std::move(implementation)),
          connection_(std::move(connection)),
          brokers_(std::move(brokers)),
          moduleByte_(connection_->GetModuleId(kModuleName)) {}

    RemoteStub(const RemoteStub&) = delete;
    RemoteStub& operator=(const RemoteStub&) = delete;

    std::int32_t GetObjectId() override { return objectId_; }
    void* GetObjectKey() override { return object_; }

    // The receive skeleton. The runtime has taken the object id off already.
    // Method ids are compared unsigned, so a negative one is simply unknown.
    std::shared_ptr<ipc2::ByteStream> Receive(
        std::shared_ptr<ipc2::ByteStream> request,
        std::shared_ptr<ipc2::ConnectionHandler> connection) override {
        // The module byte (nothing here depends on it) and the method id, at once.
        const std::uint8_t* header = request->Read(kModuleByteSize + kWireWordSize);
        const auto methodId = static_cast<std::uint32_t>(detail::LoadInt(header + kModuleByteSize));
        if (methodId == static_cast<std::uint32_t>(Interface::kReferenceCountId)) {
            return AnswerReferenceCount(request, connection);
        }
        return static_cast<Derived&>(*this).Dispatch(methodId, request, connection);
    }

    // Counts are changed by the runtime under its table lock; the atomic keeps a
    // count read elsewhere (tests, diagnostics) well defined.
    void IncreaseReferenceCount() override { count_.fetch_add(1); }

    // Returns the new count, negative or not; below 0 it is reported.
    std::int32_t DecreaseReferenceCount(std::int32_t n) override {
        const std::int32_t before = count_.fetch_sub(n);
        // Wraps as the atomic does, rather than overflowing on a hostile count.
        const auto after = static_cast<std::int32_t>(static_cast<std::uint32_t>(before) -
                                                     static_cast<std::uint32_t>(n));
        if (after < 0) {
            detail::ReportNegativeReferenceCount(Interface::kInterfaceName);
        }
        return after;
    }

    bool QueryMethodFlag(std::int32_t) override { return true; }

    std::shared_ptr<Interface> getImplementation() const { return implementation_; }

    std::int32_t ReferenceCount() const { return count_.load(); }
    std::uint8_t ModuleByte() const { return moduleByte_; }
    std::shared_ptr<ipc2::ConnectionHandler> GetConnectionHandler() const { return connection_; }

  protected:
    using Stream = std::shared_ptr<ipc2::ByteStream>;
    using Connection = std::shared_ptr<ipc2::ConnectionHandler>;

    // One operation: the arguments decoded in order, the request given back
    // before the implementation runs, and a reply of exactly the result's size.
    // The result outlives the reply's encoding: it goes with the reply (see
    // KeepUntilWritten), so that the runtime writes the reply first.
    template <class ResultWire, class... ArgWires, class Operation>
    Stream Answer(const Stream& request, const Connection& connection, Operation operation) {
        // Braced initialisation decodes the arguments left to right.
        std::tuple<decltype(ArgWires::Decode(request, connection, brokers_))...> arguments{
            ArgWires::Decode(request, connection, brokers_)...};
        connection->Free(request);
        Interface& implementation = Implementation();
        auto result = std::apply(
            [&](auto&... argument) {
                return std::invoke(operation, implementation, std::move(argument)...);
            },
            arguments);
        auto reply = connection->Allocate(static_cast<std::size_t>(ResultWire::SizeOf(result)));
        ResultWire::Encode(reply, result, connection, brokers_);
        return KeepUntilWritten(std::move(reply), std::move(result));
    }

    // The root query of the root interface, whose reference marshaller is
    // SelfMarshaller: this stub's implementation as a reference, then the
    // interface version.
    template <class SelfMarshaller>
    Stream AnswerRootQuery(const Stream& request, const Connection& connection) {
        const std::string& version = detail::ServerVersion();
        auto reply = connection->Allocate(static_cast<std::size_t>(
            SelfMarshaller::SizeOf(implementation_) + ipc2::StringMarshaller::SizeOf(version)));
        connection->Free(request);
        Implementation();  // no reference without an object behind it
        SelfMarshaller::Encode(reply, implementation_, connection, brokers_);
        ipc2::StringMarshaller::Encode(reply, version, connection);
        return reply;
    }

    // A method id that this stub does not serve: reported, not answered.
    Stream Unsupported() {
        detail::ReportUnsupportedMethod(Interface::kInterfaceName);
        return nullptr;
    }

  private:
    // The reply, holding on to the result it was encoded from: the runtime
    // lets go of a reply once it has written it, and only then is the result
    // destroyed. Tearing down a large result (a list of records) so no longer
    // holds up its answer. A result with nothing to tear down goes at once.
    template <class Result>
    static Stream KeepUntilWritten(Stream reply, Result result) {
        if constexpr (std::is_trivially_destructible_v<Result>) {
            return reply;
        } else {
            struct Kept {
                Stream reply;
                Result result;  // destroyed first
            };
            auto kept = std::make_shared<Kept>(Kept{std::move(reply), std::move(result)});
            ipc2::ByteStream* stream = kept->reply.get();
            return Stream(std::move(kept), stream);
        }
    }

    // A stub may be made without an implementation (a server registered with
    // none); the request then fails rather than calling through nothing.
    Interface& Implementation() const {
        if (!implementation_) {
            detail::ThrowNoImplementation(Interface::kInterfaceName);
        }
        return *implementation_;
    }

    // The client let go of `count` references: the connection drops the stub
    // when that was the last.
    Stream AnswerReferenceCount(const Stream& request, const Connection& connection) {
        const std::int32_t count = ipc2::IntMarshaller::Decode(request, connection);
        connection->DecreaseStubReferenceCount(SelfReference(), count, Interface::kInterfaceName);
        auto reply = connection->Allocate(0);
        connection->Free(request);
        return reply;
    }

    void* object_;
    std::int32_t objectId_;
    std::shared_ptr<Interface> implementation_;
    std::shared_ptr<ipc2::ConnectionHandler> connection_;
    std::shared_ptr<InterfaceBrokers> brokers_;
    std::atomic<std::int32_t> count_{1};
    std::uint8_t moduleByte_;
};

}  // namespace trevik::iface::specdbi
