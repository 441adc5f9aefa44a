// The memory of the records' implementation objects and of their texts.
//
// A record's implementation object is made, with its use count, in one block
// (std::allocate_shared); a text of the object that is too long for its own
// room takes a block for its characters (Text). A reply of a few hundred
// records makes and frees thousands of such blocks of a few sizes at once; taken from and given
// back to the heap one by one, they make the allocator consolidate and trim its heap on every call.
// So a freed block is kept by the thread that frees it, in a list of its size class (blocks rounded
// up to 16 bytes), and the next object of that size made on the thread takes it again. Each thread
// keeps at most kThreadBlockBytes so; a block beyond that goes back to the heap at once, as do
// blocks too large for any class, and a thread's blocks go back when the thread ends. Nothing is
// shared between threads: a block freed on another thread than the one that made it simply joins
// that other thread's lists.
//
// Each block still holds exactly one implementation object at a time, owned
// by one record. The host's own allocation functions are used for every block
// that is taken from the heap; nothing replaces them.
//
// Under AddressSanitizer no block is kept: every object is allocated and
// freed on its own, so a use of a destroyed record's object is caught there.
// Defining SPECDBI_NO_BLOCK_CACHE does the same for other memory checkers.
#pragma once

#include <cstddef>
#include <new>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define SPECDBI_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SPECDBI_BLOCK_CACHE 0
#endif
#endif
#if !defined(SPECDBI_BLOCK_CACHE) && defined(SPECDBI_NO_BLOCK_CACHE)
#define SPECDBI_BLOCK_CACHE 0
#endif
#if !defined(SPECDBI_BLOCK_CACHE)
#define SPECDBI_BLOCK_CACHE 1
#endif

namespace trevik::iface::specdbi::detail {

// Whether freed blocks are kept for reuse in this build.
inline constexpr bool kBlockCache = SPECDBI_BLOCK_CACHE != 0;

// What one thread keeps at most, over all size classes.
inline constexpr std::size_t kThreadBlockBytes = std::size_t{1} << 20;

// Blocks up to this size are kept; larger ones come from the heap each time.
inline constexpr std::size_t kLargestKeptBlock = 1024;

// A block of at least `size` bytes, aligned as operator new aligns.
void* TakeBlock(std::size_t size);

// Gives back a block that TakeBlock made with the same size.
void GiveBlock(void* block, std::size_t size) noexcept;

// The bytes this thread keeps now, for tests.
std::size_t ThreadKeptBlockBytes() noexcept;

// The allocator of implementation objects for std::allocate_shared.
template <class T>
class ImplAllocator {
  public:
    using value_type = T;

    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "blocks are aligned as operator new aligns");

    ImplAllocator() noexcept = default;
    template <class U>
    ImplAllocator(const ImplAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(TakeBlock(n * sizeof(T)));
    }
    void deallocate(T* block, std::size_t n) noexcept { GiveBlock(block, n * sizeof(T)); }

    template <class U>
    bool operator==(const ImplAllocator<U>&) const noexcept {
        return true;
    }
};

// A text as implementation objects hold it: a std::string but for where its
// characters live.
using Text = std::basic_string<char, std::char_traits<char>, ImplAllocator<char>>;

}  // namespace trevik::iface::specdbi::detail
