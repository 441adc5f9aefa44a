// Global operator new and delete that count every allocation (see alloc_counter.h).

#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Replaces the program's global allocation functions with malloc-backed ones that also add to two
// process-wide totals. The new operators go through two helpers, one for default and one for
// explicit alignment, which count before they allocate, so a request that then fails is counted
// too. The delete operators leave the totals alone, so a measurement is the difference between two
// readings.
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_bytes{0};

void* Allocate(std::size_t size) {
    // Relaxed order is enough: each total only has to be exact in itself, and no other data is
    // published through it.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so one byte is requested
    // while g_bytes grows by 0.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
    // Size 20 at alignment 16 gives (20 + 15) / 16 * 16 = 32, though g_bytes grew by 20. Size 0
    // rounds to 0 and takes one full alignment unit instead.
    if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

namespace specdbi_bench {

std::uint64_t AllocationsSoFar() noexcept {
    return g_allocations.load(std::memory_order_relaxed);
}
std::uint64_t AllocatedBytesSoFar() noexcept {
    return g_bytes.load(std::memory_order_relaxed);
}

}  // namespace specdbi_bench

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
// The bad_alloc from Allocate must be caught here, since an exception leaving a noexcept function
// ends the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
