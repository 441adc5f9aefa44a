// A channel of a Unix-socket connection whose bytes may move to memory
// shared between its two processes (shm_mapping.h) once its handshake
// agrees on it. Until then, and for good when it does not, it is the socket
// channel. On the rings the socket stays open as the connection's control:
// its end (EOF, a peer killed) ends the channel, and the framed connection
// above sees nothing else change.
//
// A side waiting on a ring sleeps in slices of kPeerCheck and looks at the
// socket between them, so that a peer's end is noticed within one even by a
// thread nobody wakes. A ring whose positions the peer broke ends the
// channel with a report; nothing read from the mapping is used before it is
// checked and copied out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "channel.h"
#include "shm_mapping.h"
#include "shm_ring.h"
#include "shm_wake.h"
#include "socket_io.h"

namespace trevik::proglibs::ipc2::detail {

enum class ShmSide { kServer, kClient };

class ShmChannel final : public Channel {
  public:
    // How long a wait on a ring sleeps before it looks at the socket.
    static constexpr std::chrono::milliseconds kPeerCheck{200};

    // Over the connected socket `fd`, which it owns; `peerUid` is the
    // peer's as the kernel told it; `function` names its reports.
    ShmChannel(int fd, std::string peerName, uid_t peerUid, const char* function,
               std::chrono::milliseconds writeTimeout = std::chrono::milliseconds::zero());
    ShmChannel(const ShmChannel&) = delete;
    ShmChannel& operator=(const ShmChannel&) = delete;
    ~ShmChannel() override;

    void SetPeerIdentity(std::string source, std::string program) {
        socket_.SetPeerIdentity(std::move(source), std::move(program));
    }
    uid_t PeerUid() const { return peerUid_; }

    // The handshake's parts. A client keeps the first descriptor the server
    // passes with its bytes while `accept` holds (others are closed), and
    // takes it once; the server passes `fd` with `n` bytes.
    void AcceptDescriptor(bool accept);
    UniqueFd TakeDescriptor();
    bool WriteWithDescriptor(const std::uint8_t* bytes, std::size_t n, int fd);
    // From now on the bytes go through the rings of `mapping`, as `side`.
    // Called by the handshake's thread, before any byte goes on them.
    void StartRings(std::unique_ptr<SharedMapping> mapping, ShmSide side);
    bool OnRings() const { return onRings_.load(std::memory_order_acquire); }

    bool WriteAll(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                  std::size_t bodySize) override;
    std::optional<std::size_t> ReadSome(
        std::uint8_t* into, std::size_t n,
        std::optional<std::chrono::steady_clock::time_point> deadline) override;
    void Shutdown() override;
    std::string PeerName() const override { return socket_.PeerName(); }
    std::string PeerProgram() const override { return socket_.PeerProgram(); }
    std::string PeerSource() const override { return socket_.PeerSource(); }
    bool WriteTimedOut() const override { return writeTimedOut_.load() || socket_.WriteTimedOut(); }
    Readiness WaitFor(Readiness wanted,
                      std::optional<std::chrono::steady_clock::time_point> deadline) override;
    bool WaitForPeerEnd(int wake) override { return socket_.WaitForPeerEnd(wake); }

  private:
    // What one side reads, writes and rings.
    struct Rings {
        Rings(const SharedMapping& mapping, ShmSide side);
        RingReader reader;
        RingWriter writer;
        BellWords& came;       // slept on for bytes to read
        BellWords& roomGiven;  // rung once bytes are read
        BellWords& sent;       // rung once bytes are written
        BellWords& room;       // slept on for room to write
        std::uint32_t& ended;
        const bool client;
        const char* in;   // the ring read, for reports
        const char* out;  // the ring written
    };

    std::optional<std::size_t> ReadSocket(std::uint8_t* into, std::size_t n, Deadline deadline);
    bool WriteRing(const std::uint8_t* bytes, std::size_t n,
                   std::optional<std::chrono::steady_clock::time_point>& stuckSince);
    // The peer ended the connection: said so in the mapping, or its socket ended.
    bool PeerEnded();
    bool Stopped() const { return shut_.load(std::memory_order_acquire); }
    // Reports the broken ring once and ends the channel.
    void Broken(const char* ring, RingState state);
    Readiness Look(Readiness wanted);

    SocketChannel socket_;
    const uid_t peerUid_;
    const char* const function_;
    const std::chrono::milliseconds writeTimeout_;
    std::atomic<bool> writeTimedOut_{false};
    std::atomic<bool> shut_{false};
    std::atomic<bool> peerGone_{false};
    std::atomic<bool> reported_{false};
    std::atomic<bool> accepting_{false};
    UniqueFd received_;  // used by the handshake's thread alone
    std::unique_ptr<SharedMapping> mapping_;
    std::unique_ptr<Rings> rings_;
    std::atomic<bool> onRings_{false};
    SpinBudget readBudget_;   // of the server's reading role
    SpinBudget writeBudget_;  // of the writing one
};

}  // namespace trevik::proglibs::ipc2::detail
