// The framework under every record class: the handle a record keeps over its
// hidden implementation object, and the library's own view of those objects.
//
// A record is a value. It owns exactly one implementation object, and every
// copy of the record gets a new, complete copy of that object (nested records
// and list elements included), so no two records ever share one. The handle
// holds the clone function that makes such a copy and the reference to the
// object; a record that was moved from keeps the clone function but holds no
// object until something is assigned to it.
#pragma once

#include <memory>
#include <utility>

namespace trevik::iface::specdbi::detail {

template <class Impl>
class ImplHandle {
  public:
    // Makes a new shared reference to a copy of the given object.
    using CloneFunction = std::shared_ptr<Impl> (*)(const Impl&);

    ImplHandle(CloneFunction clone, std::shared_ptr<Impl> impl) noexcept
        : clone_(clone), impl_(std::move(impl)) {}

    ImplHandle(const ImplHandle& other) : clone_(other.clone_), impl_(other.cloneImpl()) {}

    ImplHandle(ImplHandle&& other) noexcept : clone_(other.clone_), impl_(std::move(other.impl_)) {}

    // The copy is made before anything changes, so a copy that fails for lack
    // of memory leaves this handle as it was.
    ImplHandle& operator=(const ImplHandle& other) {
        if (this != &other) {
            std::shared_ptr<Impl> copy = other.cloneImpl();
            clone_ = other.clone_;
            impl_ = std::move(copy);
        }
        return *this;
    }

    ImplHandle& operator=(ImplHandle&& other) noexcept {
        if (this != &other) {
            clone_ = other.clone_;
            impl_ = std::move(other.impl_);  // leaves other empty
        }
        return *this;
    }

    ~ImplHandle() = default;

    // The object; only for a handle that holds one.
    Impl& get() noexcept { return *impl_; }
    const Impl& get() const noexcept { return *impl_; }

    bool empty() const noexcept { return impl_ == nullptr; }

  private:
    std::shared_ptr<Impl> cloneImpl() const { return impl_ ? clone_(*impl_) : nullptr; }

    CloneFunction clone_;
    std::shared_ptr<Impl> impl_;
};

// Read-only (and, for decoding, writable) view of a record's fields for the
// library's own marshallers. Every record class declares it a friend.
struct ImplAccess {
    template <class R>
    static auto& Of(R& record) noexcept {  // RImpl&
        return record.impl_.get();
    }
    template <class R>
    static const auto& Of(const R& record) noexcept {  // const RImpl&
        return record.impl_.get();
    }
    // Whether the record was moved from and holds no implementation object.
    template <class R>
    static bool IsEmpty(const R& record) noexcept {
        return record.impl_.empty();
    }
};

}  // namespace trevik::iface::specdbi::detail
