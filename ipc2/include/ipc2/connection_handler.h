// One end of a connection and the object tables kept for it.
//
// The proxy table (object id -> proxy) never keeps a proxy alive; the stub table
// (object address and object id -> stub) owns its stubs until their remote
// reference count drops to 0 or the connection closes. Both tables are safe to
// use from many threads. The transport-dependent operations are virtual, so a
// test can derive a connection that records requests and answers prepared replies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ipc2/byte_stream.h"
#include "ipc2/thread_annotations.h"

namespace trevik::proglibs::ipc2 {

class ConnectionHandler;

// Client-side stand-in for a remote object.
class IProxy {
  public:
    virtual ~IProxy();
    virtual std::int32_t GetObjectId() = 0;
    virtual void IncreaseReferenceCount() = 0;
};

// Server-side receiver of the requests for one object.
class IStub {
  public:
    virtual ~IStub();
    virtual std::int32_t GetObjectId() = 0;
    virtual void* GetObjectKey() = 0;
    virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                                std::shared_ptr<ConnectionHandler> connection) = 0;
    virtual void IncreaseReferenceCount() = 0;
    virtual std::int32_t DecreaseReferenceCount(std::int32_t n) = 0;
    virtual bool QueryMethodFlag(std::int32_t methodId) = 0;
};

// Why the calling thread's last Send gave no reply. Like errno it is set by the
// transport only when Send returns an empty reference; Send's signature is the
// runtime's contract, so the reason travels beside it.
enum class SendError : std::uint8_t {
    kNone,
    kConnectionLost,  // closed, or the peer went away before replying
    kDeadlinePassed,  // the connector's per-call deadline passed first
    kServerFailed,    // the server failed the request; the connection stays open
};
SendError LastSendError() noexcept;
void SetLastSendError(SendError error) noexcept;

// GetOrCreateStub found no fresh id: every id from 1 up is taken by a stub
// kept on this connection. Nothing was made; the caller's request fails.
class StubIdsExhausted : public std::runtime_error {
  public:
    explicit StubIdsExhausted(const std::string& what) : std::runtime_error(what) {}
};

using StubFactory = std::function<std::shared_ptr<IStub>(
    void* object, std::int32_t id, std::shared_ptr<ConnectionHandler> connection)>;
using ProxyFactory = std::function<std::shared_ptr<IProxy>(
    std::int32_t id, std::shared_ptr<ConnectionHandler> connection)>;

class ConnectionHandler : public std::enable_shared_from_this<ConnectionHandler> {
  public:
    ConnectionHandler();
    virtual ~ConnectionHandler();
    ConnectionHandler(const ConnectionHandler&) = delete;
    ConnectionHandler& operator=(const ConnectionHandler&) = delete;

    // The peer's reply to `request`, or an empty reference when the connection
    // is lost (or closed) before it comes. The runtime keeps the request.
    virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request,
                                             bool expectReply) = 0;
    virtual bool IsServer() = 0;
    // The byte of `moduleName` on this connection; 0 for a name it does not know.
    virtual std::uint8_t GetModuleId(const std::string& moduleName) = 0;

    // Closes the connection: from then on no stub is kept, and every stub kept so
    // far is released, whatever its count. A transport closes its peer as well.
    virtual void Close();
    virtual bool IsClosed() const;
    // Runs `listener` once when this connection closes, on the closing thread;
    // at once when it is closed already. Listeners must not block.
    void AddCloseListener(std::function<void()> listener);

    // Exactly `size` bytes of room; in a buffer the connection keeps for its
    // messages when it has such buffers (KeepBuffers).
    std::shared_ptr<ByteStream> Allocate(std::size_t size);
    // The message is done with: its storage goes at once (a kept buffer back
    // to the connection's pool), and every holder of the stream sees it empty
    // from then on. Accepts an empty reference.
    void Free(std::shared_ptr<ByteStream> stream);

    // The stub with that id on this connection, or empty.
    std::shared_ptr<IStub> GetStub(std::int32_t id);
    // The stub kept for `object`, after its IncreaseReferenceCount; otherwise a new
    // one from factory(object, fresh id, this connection), which is kept. Fresh ids
    // start at 1 and increase; after the largest they start over at 1, skipping
    // every id that a kept stub (or one being made) still has, so an id never
    // names two stubs. 0 stays the root object's. With every id taken the
    // factory is not called and StubIdsExhausted is thrown.
    std::shared_ptr<IStub> GetOrCreateStub(void* object, const std::string& interfaceName,
                                           const StubFactory& factory);
    // The live proxy recorded for `id`, after its IncreaseReferenceCount;
    // otherwise a new one from factory(id, this connection), which is recorded.
    std::shared_ptr<IProxy> GetOrCreateProxy(std::int32_t id, const ProxyFactory& factory);
    // Called by a proxy as it is destroyed. Forgets the entry for `id` only while
    // it names a proxy that is gone, never a live one made since for the same id.
    void RemoveProxy(std::int32_t id);
    // Calls stub->DecreaseReferenceCount(n); at 0 the stub is no longer kept.
    void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, std::int32_t n,
                                    const std::string& interfaceName);

    // The name the client on this connection gave itself (a stub's
    // registration of its client calls it), kept by a serving connection for
    // the server's watchers (ipc2/watch.h): the last one counts, cut to
    // kMaxWatchedName bytes. Any other connection ignores it.
    void SetClientName(std::string name);

  protected:
    // Where SetClientName's names go; a serving connection sets it before
    // it is shared.
    void OnClientName(std::function<void(std::string)> sink) { clientNamed_ = std::move(sink); }

    // Streams of Allocate from here on come from `pool`, given back to it
    // when they go. A transport sets it before the connection is shared.
    void KeepBuffers(std::shared_ptr<detail::BufferPool> pool) { pool_ = std::move(pool); }
    // For a transport that budgets the bytes its messages hold: asked by
    // Allocate (with kept buffers, for a stream of kPooledFrom bytes or
    // more) before the stream is made. It may wait for room. What it returns
    // lives as long as the stream, and gives the room back as it goes;
    // nothing: the stream is not counted.
    virtual std::shared_ptr<void> HoldMessageBytes(std::size_t) { return nullptr; }

    // For tests: the next fresh id, and the largest before ids start over at
    // 1, so that wrapping and an exhausted id space are reached at once.
    void SetFreshStubIdsForTesting(std::int32_t next, std::int32_t last);

    // Runs the close listeners once; a transport calls it as it closes.
    void NotifyClosed();

    // Keeps `stub` under `id` and `object` unless something is kept under `id`
    // already or the connection is closed. Returns the stub kept under `id`, or
    // `stub` itself when the connection is closed. For transports that place
    // stubs under ids of their own choosing (the root object's 0).
    std::shared_ptr<IStub> AdoptStub(std::int32_t id, void* object, std::shared_ptr<IStub> stub);
    // Drops every kept stub, whatever its count; they are destroyed after the
    // table lock is released, since a stub's implementation may itself do IPC.
    void ReleaseAllStubs();
    // Marks the connection closed, its one closed state (IsClosed() says it
    // from then on); true for the caller that marked it first, which goes on
    // to close it.
    bool MarkClosed() { return !closed_.exchange(true); }

  private:
    // A fresh id, reserved for a factory about to run; none when all are taken.
    std::optional<std::int32_t> TakeFreshStubId() IPC2_REQUIRES(stubMutex_);

    std::atomic<bool> closed_{false};
    std::shared_ptr<detail::BufferPool> pool_;
    std::function<void(std::string)> clientNamed_;

    detail::Mutex listenerMutex_;
    bool listenersRan_ IPC2_GUARDED_BY(listenerMutex_) = false;
    std::vector<std::function<void()>> closeListeners_ IPC2_GUARDED_BY(listenerMutex_);

    // Lock order: proxyCreation_, then proxyMutex_. Proxy factories run under
    // proxyCreation_ only, so a proxy dying meanwhile can still RemoveProxy. It
    // stays recursive: a factory is the host's code (a broker of the library
    // above this runtime), and making one proxy may unmarshal another of this
    // connection on the same thread, so factories nest and no layering here
    // can forbid it.
    detail::RecursiveMutex proxyCreation_;
    detail::Mutex proxyMutex_ IPC2_ACQUIRED_AFTER(proxyCreation_);
    std::unordered_map<std::int32_t, std::weak_ptr<IProxy>> proxies_ IPC2_GUARDED_BY(proxyMutex_);

    // Stub factories run without any lock; count changes of kept stubs run under
    // stubMutex_, which serialises them.
    detail::Mutex stubMutex_;
    std::unordered_map<void*, std::shared_ptr<IStub>> stubsByObject_ IPC2_GUARDED_BY(stubMutex_);
    std::unordered_map<std::int32_t, std::shared_ptr<IStub>> stubsById_ IPC2_GUARDED_BY(stubMutex_);
    // Ids handed to factories that have not come back yet.
    std::unordered_set<std::int32_t> reservedStubIds_ IPC2_GUARDED_BY(stubMutex_);
    std::int32_t nextStubId_ IPC2_GUARDED_BY(stubMutex_) = 1;
    std::int32_t lastStubId_ IPC2_GUARDED_BY(stubMutex_) = std::numeric_limits<std::int32_t>::max();
};

}  // namespace trevik::proglibs::ipc2
