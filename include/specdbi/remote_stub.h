// RemoteStub, the server side of one remote object that every generated stub
// (stubs.h) derives from: it reads a request's header, answers the
// reference-count message and the root query, and hands every other method
// id to the generated dispatch of its interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <ipc2/ipc2.h>
#include <specdbi/brokers.h>
#include <specdbi/remote_reports.h>
#include <specdbi/remote_wire.h>
#include <specdbi/wire_format.h>
#include <specdbi/wire_word.h>

namespace trevik::iface::specdbi {

namespace detail {

// The interface version that a root query answers.
const std::string& ServerVersion();

}  // namespace detail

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
        const auto methodId = static_cast<std::uint32_t>(wire::LoadWord(header + kModuleByteSize));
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
    // before the implementation runs (its buffer goes then, though the runtime
    // still holds the stream: see ConnectionHandler::Free), and a reply of
    // exactly the result's size.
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

    // `operation` (registerClient), telling the connection first the name
    // the client gives itself, which the stand-in runtime keeps for the
    // server's watchers. A runtime of the bare contract has no such seam.
    template <class Operation>
    static auto NamingClient(const Connection& connection, Operation operation) {
        return [&connection, operation](Interface& implementation, std::string name) {
            TellClientName(*connection, name);
            return std::invoke(operation, implementation, name);
        };
    }
    template <class Handler>
    static void TellClientName(Handler& connection, const std::string& name) {
        if constexpr (requires { connection.SetClientName(name); }) {
            connection.SetClientName(name);
        }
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
