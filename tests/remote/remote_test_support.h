// Helpers of the remote-object tests: a connection that records what is sent
// and answers with prepared replies, byte builders, captured reports, and
// small implementations of both interfaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <ipc2/ipc2.h>
#include <specdbi/specdbi.h>
#include <vemtrace/vemtrace.h>

namespace remote_test {

namespace specdbi = trevik::iface::specdbi;
namespace ipc2 = trevik::proglibs::ipc2;

using Bytes = std::vector<std::uint8_t>;

// The cast to unsigned comes first so that the shifts work on the plain bit pattern. The low byte
// goes first: Int(-7) gives F9 FF FF FF, and Int(11504) gives F0 2C 00 00.
inline Bytes Int(std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

// The prefix is the number of bytes, taken from size(), and no terminator follows. Text("RD")
// gives 02 00 00 00 52 44, and an embedded NUL is counted and copied like other bytes.
inline Bytes Text(const std::string& text) {
    Bytes bytes = Int(static_cast<std::int32_t>(text.size()));
    for (const char c : text) {  // (vector::insert trips a false -Warray-bounds of g++ 12)
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
    return bytes;
}

// Joins the parts in the order given. An empty part adds nothing, so StubRequest without arguments
// yields just the header.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        for (const std::uint8_t byte : part) {
            all.push_back(byte);
        }
    }
    return all;
}

// Nine bytes in all: the object id at offsets 0 to 3, the module byte at 4 and the method id at 5
// to 8. VersionedRootStub::Receive relies on these offsets. The braces around module make a vector
// that holds that one byte, not a vector of that length.
inline Bytes Header(std::int32_t objectId, std::uint8_t module, std::int32_t methodId) {
    return Cat({Int(objectId), {module}, Int(methodId)});
}

// Makes a copy, so the result stays valid after the stream has been freed or changed.
inline Bytes BytesOf(const std::shared_ptr<ipc2::ByteStream>& stream) {
    const auto span = stream->Bytes();
    return Bytes(span.begin(), span.end());
}

// What a stub's Receive gets: the runtime has taken the object id off already.
inline std::shared_ptr<ipc2::ByteStream> StubRequest(std::uint8_t module, std::int32_t methodId,
                                                     const Bytes& arguments = {}) {
    // The object id is a zero filler here; it is only there to be skipped below.
    auto stream =
        std::make_shared<ipc2::ByteStream>(Cat({Int(0), {module}, Int(methodId), arguments}));
    // Moves the read position past the four id bytes, so that the next read starts at the module
    // byte.
    stream->Read(4);
    return stream;
}

// Records every request and answers each with the next prepared reply; with
// none prepared (or a prepared loss) the connection behaves as lost.
class RecordingConnection : public ipc2::ConnectionHandler {
  public:
    // The module byte is what GetModuleId answers for "specdbi"; a test that compares sent headers
    // has to expect the same value there.
    explicit RecordingConnection(bool server, std::uint8_t moduleByte = 7)
        : server_(server), moduleByte_(moduleByte) {}

    // Replies go out in the order they were prepared. After Reply(a) and ReplyLost(), the first
    // call returns a, the second null, and a third null as well because the queue is empty. The
    // expectReply flag is only recorded: a call that expects no reply still uses up a prepared
    // one.
    std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream> request,
                                           bool expectReply) override {
        std::lock_guard lock(mutex_);
        // Recorded before the reply is looked up, so a request whose reply is lost shows up in
        // Sent() too.
        sent_.push_back(BytesOf(request));
        expectReply_.push_back(expectReply);
        if (replies_.empty()) {
            return nullptr;
        }
        // Moved out before pop_front destroys the element.
        std::optional<Bytes> next = std::move(replies_.front());
        replies_.pop_front();
        // A prepared loss holds its place in the queue and gives null. An empty Bytes is not a
        // loss: it gives a stream without content.
        return next ? std::make_shared<ipc2::ByteStream>(std::move(*next)) : nullptr;
    }
    // Needs no lock, since server_ is set in the constructor and not changed afterwards.
    bool IsServer() override { return server_; }
    // Logs the name before answering, repeated queries included, so that a test can tell how often
    // the module was looked up. Names other than "specdbi" get 0.
    std::uint8_t GetModuleId(const std::string& moduleName) override {
        std::lock_guard lock(mutex_);
        moduleQueries_.push_back(moduleName);
        return moduleName == "specdbi" ? moduleByte_ : 0;
    }

    using ConnectionHandler::SetFreshStubIdsForTesting;

    void Reply(Bytes bytes) {
        std::lock_guard lock(mutex_);
        replies_.emplace_back(std::move(bytes));
    }
    // Queues a lost reply between real ones; at the end of the queue it has the same effect as
    // preparing nothing.
    void ReplyLost() {
        std::lock_guard lock(mutex_);
        replies_.emplace_back(std::nullopt);
    }
    // Returns a copy made under the lock, so the caller can inspect it while other threads go on
    // sending.
    std::vector<Bytes> Sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<bool> ExpectedReplies() {
        std::lock_guard lock(mutex_);
        return expectReply_;
    }
    std::vector<std::string> ModuleQueries() {
        std::lock_guard lock(mutex_);
        return moduleQueries_;
    }

  private:
    // Guards the reply queue and the three records; server_ and moduleByte_ stay as constructed.
    std::mutex mutex_;
    bool server_;
    std::uint8_t moduleByte_;
    // An entry without a value stands for a lost reply.
    std::deque<std::optional<Bytes>> replies_;
    std::vector<Bytes> sent_;
    // Runs parallel to sent_: Send appends to both under one lock, so equal indexes belong to the
    // same call.
    std::vector<bool> expectReply_;
    std::vector<std::string> moduleQueries_;
};

// The fatal reports among the captured entries.
inline std::vector<vemtrace::Entry> Fatals(const vemtrace::Capture& capture) {
    std::vector<vemtrace::Entry> fatals;
    for (auto& entry : capture.Entries()) {
        if (entry.fatal) {
            fatals.push_back(entry);
        }
    }
    return fatals;
}

// Kind, code and component are fixed; only unit, function and message vary from test to test. The
// message must be equal as a whole, not just contain the text.
MATCHER_P3(Report, unit, function, message, "") {
    return arg.fatal && arg.kind == 1 && arg.code == 11504 && arg.component == "SPECDBI" &&
           arg.unit == unit && arg.function == function && arg.message == message;
}

// Every operation mocked; one added to the interface answers its default.
class MockSession : public specdbi::ServerSessionDefault {
  public:
    // Here and below, override makes a changed interface signature a compile error; without it the
    // mock would silently stop overriding the operation.
    MOCK_METHOD(specdbi::Precondition, getPrecondition, (const std::string&, const std::string&),
                (override));
    MOCK_METHOD(bool, isTestImplemented, (const std::string&, const std::string&), (override));
    MOCK_METHOD(bool, isTestCsnImplemented, (const std::string&, const std::string&), (override));
    MOCK_METHOD(bool, isEiItemCsnImplemented, (const std::string&, const std::string&), (override));
    MOCK_METHOD(specdbi::EiItems, getFilteredEiItems, (specdbi::Scope), (override));
    MOCK_METHOD(specdbi::EiItem, getEiItemByTechMri, (const std::string&, const std::string&),
                (override));
    MOCK_METHOD(specdbi::EiItem, getEiItemBySrvcMri, (const std::string&, const std::string&),
                (override));
    MOCK_METHOD(specdbi::EiItem, getEiItemBySrvcMriAndCsn, (const std::string&, const std::string&),
                (override));
    MOCK_METHOD(specdbi::EiItem, getUsageCounter, (const std::string&, const std::string&),
                (override));
    MOCK_METHOD(specdbi::Tests, getTests, (specdbi::Scope), (override));
    MOCK_METHOD(specdbi::Test, getTest, (const std::string&, const std::string&), (override));
    MOCK_METHOD(specdbi::Test, getTestBySrvcMriAndCsn, (const std::string&, const std::string&),
                (override));
    MOCK_METHOD(specdbi::Errors, getErrors, (), (override));
    MOCK_METHOD(specdbi::Errors, getErrorsSorted, (), (override));
    MOCK_METHOD(specdbi::Error, getErrorByTechnicalMriAndId,
                (const std::string&, const std::string&), (override));
    MOCK_METHOD(specdbi::Error, getErrorByTechnicalMri, (const std::string&, const std::string&),
                (override));
    MOCK_METHOD(std::string, getErrorDescription, (const std::string&), (override));
    MOCK_METHOD(bool, isErrorImplemented, (const std::string&, const std::string&), (override));
    MOCK_METHOD(specdbi::SpecdbResultList, getTreePart,
                (const std::string&, const specdbi::SpecdbTypeMask&, specdbi::Scope), (override));
    MOCK_METHOD(specdbi::SpecdbResult, getSpecdbItemBySrvcMriAndCsn,
                (const std::string&, const std::string&), (override));
    MOCK_METHOD(std::string, getServiceMri, (const std::string&), (override));
};

// A root object that hands out one session, whatever the client's name, and
// counts the calls that reach it.
class FixedRoot : public specdbi::SpecdbiDefault {
  public:
    // The session may be null, in which case both operations hand out null.
    explicit FixedRoot(std::shared_ptr<specdbi::IServerSession> session)
        : session_(std::move(session)) {}

    // Repeated calls, even with the same name, return the same object, which lets a test count
    // several references to one session. The names are kept in call order with duplicates.
    std::shared_ptr<specdbi::IServerSession> registerClient(const std::string& name) override {
        std::lock_guard lock(mutex_);
        names_.push_back(name);
        return session_;
    }
    std::shared_ptr<specdbi::IServerSession> getServer() override {
        std::lock_guard lock(mutex_);
        ++getServerCalls_;
        return session_;
    }

    std::vector<std::string> Names() {
        std::lock_guard lock(mutex_);
        return names_;
    }
    int GetServerCalls() {
        std::lock_guard lock(mutex_);
        return getServerCalls_;
    }
    // Lets go of the session, so that only the stubs keep it.
    void Forget() {
        // Calls to registerClient or getServer after this return null. References already handed
        // out are not affected.
        std::lock_guard lock(mutex_);
        session_.reset();
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<specdbi::IServerSession> session_;
    std::vector<std::string> names_;
    // A plain int is enough because it is read and changed under mutex_.
    int getServerCalls_ = 0;
};

// Registers `root` for the lifetime of the object and withdraws it after.
class RegisteredServer {
  public:
    // Without brokers the plain registration is used; with them, the proxies and stubs come from
    // the given broker, which is how a TestBroker gets involved.
    explicit RegisteredServer(std::shared_ptr<specdbi::ISpecdbi> root,
                              std::shared_ptr<specdbi::InterfaceBrokers> brokers = nullptr) {
        if (brokers) {
            specdbi::ISpecdbi::RegisterServerUsingBrokers(std::move(root), std::move(brokers));
        } else {
            specdbi::ISpecdbi::RegisterServer(std::move(root));
        }
    }
    // UnregisterServer takes no root and so cannot tell one registration from another; do not let
    // the lifetimes of two of these objects overlap.
    ~RegisteredServer() { specdbi::ISpecdbi::UnregisterServer(); }
    // A copy would unregister a second time when it is destroyed. Declaring these also rules out
    // moves, so a holder such as std::optional has to construct the object in place.
    RegisteredServer(const RegisteredServer&) = delete;
    RegisteredServer& operator=(const RegisteredServer&) = delete;
};

// The client side of the connection behind a proxy.
inline std::shared_ptr<ipc2::ConnectionHandler> ConnectionOf(
    const std::shared_ptr<specdbi::ISpecdbi>& root) {
    // The root must be a SpecdbiProxy, as Connect returns it for a registered server. For another
    // implementation, such as FixedRoot, the cast gives null, so do not pass one.
    return std::dynamic_pointer_cast<specdbi::SpecdbiProxy>(root)->GetConnectionHandler();
}

// Sends raw request bytes over a client connection; empty when no reply came.
inline std::optional<Bytes> SendRaw(const std::shared_ptr<ipc2::ConnectionHandler>& connection,
                                    const Bytes& request) {
    // The bytes go out without a marshaller in between, so a test can send requests that a proxy
    // would not produce, such as truncated ones.
    auto stream = connection->Allocate(request.size());
    stream->Write(request.data(), request.size());
    const auto reply = connection->Send(stream, true);
    // Keeps a missing reply (nullopt) apart from a reply that has no bytes (an empty vector).
    if (!reply) {
        return std::nullopt;
    }
    return BytesOf(reply);
}

}  // namespace remote_test

namespace remote_test {

// The requests that root stubs received; outlives the stubs, which go with
// their connection.
class RequestLog {
  public:
    // Locked because stubs of several connections can share one log.
    void Add(Bytes request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    std::vector<Bytes> All() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    std::mutex mutex_;
    std::vector<Bytes> requests_;
};

// A root stub that records the requests it gets and answers the root query
// with a version of its own choosing, or with the root's reference alone.
class VersionedRootStub : public specdbi::SpecdbiStub {
  public:
    // The base class is initialised before the members, so brokers is first passed on as a copy
    // and only then moved into brokers_, which Receive needs for encoding.
    VersionedRootStub(void* object, std::int32_t objectId,
                      std::shared_ptr<ipc2::ConnectionHandler> connection,
                      std::shared_ptr<specdbi::InterfaceBrokers> brokers,
                      std::shared_ptr<specdbi::ISpecdbi> implementation,
                      std::optional<std::string> version, std::shared_ptr<RequestLog> log)
        : SpecdbiStub(object, objectId, connection, brokers, std::move(implementation)),
          brokers_(std::move(brokers)),
          version_(std::move(version)),
          log_(std::move(log)) {}

    // Logs the request first, whichever way it is then answered. Only a bare header with method id
    // 0 is answered here: Header(5, 7, 0) is 05 00 00 00 07 00 00 00 00 and matches, while a
    // method id of 1 or one argument byte more goes to the base class.
    std::shared_ptr<ipc2::ByteStream> Receive(
        std::shared_ptr<ipc2::ByteStream> request,
        std::shared_ptr<ipc2::ConnectionHandler> connection) override {
        const Bytes bytes = BytesOf(request);  // still with the object id in front
        log_->Add(bytes);
        // The size is tested first, so the indexes below are not used on a shorter request. The
        // module byte at offset 4 is not looked at.
        if (bytes.size() != 9 || bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0 || bytes[8] != 0) {
            return SpecdbiStub::Receive(request, connection);
        }
        // The request is not read after this point; the check above worked on the copy.
        connection->Free(request);
        const auto implementation = getImplementation();
        // The size must cover exactly what is encoded below, so this condition on version_ and the
        // one further down have to change together.
        auto reply = connection->Allocate(
            static_cast<std::size_t>(specdbi::SpecdbiMarshaller::SizeOf(implementation) +
                                     (version_ ? ipc2::StringMarshaller::SizeOf(*version_) : 0)));
        // The reference comes first and the version after it; a reply without a version simply
        // ends here.
        specdbi::SpecdbiMarshaller::Encode(reply, implementation, connection, brokers_);
        if (version_) {
            ipc2::StringMarshaller::Encode(reply, *version_, connection);
        }
        return reply;
    }

    // The log is shared by the root stubs of one TestBroker, so this can include requests that
    // other stubs received.
    std::vector<Bytes> Requests() { return log_->All(); }

  private:
    std::shared_ptr<specdbi::InterfaceBrokers> brokers_;
    // No value means that the reply carries the reference alone.
    std::optional<std::string> version_;
    std::shared_ptr<RequestLog> log_;
};

// A user broker: counts what it makes, remembers the server-side connections
// and the root stubs, and can answer another version (or none) or leave
// sessions without their implementation.
class TestBroker : public specdbi::InterfaceBroker {
  public:
    // Counts into the same total as makeServerSessionProxy, then leaves the work to the base
    // class.
    std::shared_ptr<ipc2::IProxy> makeSpecdbiProxy(
        std::int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
        std::shared_ptr<specdbi::InterfaceBrokers> brokers) override {
        ++proxiesMade;
        return InterfaceBroker::makeSpecdbiProxy(objectId, connection, brokers);
    }
    std::shared_ptr<ipc2::IStub> makeSpecdbiStub(
        void* object, std::int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
        std::shared_ptr<specdbi::InterfaceBrokers> brokers,
        std::shared_ptr<specdbi::ISpecdbi> implementation) override {
        ++stubsMade;
        // Held to the end of the method, so nothing called from here may take mutex_ again.
        std::lock_guard lock(mutex_);
        serverConnections_.push_back(connection);
        // With neither switch set the stub is the ordinary one, and it is not remembered:
        // RootStubs() and rootRequests stay empty.
        if (!rootVersion && !rootReplyWithoutVersion) {
            return InterfaceBroker::makeSpecdbiStub(object, objectId, connection, brokers,
                                                    implementation);
        }
        // rootReplyWithoutVersion wins when both switches are set.
        auto stub = std::make_shared<VersionedRootStub>(
            object, objectId, connection, brokers, implementation,
            rootReplyWithoutVersion ? std::nullopt : rootVersion, rootRequests);
        // Has to follow make_shared, because no shared pointer to the stub exists yet while its
        // constructor runs.
        stub->SetSelfReference(stub);
        rootStubs_.push_back(stub);
        return stub;
    }
    std::shared_ptr<ipc2::IProxy> makeServerSessionProxy(
        std::int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
        std::shared_ptr<specdbi::InterfaceBrokers> brokers) override {
        ++proxiesMade;
        return InterfaceBroker::makeServerSessionProxy(objectId, connection, brokers);
    }
    std::shared_ptr<ipc2::IStub> makeServerSessionStub(
        void* object, std::int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
        std::shared_ptr<specdbi::InterfaceBrokers> brokers,
        std::shared_ptr<specdbi::IServerSession> implementation) override {
        ++stubsMade;
        {
            // The inner block releases the lock before the base class is called.
            std::lock_guard lock(mutex_);
            serverConnections_.push_back(connection);
        }
        // Only the implementation is withheld; object still carries the original pointer.
        return InterfaceBroker::makeServerSessionStub(
            object, objectId, connection, brokers,
            withoutSessionImplementation ? nullptr : implementation);
    }

    // Those still alive. (Held weakly: the stubs hold the brokers, which own this.)
    std::vector<std::shared_ptr<ipc2::ConnectionHandler>> ServerConnections() {
        // A connection is added once per stub made on it, so one that carries a root stub and a
        // session stub is listed twice.
        std::lock_guard lock(mutex_);
        return Alive(serverConnections_);
    }
    std::vector<std::shared_ptr<VersionedRootStub>> RootStubs() {
        std::lock_guard lock(mutex_);
        return Alive(rootStubs_);
    }

    // Set these switches before the client connects. They are read when a stub is made, so a later
    // change does not reach existing stubs.
    std::optional<std::string> rootVersion;
    bool rootReplyWithoutVersion = false;
    bool withoutSessionImplementation = false;
    // What the root stubs made here received, in order.
    std::shared_ptr<RequestLog> rootRequests = std::make_shared<RequestLog>();
    // Atomic because the counters are raised outside the lock and tests read them directly.
    std::atomic<int> proxiesMade{0};
    std::atomic<int> stubsMade{0};

  private:
    // The caller must hold mutex_. The results are strong references, so what is returned stays
    // alive as long as the caller keeps the vector.
    template <class T>
    static std::vector<std::shared_ptr<T>> Alive(const std::vector<std::weak_ptr<T>>& all) {
        std::vector<std::shared_ptr<T>> alive;
        for (const auto& weak : all) {
            // lock() checks and takes ownership in one step, so an object cannot expire between
            // the test and its use.
            if (auto strong = weak.lock()) {
                alive.push_back(std::move(strong));
            }
        }
        return alive;
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<ipc2::ConnectionHandler>> serverConnections_;
    std::vector<std::weak_ptr<VersionedRootStub>> rootStubs_;
};

// A brokers record around a TestBroker.
struct TestBrokers {
    // The raw pointer is taken before the unique_ptr is moved into the record, which owns the
    // broker from then on.
    TestBrokers() : brokers(std::make_shared<specdbi::InterfaceBrokers>()) {
        auto made = std::make_unique<TestBroker>();
        broker = made.get();
        brokers->broker = std::move(made);
    }
    std::shared_ptr<specdbi::InterfaceBrokers> brokers;
    // Valid only while the record lives and its broker is not replaced.
    TestBroker* broker;
};

// The reports of this library, without the runtime's own.
inline std::vector<vemtrace::Entry> OwnFatals(const vemtrace::Capture& capture) {
    std::vector<vemtrace::Entry> own;
    // The loop keeps the temporary vector alive until it ends, so the references into it are good
    // for the whole pass.
    for (auto& entry : Fatals(capture)) {
        if (entry.component == "SPECDBI") {
            own.push_back(entry);
        }
    }
    return own;
}

}  // namespace remote_test
