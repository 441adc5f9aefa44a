#include "buffer_pool.h"

#include <algorithm>
#include <iterator>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define IPC2_POISON_KEPT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IPC2_POISON_KEPT 1
#endif
#endif
#if defined(IPC2_POISON_KEPT)
#include <sanitizer/asan_interface.h>
#endif

namespace trevik::proglibs::ipc2::detail {

namespace {

// A kept buffer is no one's: under AddressSanitizer a stream that reads or
// writes one after letting go of it is caught.
void Poison(const PooledBuffer& buffer) {
#if defined(IPC2_POISON_KEPT)
    ASAN_POISON_MEMORY_REGION(buffer.Data(), buffer.Capacity());
#else
    static_cast<void>(buffer);
#endif
}

void Unpoison(const PooledBuffer& buffer) {
#if defined(IPC2_POISON_KEPT)
    ASAN_UNPOISON_MEMORY_REGION(buffer.Data(), buffer.Capacity());
#else
    static_cast<void>(buffer);
#endif
}

// New buffers come in steps of a page, so that messages of about one size
// find the buffer of an earlier one large enough.
constexpr std::size_t kStep = 4096;

}  // namespace

PooledBuffer::PooledBuffer(std::unique_ptr<std::uint8_t[]> bytes, std::size_t capacity,
                           std::shared_ptr<BufferPool> pool)
    : bytes_(std::move(bytes)), capacity_(capacity), pool_(std::move(pool)) {}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
    if (this != &other) {
        GiveBack();
        bytes_ = std::move(other.bytes_);
        capacity_ = std::exchange(other.capacity_, 0);
        pool_ = std::move(other.pool_);
    }
    return *this;
}

PooledBuffer::~PooledBuffer() {
    GiveBack();
}

void PooledBuffer::GiveBack() noexcept {
    if (const std::shared_ptr<BufferPool> pool = std::move(pool_); pool && bytes_) {
        pool->Give(std::move(*this));
    }
    bytes_.reset();
    capacity_ = 0;
}

PooledBuffer BufferPool::Take(std::size_t size) {
    if (PooledBuffer kept = TakeKept(size)) {
        return kept;
    }
    const std::size_t capacity = size <= limit_ ? (size + kStep - 1) / kStep * kStep : size;
    return PooledBuffer(std::make_unique_for_overwrite<std::uint8_t[]>(capacity), capacity,
                        shared_from_this());
}

PooledBuffer BufferPool::TakeKept(std::size_t size) {
    PooledBuffer buffer;
    {
        MutexLock lock(mutex_);
        const auto it = std::find_if(kept_.begin(), kept_.end(), [size](const PooledBuffer& kept) {
            return kept.Capacity() >= size;
        });
        if (it == kept_.end()) {
            return buffer;
        }
        buffer = std::move(*it);
        kept_.erase(it);
        keptBytes_ -= buffer.Capacity();
    }
    Unpoison(buffer);
    buffer.pool_ = shared_from_this();
    return buffer;
}

void BufferPool::Give(PooledBuffer buffer) {
    buffer.pool_.reset();  // a kept buffer holds no pool: no cycle
    const std::size_t capacity = buffer.Capacity();
    if (capacity > limit_) {
        return;  // freed here, outside the lock
    }
    std::vector<PooledBuffer> dropped;
    {
        MutexLock lock(mutex_);
        // Room is made by dropping the smallest, when that is enough: the new
        // one serves as many later messages as they would.
        auto smallest = kept_.begin();
        std::size_t bytes = keptBytes_;
        std::size_t count = kept_.size();
        while (smallest != kept_.end() && smallest->Capacity() <= capacity &&
               (bytes + capacity > limit_ || count >= kMaxKept)) {
            bytes -= smallest->Capacity();
            --count;
            ++smallest;
        }
        if (bytes + capacity > limit_ || count >= kMaxKept) {
            return;  // those kept are larger: this one goes
        }
        std::move(kept_.begin(), smallest, std::back_inserter(dropped));
        kept_.erase(kept_.begin(), smallest);
        keptBytes_ = bytes;
        Poison(buffer);
        keptBytes_ += capacity;
        const auto at = std::find_if(
            kept_.begin(), kept_.end(),
            [capacity](const PooledBuffer& kept) { return kept.Capacity() >= capacity; });
        kept_.insert(at, std::move(buffer));
    }
}

std::size_t BufferPool::KeptBytes() const {
    MutexLock lock(mutex_);
    return keptBytes_;
}

}  // namespace trevik::proglibs::ipc2::detail
