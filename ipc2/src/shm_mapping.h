// The memory a connection's two processes share: one memfd per connection,
// made and sealed by the server, passed to its client over the connection's
// socket, and mapped by both.
//
// Layout: a header page (what the rings are, their positions and bells),
// then the ring of requests (client to server), then the ring of replies.
// The server makes the file, sizes it, seals it against growing, shrinking
// and further seals, and checks the seals took; the client takes a file only
// when it is a regular file of the uid that serves the socket, of exactly
// the size the handshake announced, with those seals on (a file that could
// shrink under a mapping would fault its reader), and with the header the
// server writes. Nothing either side reads from the mapping afterwards is
// trusted (shm_ring.h, shm_wake.h); the sizes each side uses are its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shm_ring.h"
#include "shm_wake.h"
#include "socket_io.h"

namespace trevik::proglibs::ipc2::detail {

// Each ring's bytes: the memory of a connection is the header page and the
// two rings, kSharedConnectionBytes in all.
inline constexpr std::size_t kSharedHeaderBytes = 4096;
inline constexpr std::size_t kRequestRingBytes = 128 * 1024;
inline constexpr std::size_t kReplyRingBytes = 128 * 1024;
inline constexpr std::size_t kSharedConnectionBytes =
    kSharedHeaderBytes + kRequestRingBytes + kReplyRingBytes;
// The largest ring a client maps.
inline constexpr std::size_t kMaxRingBytes = 16 * 1024 * 1024;

// The sizes of a connection's rings, as the handshake announces them.
struct RingSizes {
    std::uint32_t requests = kRequestRingBytes;
    std::uint32_t replies = kReplyRingBytes;
};

// The header page.
struct SharedHeader {
    std::uint64_t magic;
    std::uint32_t requestBytes;
    std::uint32_t replyBytes;
    RingPositions requests;
    RingPositions replies;
    BellWords requestsCame;           // the server sleeps on it for requests
    BellWords requestRoom;            // the client, for room to write requests
    BellWords repliesCame;            // the client, for replies
    BellWords replyRoom;              // the server, for room to write replies
    alignas(64) std::uint32_t ended;  // set by a side that ends the connection
};
static_assert(sizeof(SharedHeader) <= kSharedHeaderBytes, "the header fits its page");

inline constexpr std::uint64_t kSharedMagic = 0x316d687332637069;  // "ipc2shm1"

// Whether shared memory may carry a connection made with `enabled` (the
// option): not when $IPC2_SHM is "off" or "0".
bool SharedMemoryAllowed(bool enabled);

// A connection's shared memory, mapped; unmapped when it goes.
class SharedMapping {
  public:
    // Makes, sizes, seals and maps a new file with rings of `sizes`. Null,
    // with `why`, when it cannot.
    static std::unique_ptr<SharedMapping> Create(RingSizes sizes, std::string& why);
    // Maps the file `fd` a server passed, when it is what the handshake
    // announced (`sizes`) and of `ownerUid`. Null, with `why`, otherwise.
    static std::unique_ptr<SharedMapping> Accept(const UniqueFd& fd, RingSizes sizes,
                                                 uid_t ownerUid, std::string& why);
    ~SharedMapping();
    SharedMapping(const SharedMapping&) = delete;
    SharedMapping& operator=(const SharedMapping&) = delete;

    // The file, kept by its maker until it is passed on; -1 after Release.
    int Descriptor() const { return fd_.Get(); }
    void CloseDescriptor() { fd_.Reset(); }

    SharedHeader& Header() const { return *static_cast<SharedHeader*>(base_); }
    RingView Requests() const;
    RingView Replies() const;
    RingSizes Sizes() const { return sizes_; }
    std::size_t Bytes() const { return size_; }

  private:
    SharedMapping(void* base, std::size_t size, RingSizes sizes, UniqueFd fd)
        : base_(base), size_(size), sizes_(sizes), fd_(std::move(fd)) {}

    void* base_;
    std::size_t size_;
    RingSizes sizes_;
    UniqueFd fd_;
};

// The bytes of a mapping with rings of `sizes`.
std::size_t MappingBytes(RingSizes sizes);

}  // namespace trevik::proglibs::ipc2::detail
