// Proxy and stub tables of a connection.
//
// No table lock is held while a proxy or stub could be destroyed: a proxy's
// destructor calls RemoveProxy, and a stub's releases an implementation that may
// itself do IPC. References that might be the last are moved out of the
// critical section and dropped after it.

#include "ipc2/connection_handler.h"

#include "buffer_pool.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trevik::proglibs::ipc2 {

namespace {
thread_local SendError lastSendError = SendError::kNone;
}  // namespace

SendError LastSendError() noexcept {
    return lastSendError;
}

void SetLastSendError(SendError error) noexcept {
    lastSendError = error;
}

IProxy::~IProxy() = default;
IStub::~IStub() = default;

ConnectionHandler::ConnectionHandler() = default;

ConnectionHandler::~ConnectionHandler() = default;

void ConnectionHandler::Close() {
    closed_.store(true);
    ReleaseAllStubs();
    NotifyClosed();
}

void ConnectionHandler::AddCloseListener(std::function<void()> listener) {
    if (!listener) {
        return;
    }
    {
        detail::MutexLock lock(listenerMutex_);
        if (!listenersRan_) {
            closeListeners_.push_back(std::move(listener));
            return;
        }
    }
    listener();
}

void ConnectionHandler::NotifyClosed() {
    std::vector<std::function<void()>> listeners;
    {
        detail::MutexLock lock(listenerMutex_);
        if (listenersRan_) {
            return;
        }
        listenersRan_ = true;
        listeners.swap(closeListeners_);
    }
    for (auto& listener : listeners) {
        listener();
    }
}

bool ConnectionHandler::IsClosed() const {
    return closed_.load();
}

std::shared_ptr<ByteStream> ConnectionHandler::Allocate(std::size_t size) {
    if (pool_ && size >= detail::BufferPool::kPooledFrom) {
        std::shared_ptr<void> held = HoldMessageBytes(size);
        if (!held) {
            return std::make_shared<ByteStream>(pool_->Take(size), size);
        }
        // The stream's bytes go before the room they were counted in.
        struct Held {
            Held(std::shared_ptr<void> room, detail::PooledBuffer buffer, std::size_t capacity)
                : room(std::move(room)), stream(std::move(buffer), capacity) {}
            std::shared_ptr<void> room;
            ByteStream stream;
        };
        auto both = std::make_shared<Held>(std::move(held), pool_->Take(size), size);
        ByteStream* const stream = &both->stream;
        return std::shared_ptr<ByteStream>(std::move(both), stream);
    }
    return std::make_shared<ByteStream>(size);
}

void ConnectionHandler::Free(std::shared_ptr<ByteStream> stream) {
    // The message is done with: its storage goes now (a kept buffer back to
    // its pool), however many still hold the stream, which holds no byte from
    // then on. A stub gives its request back so before the implementation
    // runs, which then holds no memory of it, however large it was.
    if (!stream) {
        return;
    }
    stream->LetGo();
}

void ConnectionHandler::SetClientName(std::string name) {
    if (clientNamed_) {
        clientNamed_(std::move(name));
    }
}

std::shared_ptr<IStub> ConnectionHandler::GetStub(std::int32_t id) {
    detail::MutexLock lock(stubMutex_);
    const auto it = stubsById_.find(id);
    return it != stubsById_.end() ? it->second : nullptr;
}

void ConnectionHandler::SetFreshStubIdsForTesting(std::int32_t next, std::int32_t last) {
    detail::MutexLock lock(stubMutex_);
    lastStubId_ = std::max<std::int32_t>(1, last);
    nextStubId_ = std::clamp<std::int32_t>(next, 1, lastStubId_);
}

std::optional<std::int32_t> ConnectionHandler::TakeFreshStubId() {
    // Among (ids taken + 1) consecutive candidates one is free, unless the
    // range is smaller than that: the search is bounded by the stubs kept.
    const auto range = static_cast<std::size_t>(lastStubId_);
    const std::size_t candidates = std::min(range, stubsById_.size() + reservedStubIds_.size() + 1);
    for (std::size_t i = 0; i < candidates; ++i) {
        const std::int32_t id = nextStubId_;
        nextStubId_ = id >= lastStubId_ ? 1 : id + 1;  // positive only; 0 is the root's
        if (!stubsById_.contains(id) && !reservedStubIds_.contains(id)) {
            reservedStubIds_.insert(id);
            return id;
        }
    }
    return std::nullopt;
}

std::shared_ptr<IStub> ConnectionHandler::GetOrCreateStub(void* object, const std::string&,
                                                          const StubFactory& factory) {
    std::int32_t id = 0;
    {
        detail::MutexLock lock(stubMutex_);
        if (const auto it = stubsByObject_.find(object); it != stubsByObject_.end()) {
            it->second->IncreaseReferenceCount();
            return it->second;
        }
        const std::optional<std::int32_t> fresh = TakeFreshStubId();
        if (!fresh) {
            throw StubIdsExhausted("No fresh stub id: all " + std::to_string(lastStubId_) +
                                   " are taken on this connection");
        }
        id = *fresh;
    }
    // However the factory ends, its id is free again once the stub is kept (or
    // not): from then on stubsById_ tells.
    struct Release {
        ConnectionHandler& self;
        std::int32_t id;
        ~Release() {
            detail::MutexLock lock(self.stubMutex_);
            self.reservedStubIds_.erase(id);
        }
    } release{*this, id};

    // The factory runs unlocked. Two threads may race here for one address; the
    // first to come back is kept, and the other's stub is counted on the winner
    // and dropped, so the address ends with exactly one stub. The loser's id is
    // simply never used.
    std::shared_ptr<IStub> made = factory(object, id, shared_from_this());
    if (!made) {
        return nullptr;
    }
    std::shared_ptr<IStub> winner;
    {
        detail::MutexLock lock(stubMutex_);
        if (closed_.load()) {
            // Kept stubs would outlive the connection's release; hand it out only.
            return made;
        }
        if (const auto it = stubsByObject_.find(object); it != stubsByObject_.end()) {
            it->second->IncreaseReferenceCount();
            winner = it->second;
        } else {
            stubsByObject_.emplace(object, made);
            stubsById_[id] = made;
            return made;
        }
    }
    return winner;  // `made` is dropped here, outside the lock
}

std::shared_ptr<IStub> ConnectionHandler::AdoptStub(std::int32_t id, void* object,
                                                    std::shared_ptr<IStub> stub) {
    if (!stub) {
        return nullptr;
    }
    detail::MutexLock lock(stubMutex_);
    if (closed_.load()) {
        return stub;
    }
    if (const auto it = stubsById_.find(id); it != stubsById_.end()) {
        return it->second;  // `stub` itself is dropped by the caller, outside the lock
    }
    stubsById_[id] = stub;
    stubsByObject_.emplace(object, stub);
    return stub;
}

void ConnectionHandler::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, std::int32_t n,
                                                   const std::string&) {
    if (!stub) {
        return;
    }
    std::shared_ptr<IStub> byObject;
    std::shared_ptr<IStub> byId;
    {
        detail::MutexLock lock(stubMutex_);
        if (stub->DecreaseReferenceCount(n) != 0) {
            return;
        }
        // Only entries that still name this stub; a stub made since for the same
        // address or id stays.
        if (const auto it = stubsByObject_.find(stub->GetObjectKey());
            it != stubsByObject_.end() && it->second == stub) {
            byObject = std::move(it->second);
            stubsByObject_.erase(it);
        }
        if (const auto it = stubsById_.find(stub->GetObjectId());
            it != stubsById_.end() && it->second == stub) {
            byId = std::move(it->second);
            stubsById_.erase(it);
        }
    }
}

void ConnectionHandler::ReleaseAllStubs() {
    std::unordered_map<void*, std::shared_ptr<IStub>> byObject;
    std::unordered_map<std::int32_t, std::shared_ptr<IStub>> byId;
    {
        detail::MutexLock lock(stubMutex_);
        byObject.swap(stubsByObject_);
        byId.swap(stubsById_);
    }
}

std::shared_ptr<IProxy> ConnectionHandler::GetOrCreateProxy(std::int32_t id,
                                                            const ProxyFactory& factory) {
    const auto findLive = [this, id]() -> std::shared_ptr<IProxy> {
        detail::MutexLock lock(proxyMutex_);
        const auto it = proxies_.find(id);
        return it != proxies_.end() ? it->second.lock() : nullptr;
    };

    if (auto live = findLive()) {
        live->IncreaseReferenceCount();
        return live;
    }

    // Creation is serialised, so no two threads can each make a proxy for one
    // id. A proxy whose last reference is gone but whose destructor has not yet
    // run counts as gone: its entry is replaced, and its RemoveProxy later leaves
    // the new entry alone.
    detail::RecursiveMutexLock creation(proxyCreation_);
    if (auto live = findLive()) {
        live->IncreaseReferenceCount();
        return live;
    }
    std::shared_ptr<IProxy> made = factory(id, shared_from_this());
    if (made) {
        detail::MutexLock lock(proxyMutex_);
        proxies_[id] = made;
    }
    return made;
}

void ConnectionHandler::RemoveProxy(std::int32_t id) {
    detail::MutexLock lock(proxyMutex_);
    const auto it = proxies_.find(id);
    if (it != proxies_.end() && it->second.expired()) {
        proxies_.erase(it);
    }
}

}  // namespace trevik::proglibs::ipc2
