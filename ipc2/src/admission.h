// Who may connect to a published name, and what its connections may take
// between them: the rules every listener applies before and during the
// runtime's handshake, and the counters they share, one set per published
// name whichever transport a connection came through. What is reported
// stays with the listeners and connections, which know what to say.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ipc2/transport_options.h"
#include "thread_safety.h"

namespace trevik::proglibs::ipc2::detail {

// A local peer as the kernel names it.
struct LocalPeer {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// Why a client is turned away before its handshake.
enum class Refusal {
    kNone,                // admitted
    kNotAllowed,          // its uid or group may not connect
    kTooManyConnections,  // maxConnections are through the handshake
    kUidShare,            // its uid has its maxConnectionsPerUid
};

// Handshakes under way, in the order of arrival, bounded in total and per
// source: a newcomer beyond a bound has the oldest of its source (beyond the
// total: of all) dropped in its place, one that has sent nothing before one
// under way, so that a flood of peers that say nothing cannot keep a real
// client out. Thread-safe.
class PendingHandshakes {
  public:
    using Id = std::uint64_t;

    struct Bounds {
        std::size_t total = 1;      // at least 1
        std::size_t perSource = 0;  // 0: none of its own
    };

    struct Entry {
        std::string source;  // whom the per-source bound counts it as
        std::string peer;    // named when it is dropped
        // Whether its peer has sent nothing yet. Runs under the list's lock,
        // while what it asks about lives; must not block. None: never silent.
        std::function<bool()> silent;
        // Ends the handshake; runs under the list's lock, like `silent`.
        std::function<void()> drop;
        // With `owned`, the entry is dropped only while `owner` lives (one
        // on its way out takes itself off), and Enter hands it back.
        std::weak_ptr<void> owner;
        bool owned = false;
    };

    // What Enter dropped to make room; `bound` 0 when nothing.
    struct Dropped {
        std::string peer;
        std::size_t bound = 0;        // the bound it was dropped at
        std::shared_ptr<void> owner;  // its owner, when owned
    };

    // Lists `entry`, first dropping one as above when it would pass a bound.
    // A dropped entry counts no more, and stays listed until it Leaves.
    Id Enter(Entry entry, const Bounds& bounds, Dropped& dropped) EXCLUDES(mutex_);
    // Takes `id` off the list (again: nothing); the bound it was dropped at, or 0.
    std::size_t Leave(Id id) EXCLUDES(mutex_);
    // Drops every handshake listed and not dropped yet (a listener withdrawing).
    void DropAll() EXCLUDES(mutex_);
    // The handshakes the bounds count: listed and not dropped.
    std::size_t Counted() const EXCLUDES(mutex_);

  private:
    struct Listed {
        Entry entry;
        std::size_t droppedAt = 0;
    };

    mutable Mutex mutex_;
    std::map<Id, Listed> listed_ GUARDED_BY(mutex_);  // by Id: oldest first
    Id last_ GUARDED_BY(mutex_) = 0;
};

class Admission;

// A connection's place in its uid's share of the name's connections, given
// back when it goes.
class UidShare {
  public:
    UidShare(std::shared_ptr<Admission> admission, std::uint32_t uid)
        : admission_(std::move(admission)), uid_(uid) {}
    ~UidShare();
    UidShare(const UidShare&) = delete;
    UidShare& operator=(const UidShare&) = delete;

  private:
    const std::shared_ptr<Admission> admission_;
    const std::uint32_t uid_;
};

// One published name's: the registry makes it with the name's first
// listeners and hands it to each (Transport::Prepare); connections hold it
// until they go.
class Admission : public std::enable_shared_from_this<Admission> {
  public:
    // What admitting a client before its handshake decided.
    struct Decision {
        Refusal refusal = Refusal::kNone;
        std::size_t open = 0;             // connections through the handshake, when too many
        std::size_t limit = 0;            // the uid's share, when it has it
        std::shared_ptr<UidShare> share;  // the client's place, when admitted locally
    };

    // Whether a local peer may connect at all: the server's own uid, root, a
    // uid of allowedUids or a member of allowedGroup.
    static bool MayConnect(const TransportOptions& options, const LocalPeer& peer,
                           std::uint32_t serverUid);
    // A local client on its way to the handshake: the uid rules, the
    // connection limit, and its uid's share (the server's own uid has none).
    Decision AdmitLocal(const TransportOptions& options, const LocalPeer& peer,
                        std::uint32_t serverUid) EXCLUDES(sharesMutex_);
    // A peer through its TLS handshake, on its way to the runtime's.
    Decision AdmitRemote(const TransportOptions& options) const;

    // Counts a connection through the runtime's handshake, unless
    // maxConnections are; false then, with the count found in `open`.
    bool Establish(const TransportOptions& options, std::size_t& open);
    void Disestablish() { open_.fetch_sub(1); }
    std::size_t Established() const { return open_.load(); }

    // A thread beside a connection's first, within maxServerThreads; false
    // when the server has none left.
    bool TakeThread(const TransportOptions& options);
    void GiveThread() { extraThreads_.fetch_sub(1); }

    // Whether a large request of `length` bytes fits the budgets of its
    // connection (holding `connectionHeld`) and of the server (`serverHeld`).
    static bool RequestFits(const TransportOptions& options, std::size_t connectionHeld,
                            std::size_t serverHeld, std::size_t length);
    // Likewise a large reply of `size` bytes; with nothing held anywhere, a
    // reply always fits.
    static bool ReplyFits(const TransportOptions& options, std::size_t connectionHeld,
                          std::size_t serverHeld, std::size_t size);
    // The reply bytes one connection may hold.
    static std::size_t ReplyBudget(const TransportOptions& options);

    // Connections in the runtime's handshake, bounded by maxPendingHandshakes.
    PendingHandshakes handshakes;

    // The bytes the budgets count, and the wait for them to be given back
    // (also woken when a connection closes).
    Mutex mutex;
    std::condition_variable released;
    std::size_t heldBytes GUARDED_BY(mutex) = 0;   // of large requests read, not done with
    std::size_t replyBytes GUARDED_BY(mutex) = 0;  // of large replies made, not written

  private:
    friend class UidShare;

    std::atomic<std::size_t> open_{0};          // through the handshake
    std::atomic<std::size_t> extraThreads_{0};  // beside each connection's first
    Mutex sharesMutex_;
    // Connections of each uid other than the server's own, handshakes included.
    std::map<std::uint32_t, std::size_t> shares_ GUARDED_BY(sharesMutex_);
};

}  // namespace trevik::proglibs::ipc2::detail
