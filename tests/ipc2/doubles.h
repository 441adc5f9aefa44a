// Test doubles for the runtime: a connection without transport, a proxy that
// removes itself as real proxies do, and a stub whose behaviour a test scripts.
#pragma once

#include <ipc2/ipc2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ipc2_test {

namespace ipc2 = trevik::proglibs::ipc2;

// Copies the bytes out, so the result stays valid after the stream is gone and can be compared as
// a plain vector.
inline std::vector<std::uint8_t> BytesOf(const ipc2::ByteStream& stream) {
    const auto bytes = stream.Bytes();
    return {bytes.begin(), bytes.end()};
}

class TableConnection : public ipc2::ConnectionHandler {
  public:
    explicit TableConnection(bool server = true) : server_(server) {}
    // Drops the request and answers null whether or not a reply was asked for, so code run over
    // this connection must not count on a reply stream.
    std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream>, bool) override {
        return nullptr;
    }
    bool IsServer() override { return server_; }
    std::uint8_t GetModuleId(const std::string&) override { return 0; }
    using ConnectionHandler::SetFreshStubIdsForTesting;

  private:
    bool server_;
};

// Counts the references it is given but never lowers the count or ends itself by it; its lifetime
// is that of the shared_ptr holding it.
class CountingProxy : public ipc2::IProxy {
  public:
    CountingProxy(std::int32_t id, std::shared_ptr<ipc2::ConnectionHandler> connection)
        : id_(id), connection_(std::move(connection)) {}
    // The body runs before the members are destroyed, so the connection is still held here even if
    // this proxy is its last owner. It must not be null.
    ~CountingProxy() override { connection_->RemoveProxy(id_); }
    std::int32_t GetObjectId() override { return id_; }
    void IncreaseReferenceCount() override { count_.fetch_add(1); }
    int Count() const { return count_.load(); }

  private:
    std::int32_t id_;
    std::shared_ptr<ipc2::ConnectionHandler> connection_;
    // Starts at one for the proxy's creation: after two increases Count() is 3.
    std::atomic<int> count_{1};
};

inline std::shared_ptr<ipc2::IProxy> MakeCountingProxy(
    std::int32_t id, std::shared_ptr<ipc2::ConnectionHandler> connection) {
    return std::make_shared<CountingProxy>(id, std::move(connection));
}

using Behaviour = std::function<std::shared_ptr<ipc2::ByteStream>(
    std::shared_ptr<ipc2::ByteStream> request, std::shared_ptr<ipc2::ConnectionHandler>)>;

// Holds its connection as real stubs do, so tests see the cycle being broken.
class ScriptStub : public ipc2::IStub {
  public:
    // The object is kept as a bare pointer, serves only as the key and is never freed here. Both
    // the behaviour and the counter may be empty.
    ScriptStub(void* object, std::int32_t id, std::shared_ptr<ipc2::ConnectionHandler> connection,
               Behaviour behaviour, std::shared_ptr<std::atomic<int>> destroyed)
        : object_(object),
          id_(id),
          connection_(std::move(connection)),
          behaviour_(std::move(behaviour)),
          destroyed_(std::move(destroyed)) {}
    // The counter is shared with the test, which can still read it once the stub is gone.
    ~ScriptStub() override {
        if (destroyed_) {
            destroyed_->fetch_add(1);
        }
    }
    std::int32_t GetObjectId() override { return id_; }
    void* GetObjectKey() override { return object_; }
    std::shared_ptr<ipc2::ByteStream> Receive(
        std::shared_ptr<ipc2::ByteStream> request,
        std::shared_ptr<ipc2::ConnectionHandler> connection) override {
        // The script gets the connection passed with this call, not the one held since
        // construction. Without a script the answer is null.
        return behaviour_ ? behaviour_(std::move(request), std::move(connection)) : nullptr;
    }
    void IncreaseReferenceCount() override { ++count_; }
    // Returns the count after the subtraction: from 3, giving back 2 leaves 1. Reaching zero does
    // nothing by itself; the caller has to act on the result.
    std::int32_t DecreaseReferenceCount(std::int32_t n) override { return count_ -= n; }
    bool QueryMethodFlag(std::int32_t) override { return true; }
    std::int32_t Count() const { return count_; }
    std::shared_ptr<ipc2::ConnectionHandler> Connection() const { return connection_; }

  private:
    void* object_;
    std::int32_t id_;
    std::shared_ptr<ipc2::ConnectionHandler> connection_;
    Behaviour behaviour_;
    std::shared_ptr<std::atomic<int>> destroyed_;
    std::int32_t count_ = 1;
};

inline ipc2::StubFactory ScriptStubFactory(Behaviour behaviour = {},
                                           std::shared_ptr<std::atomic<int>> destroyed = {}) {
    // The factory can be called many times. Each stub gets its own copy of the behaviour, so state
    // a script captures by value is not shared between stubs, while the counter adds up the
    // destructions of them all.
    return [behaviour = std::move(behaviour), destroyed = std::move(destroyed)](
               void* object, std::int32_t id, std::shared_ptr<ipc2::ConnectionHandler> connection) {
        return std::make_shared<ScriptStub>(object, id, std::move(connection), behaviour,
                                            destroyed);
    };
}

}  // namespace ipc2_test
