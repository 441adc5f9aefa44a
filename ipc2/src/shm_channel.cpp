/*
 * Carries a connection's bytes over its Unix socket until StartRings, and over two rings in shared
 * memory from then on. Before the switch ReadSome, WriteAll and WaitFor go through the socket;
 * after it they work on the rings and sleep on bells in the mapping, using the socket only to
 * learn whether the peer is gone. Three flags end the work: shut_ for this side, the mapped
 * `ended` word that both processes see, and peerGone_, which remembers an end that PeerEnded
 * found. Shutdown sets the first two before it rings the bells, so that woken threads find them
 * set.
 */
#include "shm_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "report.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors one read takes in: the one expected, and room to see others.
constexpr std::size_t kDescriptorRoom = 4;

}  // namespace

// The two sides see the same rings mirrored, so the code below need not ask which side it is on to
// pick a ring or a bell. A client's `sent` is requestsCame, the bell the server sleeps on as
// `came`; its `room` is requestRoom, which the server rings as `roomGiven`. The bells and `ended`
// are references into the mapping, which must outlive this object.
ShmChannel::Rings::Rings(const SharedMapping& mapping, ShmSide side)
    : reader(side == ShmSide::kServer ? mapping.Requests() : mapping.Replies()),
      writer(side == ShmSide::kServer ? mapping.Replies() : mapping.Requests()),
      came(side == ShmSide::kServer ? mapping.Header().requestsCame : mapping.Header().repliesCame),
      roomGiven(side == ShmSide::kServer ? mapping.Header().requestRoom
                                         : mapping.Header().replyRoom),
      sent(side == ShmSide::kServer ? mapping.Header().repliesCame : mapping.Header().requestsCame),
      room(side == ShmSide::kServer ? mapping.Header().replyRoom : mapping.Header().requestRoom),
      ended(mapping.Header().ended),
      client(side == ShmSide::kClient),
      in(side == ShmSide::kServer ? "requests" : "replies"),
      out(side == ShmSide::kServer ? "replies" : "requests") {}

// The timeout goes to the socket channel and is kept here too, because WriteRing times writes to
// the ring itself.
ShmChannel::ShmChannel(int fd, std::string peerName, uid_t peerUid, const char* function,
                       std::chrono::milliseconds writeTimeout)
    : socket_(fd, std::move(peerName), writeTimeout),
      peerUid_(peerUid),
      function_(function),
      writeTimeout_(writeTimeout) {}

// The peer's waits end at once, not at their next look at the socket.
ShmChannel::~ShmChannel() {
    if (OnRings() && !Stopped()) {
        Shutdown();
    }
}

// Turning acceptance off also drops a descriptor that was received but not taken, so
// TakeDescriptor has to come first.
void ShmChannel::AcceptDescriptor(bool accept) {
    accepting_.store(accept);
    if (!accept) {
        received_.Reset();
    }
}

UniqueFd ShmChannel::TakeDescriptor() {
    return std::move(received_);
}

// The descriptor travels with the first bytes sent. If sendmsg takes 60 of 100 bytes, the other 40
// follow as plain bytes, so the descriptor is passed once. Sending nothing counts as failure, so
// `n` must be above 0.
bool ShmChannel::WriteWithDescriptor(const std::uint8_t* bytes, std::size_t n, int fd) {
    iovec part{const_cast<std::uint8_t*>(bytes), n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    // MSG_NOSIGNAL makes a write to a closed socket return an error instead of raising SIGPIPE.
    const ssize_t sent =
        Uninterrupted([&] { return ::sendmsg(socket_.Descriptor(), &message, MSG_NOSIGNAL); });
    if (sent <= 0) {
        return false;
    }
    const auto done = static_cast<std::size_t>(sent);
    return done == n || socket_.WriteAll(bytes + done, n - done, nullptr, 0);
}

void ShmChannel::StartRings(std::unique_ptr<SharedMapping> mapping, ShmSide side) {
    // The mapping is stored first because Rings refers into it. The release store comes last: a
    // thread that sees OnRings() true also sees both pointers set.
    mapping_ = std::move(mapping);
    rings_ = std::make_unique<Rings>(*mapping_, side);
    onRings_.store(true, std::memory_order_release);
    if (Stopped()) {
        Shutdown();  // shut while the handshake ended: the peer learns it
    }
}

// Returns nullopt when the deadline passes and 0 both at the end of the stream and on a failed
// read, so a caller treats an error as the end.
std::optional<std::size_t> ShmChannel::ReadSocket(std::uint8_t* into, std::size_t n,
                                                  Deadline deadline) {
    if (!accepting_.load()) {
        return socket_.ReadSome(into, n, deadline);
    }
    const int fd = socket_.Descriptor();
    // recvmsg takes no deadline, so a read that has one waits for the socket first.
    if (deadline && WaitReady(fd, POLLIN, deadline) == 0) {
        return std::nullopt;
    }
    iovec part{into, n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptorRoom)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks passed descriptors close-on-exec as they arrive, leaving no moment in
    // which a program started by another thread could inherit them.
    const ssize_t got = Uninterrupted([&] { return ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC); });
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
         part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // The length covers the control header as well as the descriptors: with two 4-byte
        // descriptors the difference is 8, which gives a count of 2.
        const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(part) + i * sizeof(int), sizeof passed);
            // Each descriptor gets an owner at once, so one that is not kept is closed at the end
            // of its turn in the loop.
            UniqueFd owned(passed);
            if (!received_.Valid()) {
                received_ = std::move(owned);
            }
        }
    }
    return got >= 0 ? static_cast<std::size_t>(got) : 0;
}

// Needs the rings, so it may be called only after StartRings. The mapped word tells of an orderly
// end; a killed peer never sets it, and the poll with a zero timeout finds that end without
// waiting or reading from the socket. Once found, the end is remembered and later calls skip both
// looks.
bool ShmChannel::PeerEnded() {
    if (peerGone_.load(std::memory_order_relaxed)) {
        return true;
    }
    bool gone = std::atomic_ref<std::uint32_t>(rings_->ended).load() != 0;
    if (!gone) {
        pollfd wait{socket_.Descriptor(), POLLRDHUP, 0};
        gone = Uninterrupted([&] { return ::poll(&wait, 1, 0); }) != 0 &&
               (wait.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    if (gone) {
        peerGone_.store(true, std::memory_order_relaxed);
    }
    return gone;
}

void ShmChannel::Broken(const char* ring, RingState state) {
    // Reading and writing threads may both find a broken ring; the exchange lets just one of them
    // report it.
    if (!reported_.exchange(true)) {
        WarnRuntime(__LINE__, function_,
                    "Dropped the connection of %s: its shared ring of %s is broken: %s",
                    PeerName().c_str(), ring, RingProblem(state));
    }
    Shutdown();
}

// On the rings, 0 means the end and nullopt a deadline that passed. The ring is read before the
// deadline is looked at, so a deadline already past still collects bytes that are waiting.
std::optional<std::size_t> ShmChannel::ReadSome(std::uint8_t* into, std::size_t n,
                                                std::optional<Clock::time_point> deadline) {
    if (!OnRings()) {
        return ReadSocket(into, n, deadline);
    }
    Rings& rings = *rings_;
    for (;;) {
        if (Stopped()) {
            return 0;
        }
        std::size_t got = 0;
        if (const RingState state = rings.reader.Read(into, n, got); state != RingState::kGood) {
            Broken(rings.in, state);
            return 0;
        }
        if (got > 0) {
            // Tells the peer's writer, which may be asleep on a full ring, that there is room
            // again.
            Ring(rings.roomGiven);
            return got;
        }
        // What came before the end was read above.
        if (std::atomic_ref<std::uint32_t>(rings.ended).load() != 0 ||
            peerGone_.load(std::memory_order_relaxed)) {
            return 0;
        }
        const auto now = Clock::now();
        if (deadline && now >= *deadline) {
            // The peer may have written and left since the read above. If bytes are there, this
            // call still reports the deadline, and the next one reads them before it reports the
            // end.
            if (PeerEnded() && !rings.reader.MayRead()) {
                return 0;
            }
            return std::nullopt;
        }
        // With a deadline 500 ms away and a silent peer, the waits last about 200, 200 and 100 ms,
        // with a look at the socket after each.
        const auto until = deadline ? std::min(*deadline, now + kPeerCheck) : now + kPeerCheck;
        // A client waits for its own reply, which comes within a spin
        // whenever the server is awake: its spin is always the longest. Were
        // it to shrink while the server slept, the two would sleep in turn
        // on every call of a burst.
        SpinBudget longest;
        SpinBudget& budget = rings.client ? longest : readBudget_;
        const bool ready = WaitOnBell(rings.came, budget, until, [&] {
            return rings.reader.MayRead() || Stopped() ||
                   std::atomic_ref<std::uint32_t>(rings.ended).load() != 0;
        });
        if (!ready && PeerEnded() && !rings.reader.MayRead()) {
            return 0;
        }
    }
}

// Writes in as many pieces as the ring has room for: 300 KiB through a ring of 128 KiB takes at
// least three passes. On false, part of the bytes may already have gone to the peer.
bool ShmChannel::WriteRing(const std::uint8_t* bytes, std::size_t n,
                           std::optional<Clock::time_point>& stuckSince) {
    Rings& rings = *rings_;
    while (n > 0) {
        if (Stopped()) {
            return false;
        }
        std::size_t written = 0;
        if (const RingState state = rings.writer.Write(bytes, n, written);
            state != RingState::kGood) {
            Broken(rings.out, state);
            return false;
        }
        if (written > 0) {
            Ring(rings.sent);
            bytes += written;
            n -= written;
            // Any progress restarts the timeout. With a timeout of 1000 ms, a peer that makes room
            // every 900 ms never runs into it, however long the whole message takes.
            stuckSince.reset();
            continue;
        }
        if (PeerEnded()) {
            return false;
        }
        const auto now = Clock::now();
        auto until = now + kPeerCheck;
        if (writeTimeout_ > std::chrono::milliseconds::zero()) {
            // The peer must take some bytes within the timeout, counted from
            // the last it took.
            if (!stuckSince) {
                stuckSince = now;
            }
            // With a timeout of 500 ms and no progress, the waits end at about 200, 400 and 500
            // ms, and the write then fails.
            if (now >= *stuckSince + writeTimeout_) {
                writeTimedOut_.store(true);
                return false;
            }
            until = std::min(until, *stuckSince + writeTimeout_);
        } else if (stall_ != nullptr) {
            // Takes the place of the sleep, and only when there is no write timeout. The loop then
            // looks for a stop and tries the ring again.
            stall_->WhileStalled(*this);
            continue;
        }
        WaitOnBell(rings.room, writeBudget_, until,
                   [&] { return rings.writer.MayWrite() || Stopped(); });
    }
    return true;
}

bool ShmChannel::WriteAll(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                          std::size_t bodySize) {
    if (!OnRings()) {
        socket_.SetWriteStall(stall_);
        return socket_.WriteAll(head, headSize, body, bodySize);
    }
    std::optional<Clock::time_point> stuckSince;
    return WriteRing(head, headSize, stuckSince) && WriteRing(body, bodySize, stuckSince);
}

// May be called more than once, and from a thread other than those reading or writing.
void ShmChannel::Shutdown() {
    shut_.store(true, std::memory_order_release);
    if (OnRings()) {
        Rings& rings = *rings_;
        std::atomic_ref<std::uint32_t>(rings.ended).store(1);
        // Wakes this side's sleepers and the peer's.
        Ring(rings.came);
        Ring(rings.room);
        Ring(rings.sent);
        Ring(rings.roomGiven);
    }
    socket_.Shutdown();
}

// An ended connection counts as readable, so that a reader goes on to ReadSome and learns of the
// end there. It does not count as writable; `failed` tells a writer.
Readiness ShmChannel::Look(Readiness wanted) {
    Readiness found;
    const bool ended = Stopped() || std::atomic_ref<std::uint32_t>(rings_->ended).load() != 0;
    found.readable = wanted.readable && (rings_->reader.MayRead() || ended);
    found.writable = wanted.writable && rings_->writer.MayWrite();
    found.failed = ended;
    return found;
}

Readiness ShmChannel::WaitFor(Readiness wanted, std::optional<Clock::time_point> deadline) {
    if (!OnRings()) {
        return socket_.WaitFor(wanted, deadline);
    }
    SpinBudget budget;
    for (;;) {
        if (const Readiness found = Look(wanted); found.Any()) {
            return found;
        }
        const auto now = Clock::now();
        if (deadline && now >= *deadline) {
            return Readiness{false, false, false};
        }
        auto until = deadline ? std::min(*deadline, now + kPeerCheck) : now + kPeerCheck;
        // Two bells cannot be slept on at once: the one for bytes to read,
        // looked up from now and then for room.
        if (wanted.readable && wanted.writable) {
            // Room that appears while this thread sleeps on the other bell is thus noticed after
            // about 1 ms instead of up to 200.
            until = std::min(until, now + std::chrono::milliseconds(1));
        }
        const bool ready = WaitOnBell(wanted.readable ? rings_->came : rings_->room, budget, until,
                                      [&] { return Look(wanted).Any(); });
        // A killed peer leaves `ended` at 0, so Look cannot see that end; it is found on the
        // socket and returned from here.
        if (!ready && PeerEnded()) {
            return Readiness{wanted.readable, false, true};
        }
    }
}

}  // namespace trevik::proglibs::ipc2::detail
