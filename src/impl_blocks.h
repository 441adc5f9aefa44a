// The memory of the records' implementation objects, their texts and lists.
//
// A record's implementation object is made, with its use count, in one block
// (std::allocate_shared); a text of the object that a copy or a decode makes
// and that is too long to be held in the text itself takes a block for its
// characters (Text), a list one for its elements (List). A reply of a few
// hundred records makes and frees thousands of such blocks of a few sizes at
// once; taken from and given back to the heap one by one, they make the
// allocator consolidate and trim its heap on every call. So a freed block is
// kept by the thread that frees it, in a list of its size class (blocks
// rounded up to 16 bytes), and the next block of that size taken on the
// thread is that one again. Each thread keeps at most kThreadBlockBytes so; a
// block beyond that goes back to the heap at once, as do blocks too large for
// any class, and a thread's blocks go back when the thread ends. Nothing is
// shared between threads: a block freed on another thread than the one that
// made it simply joins that other thread's lists.
//
// Each block still holds exactly one implementation object (or the characters
// of one text, the elements of one list) at a time, owned by one record. The
// host's own allocation functions are used for every block that is taken from
// the heap; nothing replaces them.
//
// Under AddressSanitizer no block is kept: every block is allocated and freed
// on its own, so a use of a destroyed record's object is caught there.
// Defining SPECDBI_NO_BLOCK_CACHE does the same for other memory checkers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "copy_bytes.h"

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

// What one thread keeps at most, over all size classes: room for a reply of a
// few hundred records and the copy it was encoded from (200 typical EiItems
// take about 0.75 MiB of blocks).
inline constexpr std::size_t kThreadBlockBytes = std::size_t{4} << 20;

// Blocks up to this size are kept; larger ones come from the heap each time.
inline constexpr std::size_t kLargestKeptBlock = 1024;

// A kept block, linked through its first bytes.
struct KeptBlock {
    KeptBlock* next;
};

// One thread's kept blocks: a list per size class of 16, 32, ...
// kLargestKeptBlock bytes. Trivially destructible, so it stays readable for
// the whole life of the thread, also while other objects of the thread (or,
// on the main thread, static objects) are destroyed after the blocks went
// back to the heap.
struct ThreadBlocks {
    static constexpr std::size_t kGranule = 16;
    static constexpr std::size_t kClasses = kLargestKeptBlock / kGranule;
    enum class State : unsigned char { kNone, kKeeping, kEnded };

    // Whether a block of `size` bytes is kept, and its class and the bytes
    // every block of that class has, so that any object of the class can take
    // it again.
    static constexpr bool Kept(std::size_t size) noexcept {
        return kBlockCache && size - 1 < kLargestKeptBlock;  // 0 wraps around
    }
    static constexpr std::size_t ClassOf(std::size_t size) noexcept {
        return (size - 1) / kGranule;
    }
    static constexpr std::size_t ClassBytes(std::size_t sizeClass) noexcept {
        return (sizeClass + 1) * kGranule;
    }

    KeptBlock* lists[kClasses] = {};
    std::size_t bytes = 0;
    State state = State::kNone;
};

extern constinit thread_local ThreadBlocks tThreadBlocks;

// What the inline paths below leave to the heap: a block the thread does not
// have, and one it does not keep yet or keeps no more.
void* TakeNewBlock(std::size_t size);
void GiveBackBlock(void* block, std::size_t size) noexcept;

// A block of at least `size` bytes, aligned as operator new aligns.
inline void* TakeBlock(std::size_t size) {
    if (ThreadBlocks::Kept(size)) {
        ThreadBlocks& blocks = tThreadBlocks;
        const std::size_t sizeClass = ThreadBlocks::ClassOf(size);
        if (KeptBlock* block = blocks.lists[sizeClass]) {
            blocks.lists[sizeClass] = block->next;
            blocks.bytes -= ThreadBlocks::ClassBytes(sizeClass);
            return block;
        }
    }
    return TakeNewBlock(size);
}

// Gives back a block that TakeBlock made with the same size.
inline void GiveBlock(void* block, std::size_t size) noexcept {
    if (ThreadBlocks::Kept(size)) {
        ThreadBlocks& blocks = tThreadBlocks;
        const std::size_t sizeClass = ThreadBlocks::ClassOf(size);
        const std::size_t bytes = ThreadBlocks::ClassBytes(sizeClass);
        if (blocks.state == ThreadBlocks::State::kKeeping &&
            blocks.bytes + bytes <= kThreadBlockBytes) [[likely]] {
            blocks.lists[sizeClass] = ::new (block) KeptBlock{blocks.lists[sizeClass]};
            blocks.bytes += bytes;
            return;
        }
    }
    GiveBackBlock(block, size);
}

// The bytes this thread keeps now, for tests.
std::size_t ThreadKeptBlockBytes() noexcept;

// The allocator of implementation objects (for std::allocate_shared) and of
// the elements of List.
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

// A text as implementation objects hold it. Up to kInlineRoom characters
// are held in the text itself; a longer text that a setter or a constructor
// hands over keeps that string, its buffer included, as it is; a longer text
// made by copying or decoding puts its characters into a block. Either way
// the text is the object's own, and its length is kept beside the characters
// in 32 bits (more than a message can carry), so that it is one read.
class Text {
  public:
    static constexpr std::size_t kInlineRoom = 32;

    Text() noexcept {}  // empty, held in itself
    Text(const char* bytes, std::size_t length) { Make(bytes, length); }
    explicit Text(std::string&& string) {
        CheckLength(string.size());
        Adopt(std::move(string));
    }
    Text(const Text& other) { Make(other.data(), other.size()); }
    Text(Text&& other) noexcept { Take(other); }
    ~Text() {
        if (kind_ != Kind::kInline) {
            ReleaseHeld();
        }
    }

    // The copy is made before anything changes, so a copy that fails for
    // lack of memory leaves this text as it was.
    Text& operator=(const Text& other) {
        if (this != &other) {
            assign(other.data(), other.size());
        }
        return *this;
    }
    Text& operator=(Text&& other) noexcept {
        if (this != &other) {
            Release();
            Take(other);
        }
        return *this;
    }
    // A string too long to be held leaves this text and the string as they
    // were.
    Text& operator=(std::string&& string) {
        CheckLength(string.size());
        Release();
        Adopt(std::move(string));
        return *this;
    }
    // `bytes` are not this text's own. A block is taken before the old
    // characters go, so a failure for lack of memory leaves the text as it was.
    void assign(const char* bytes, std::size_t length) {
        if (length <= kInlineRoom) {
            Release();
            MakeInline(bytes, length);
            return;
        }
        char* copy = CopyToBlock(bytes, length);
        Release();
        block_ = {copy, length};
        size_ = static_cast<std::uint32_t>(length);
        kind_ = Kind::kBlock;
    }

    const char* data() const noexcept {
        return kind_ == Kind::kInline  ? inline_
               : kind_ == Kind::kBlock ? block_.bytes
                                       : string_.data();
    }
    // Read from one place whatever holds the characters, so that sizing a
    // message of many texts does not branch on where each one lives.
    std::size_t size() const noexcept { return size_; }
    operator std::string_view() const noexcept { return {data(), size()}; }  // NOLINT
    int compare(const Text& other) const noexcept {
        return std::string_view(*this).compare(std::string_view(other));
    }
    friend bool operator==(const Text& a, const Text& b) noexcept {
        return std::string_view(a) == std::string_view(b);
    }

  private:
    enum class Kind : unsigned char { kInline, kBlock, kString };
    // The longest text held.
    static constexpr std::size_t kLongest = UINT32_MAX;

    // The check stays inline and the throw out of line, so that setting a
    // field costs one comparison.
    static void CheckLength(std::size_t length) {
        if (length > kLongest) [[unlikely]] {
            ThrowTooLong();
        }
    }
    [[noreturn]] static void ThrowTooLong();

    void MakeInline(const char* bytes, std::size_t length) noexcept {
        CopyBytes(inline_, bytes, length);
        size_ = static_cast<std::uint32_t>(length);
        kind_ = Kind::kInline;
    }
    static char* CopyToBlock(const char* bytes, std::size_t length) {
        CheckLength(length);
        auto* copy = static_cast<char*>(TakeBlock(length));
        std::memcpy(copy, bytes, length);
        return copy;
    }
    void Make(const char* bytes, std::size_t length) {
        if (length <= kInlineRoom) {
            MakeInline(bytes, length);
            return;
        }
        block_ = {CopyToBlock(bytes, length), length};
        size_ = static_cast<std::uint32_t>(length);
        kind_ = Kind::kBlock;
    }
    // `string` is no longer than kLongest.
    void Adopt(std::string&& string) noexcept {
        if (string.size() <= kInlineRoom) {
            MakeInline(string.data(), string.size());
            return;
        }
        AdoptString(std::move(string));
    }
    void AdoptString(std::string&& string) noexcept;
    // Takes over other's characters; other is an empty text afterwards.
    void Take(Text& other) noexcept {
        switch (other.kind_) {
            case Kind::kInline:
                MakeInline(other.inline_, other.size_);
                other.size_ = 0;
                return;
            case Kind::kBlock:
                block_ = other.block_;
                break;
            case Kind::kString:
                ::new (&string_) std::string(std::move(other.string_));
                std::destroy_at(&other.string_);
                break;
        }
        size_ = other.size_;
        kind_ = other.kind_;
        other.kind_ = Kind::kInline;
        other.size_ = 0;
    }
    // Leaves an empty text held in itself. Most texts are held in
    // themselves: for them this is one comparison.
    void Release() noexcept {
        if (kind_ != Kind::kInline) {
            ReleaseHeld();
            kind_ = Kind::kInline;
        }
        size_ = 0;
    }
    // Gives back the block or the string that holds the characters.
    void ReleaseHeld() noexcept;

    struct Block {
        char* bytes;
        std::size_t length;
    };
    union {
        char inline_[kInlineRoom];
        Block block_;
        std::string string_;
    };
    std::uint32_t size_ = 0;
    Kind kind_ = Kind::kInline;
};

// A list as implementation objects hold it: a std::vector but for where its
// elements live.
template <class T>
using List = std::vector<T, ImplAllocator<T>>;

// A list of an implementation object holding the given elements, moved (a
// record moves without allocating) into it.
template <class T>
List<T> ToList(std::vector<T>&& list) {
    return List<T>(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}

template <class T>
std::optional<List<T>> ToList(std::optional<std::vector<T>>&& list) {
    if (!list.has_value()) {
        return std::nullopt;
    }
    return ToList(std::move(*list));
}

}  // namespace trevik::iface::specdbi::detail
