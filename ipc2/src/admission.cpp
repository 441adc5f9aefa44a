#include "admission.h"

#include <algorithm>

namespace trevik::proglibs::ipc2::detail {

PendingHandshakes::Id PendingHandshakes::Enter(Entry entry, const Bounds& bounds,
                                               Dropped& dropped) {
    MutexLock lock(mutex_);
    std::size_t total = 0;
    std::size_t fromSource = 0;
    for (const auto& [id, listed] : listed_) {
        if (listed.droppedAt == 0) {
            ++total;
            fromSource += listed.entry.source == entry.source ? 1 : 0;
        }
    }
    const std::size_t totalBound = std::max<std::size_t>(1, bounds.total);
    const bool sourceFull = bounds.perSource != 0 && fromSource >= bounds.perSource;
    if (sourceFull || total >= totalBound) {
        const std::size_t bound = sourceFull ? bounds.perSource : totalBound;
        Listed* victim = nullptr;
        std::shared_ptr<void> owner;
        for (auto& [id, listed] : listed_) {
            if (listed.droppedAt != 0 || (sourceFull && listed.entry.source != entry.source)) {
                continue;
            }
            std::shared_ptr<void> alive;
            if (listed.entry.owned && !(alive = listed.entry.owner.lock())) {
                continue;  // on its way out
            }
            if (listed.entry.silent && listed.entry.silent()) {
                victim = &listed;
                owner = std::move(alive);
                break;
            }
            if (victim == nullptr) {
                victim = &listed;
                owner = std::move(alive);
            }
        }
        if (victim != nullptr) {
            victim->droppedAt = bound;
            dropped.peer = victim->entry.peer;
            dropped.bound = bound;
            dropped.owner = std::move(owner);
            if (victim->entry.drop) {
                victim->entry.drop();
            }
        }
    }
    const Id id = ++last_;
    listed_.emplace(id, Listed{std::move(entry), 0});
    return id;
}

std::size_t PendingHandshakes::Leave(Id id) {
    MutexLock lock(mutex_);
    const auto it = listed_.find(id);
    if (it == listed_.end()) {
        return 0;
    }
    const std::size_t dropped = it->second.droppedAt;
    listed_.erase(it);
    return dropped;
}

void PendingHandshakes::DropAll() {
    MutexLock lock(mutex_);
    for (auto& [id, listed] : listed_) {
        if (listed.droppedAt == 0 && listed.entry.drop) {
            listed.entry.drop();
        }
    }
}

std::size_t PendingHandshakes::Counted() const {
    MutexLock lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(listed_.begin(), listed_.end(),
                      [](const auto& item) { return item.second.droppedAt == 0; }));
}

UidShare::~UidShare() {
    MutexLock lock(admission_->sharesMutex_);
    const auto it = admission_->shares_.find(uid_);
    if (it != admission_->shares_.end() && --it->second == 0) {
        admission_->shares_.erase(it);
    }
}

bool Admission::MayConnect(const TransportOptions& options, const LocalPeer& peer,
                           std::uint32_t serverUid) {
    return peer.uid == serverUid || peer.uid == 0 ||
           std::find(options.allowedUids.begin(), options.allowedUids.end(), peer.uid) !=
               options.allowedUids.end() ||
           (options.allowedGroup >= 0 &&
            peer.gid == static_cast<std::uint32_t>(options.allowedGroup));
}

Admission::Decision Admission::AdmitLocal(const TransportOptions& options, const LocalPeer& peer,
                                          std::uint32_t serverUid) {
    Decision decision;
    if (!MayConnect(options, peer, serverUid)) {
        decision.refusal = Refusal::kNotAllowed;
        return decision;
    }
    if (decision = AdmitRemote(options); decision.refusal != Refusal::kNone) {
        return decision;
    }
    if (peer.uid == serverUid) {
        return decision;
    }
    const std::size_t limit = std::max<std::size_t>(1, options.maxConnectionsPerUid);
    {
        MutexLock lock(sharesMutex_);
        std::size_t& open = shares_[peer.uid];
        if (open >= limit) {
            decision.refusal = Refusal::kUidShare;
            decision.limit = limit;
            return decision;
        }
        ++open;
    }
    decision.share = std::make_shared<UidShare>(shared_from_this(), peer.uid);
    return decision;
}

Admission::Decision Admission::AdmitRemote(const TransportOptions& options) const {
    Decision decision;
    if (const std::size_t open = open_.load();
        open >= std::max<std::size_t>(1, options.maxConnections)) {
        decision.refusal = Refusal::kTooManyConnections;
        decision.open = open;
    }
    return decision;
}

bool Admission::Establish(const TransportOptions& options, std::size_t& open) {
    const std::size_t limit = std::max<std::size_t>(1, options.maxConnections);
    if (open = open_.fetch_add(1); open >= limit) {
        open_.fetch_sub(1);
        return false;
    }
    return true;
}

bool Admission::TakeThread(const TransportOptions& options) {
    if (extraThreads_.fetch_add(1) >= options.maxServerThreads) {
        extraThreads_.fetch_sub(1);
        return false;
    }
    return true;
}

bool Admission::RequestFits(const TransportOptions& options, std::size_t connectionHeld,
                            std::size_t serverHeld, std::size_t length) {
    const std::size_t own = std::max(options.maxRequestBytesPerConnection, options.maxFrameBytes);
    const std::size_t all = std::max(options.maxRequestBytesPerServer, options.maxFrameBytes);
    return connectionHeld + length <= own && serverHeld + length <= all;
}

std::size_t Admission::ReplyBudget(const TransportOptions& options) {
    return std::max(options.maxReplyBytesPerConnection, options.maxFrameBytes);
}

bool Admission::ReplyFits(const TransportOptions& options, std::size_t connectionHeld,
                          std::size_t serverHeld, std::size_t size) {
    const std::size_t all = std::max(options.maxReplyBytesPerServer, options.maxFrameBytes);
    return (connectionHeld + size <= ReplyBudget(options) && serverHeld + size <= all) ||
           serverHeld == 0;
}

}  // namespace trevik::proglibs::ipc2::detail
