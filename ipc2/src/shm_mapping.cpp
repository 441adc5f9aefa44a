/*
 * Makes and checks the memory file that holds a connection's two rings. The server's Create sizes,
 * seals and maps a new file and fills in its header; the client's Accept holds a received file
 * against the sizes and owner it was told to expect, and maps it only if they match. Both take the
 * file's size from MappingBytes, and Requests and Replies place the rings by the same layout, so
 * the two processes agree on every offset. A refusal returns null with its reason in `why`.
 */
#include "shm_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace trevik::proglibs::ipc2::detail {

namespace {

// There is no seal against writing, since both processes write to the mapping.
constexpr unsigned kSeals = F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

// Reads errno as it is now, so it has to be called before another call can change it.
std::string Errno() {
    return std::strerror(errno);
}

void* Map(int fd, std::size_t size) {
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return base == MAP_FAILED ? nullptr : base;
}

}  // namespace

// The variable can only forbid. Any value but exactly "off" or "0", even "OFF", leaves the
// decision to `enabled`.
bool SharedMemoryAllowed(bool enabled) {
    const char* value = std::getenv("IPC2_SHM");
    return enabled && (value == nullptr ||
                       (std::string_view(value) != "off" && std::string_view(value) != "0"));
}

// With the default sizes this is 4096 + 131072 + 131072 = 266240 bytes.
std::size_t MappingBytes(RingSizes sizes) {
    return kSharedHeaderBytes + std::size_t{sizes.requests} + std::size_t{sizes.replies};
}

std::unique_ptr<SharedMapping> SharedMapping::Create(RingSizes sizes, std::string& why) {
    if (!IsRingCapacity(sizes.requests) || !IsRingCapacity(sizes.replies)) {
        why = "ring sizes out of bounds";
        return nullptr;
    }
    // Without MFD_ALLOW_SEALING the file would refuse the seals added below.
    UniqueFd fd(::memfd_create("ipc2-connection", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.Valid()) {
        why = "cannot make its shared memory: " + Errno();
        return nullptr;
    }
    const std::size_t size = MappingBytes(sizes);
    // The size has to be set before the seals, which forbid changing it.
    if (Uninterrupted([&] { return ::ftruncate(fd.Get(), static_cast<off_t>(size)); }) != 0) {
        why = "cannot size its shared memory: " + Errno();
        return nullptr;
    }
    if (::fcntl(fd.Get(), F_ADD_SEALS, kSeals) != 0 ||
        (static_cast<unsigned>(::fcntl(fd.Get(), F_GET_SEALS)) & kSeals) != kSeals) {
        why = "cannot seal its shared memory: " + Errno();
        return nullptr;
    }
    void* base = Map(fd.Get(), size);
    if (base == nullptr) {
        why = "cannot map its shared memory: " + Errno();
        return nullptr;
    }
    // A new file reads as zeros: every position and bell starts at 0.
    auto* header = new (base) SharedHeader{};
    header->magic = kSharedMagic;
    header->requestBytes = sizes.requests;
    header->replyBytes = sizes.replies;
    // The mapping keeps the descriptor so that it can still be passed to the client.
    return std::unique_ptr<SharedMapping>(new SharedMapping(base, size, sizes, std::move(fd)));
}

std::unique_ptr<SharedMapping> SharedMapping::Accept(const UniqueFd& fd, RingSizes sizes,
                                                     uid_t ownerUid, std::string& why) {
    // The sizes come from the handshake, so they are bounded before any size is computed from them
    // or anything is mapped.
    if (!IsRingCapacity(sizes.requests) || !IsRingCapacity(sizes.replies) ||
        sizes.requests > kMaxRingBytes || sizes.replies > kMaxRingBytes) {
        why = "its ring sizes are out of bounds";
        return nullptr;
    }
    const std::size_t size = MappingBytes(sizes);
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "it is not a file of memory";
        return nullptr;
    }
    if (info.st_uid != ownerUid) {
        why = "it belongs to uid " + std::to_string(info.st_uid) + ", not to the server's uid " +
              std::to_string(ownerUid);
        return nullptr;
    }
    const int seals = ::fcntl(fd.Get(), F_GET_SEALS);
    // The sign is tested before the cast: -1 as unsigned has all its bits set and would pass the
    // mask as if every seal were on.
    if (seals < 0 || (static_cast<unsigned>(seals) & kSeals) != kSeals) {
        why = "it is not sealed against changes of its size";
        return nullptr;
    }
    // The size must match exactly, so a larger file is refused too; with default rings only 266240
    // bytes will do.
    if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) != size) {
        why = "its size is " + std::to_string(info.st_size) + " bytes, not " + std::to_string(size);
        return nullptr;
    }
    void* base = Map(fd.Get(), size);
    if (base == nullptr) {
        why = "it cannot be mapped: " + Errno();
        return nullptr;
    }
    // From here the object owns the mapping, so a refusal over the header below unmaps it. It
    // holds no descriptor, as a mapping stays valid without one.
    std::unique_ptr<SharedMapping> mapping(new SharedMapping(base, size, sizes, UniqueFd()));
    // The server wrote these before it passed the file; read once here.
    SharedHeader& header = mapping->Header();
    // The values are copied out and the copies compared, because the other process can still
    // change the header. Later code uses the handshake's sizes kept in sizes_, not these fields.
    const auto magic = std::atomic_ref<std::uint64_t>(header.magic).load();
    const auto requests = std::atomic_ref<std::uint32_t>(header.requestBytes).load();
    const auto replies = std::atomic_ref<std::uint32_t>(header.replyBytes).load();
    if (magic != kSharedMagic || requests != sizes.requests || replies != sizes.replies) {
        why = "its header is not the one announced";
        return nullptr;
    }
    return mapping;
}

SharedMapping::~SharedMapping() {
    ::munmap(base_, size_);
}

// The capacity comes from this process's own sizes_, so a change to the shared header cannot move
// or stretch a ring.
RingView SharedMapping::Requests() const {
    return RingView{&Header().requests, static_cast<std::uint8_t*>(base_) + kSharedHeaderBytes,
                    sizes_.requests};
}

// With the default sizes the replies begin at 4096 + 131072 = 135168 and end with the mapping, at
// 266240.
RingView SharedMapping::Replies() const {
    return RingView{&Header().replies,
                    static_cast<std::uint8_t*>(base_) + kSharedHeaderBytes + sizes_.requests,
                    sizes_.replies};
}

}  // namespace trevik::proglibs::ipc2::detail
