// The encoding rules that every generated marshaller applies, written once.
//
// A value is a plain concatenation of its parts, with no tags, lengths or
// padding (the byte layout in full is in <specdbi/wire_format.h>):
// - text, 32-bit integer, boolean: the IPC runtime's forms (a text is its
//   4-byte length, then the bytes; an integer 4 bytes; a boolean 1 byte);
// - enumeration: the 4 bytes of its numeric value, least significant first;
// - optional X: 1 presence byte (1 or 0; any nonzero byte reads as present),
//   then X when present;
// - list or value set: a 4-byte count, then every element in order;
// - record: its fields in declaration order, nested records inline.
//
// The rules walk a record's implementation object directly (through
// detail::ImplAccess), so sizing and encoding copy nothing, and decoding fills
// the fields of a default-constructed record in place.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <ipc2/ipc2.h>
#include <specdbi/record_framework.h>
#include <specdbi/wire_word.h>

#include "copy_bytes.h"
#include "specdbi_impl.h"

namespace trevik::iface::specdbi {

namespace ipc2 = ::trevik::proglibs::ipc2;

struct InterfaceBrokers;

}  // namespace trevik::iface::specdbi

namespace trevik::iface::specdbi::wire {

// The shared references travel by const reference inside the rules; only the
// public marshaller entry points take them by value.
using Stream = std::shared_ptr<ipc2::ByteStream>;
using Connection = std::shared_ptr<ipc2::ConnectionHandler>;
using Brokers = std::shared_ptr<InterfaceBrokers>;

// ---- Kinds of value ---------------------------------------------------------

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Lists (std::vector<R>, and detail::List<R> in implementation objects) and
// value sets (classes derived from a std::vector).
template <class T>
concept Sequence = std::derived_from<T, std::vector<typename T::value_type>> ||
    std::same_as<T, detail::List<typename T::value_type>>;

// A text as a request carries it, or as an implementation object holds it.
template <class T>
concept TextValue = std::same_as<T, std::string> || std::same_as<T, detail::Text>;

template <class T>
concept Primitive = TextValue<T> || std::same_as<T, std::int32_t> || std::same_as<T, bool>;

// Everything else is a record.
template <class T>
concept Record = !Primitive<T> && !std::is_enum_v<T> && !kIsOptional<T> && !Sequence<T>;

template <Record R>
using ImplOf = std::remove_cvref_t<decltype(detail::ImplAccess::Of(std::declval<R&>()))>;

// The tuple of references that R's implementation object hands out for its
// fields, in declaration order.
template <Record R>
using FieldRefs = decltype(std::declval<const ImplOf<R>&>().fields());

// The fields of a record, as references in declaration order.
template <class R>
auto Fields(R& record) noexcept {
    using Impl = ImplOf<std::remove_const_t<R>>;
    static_assert(std::tuple_size_v<decltype(detail::ImplAccess::Of(record).fields())> ==
                      Impl::kFieldNames.size(),
                  "every field of a record is on the wire");
    return detail::ImplAccess::Of(record).fields();
}

// ---- Sizes ------------------------------------------------------------------
//
// The primitives' forms are the runtime's (a text: its 4-byte length, then the
// bytes; an integer: 4 bytes; a boolean: 1 byte), which this library writes and
// reads itself with the stream's raw Write and Read: one call per block of a
// message rather than a marshaller call per value.

inline constexpr std::int32_t kBoolSize = kWireFlagSize;

// Summed in 64 bits so that no intermediate sum can overflow.
template <class T>
std::int64_t Size(const T& value) {
    if constexpr (TextValue<T>) {
        return kWordSize + static_cast<std::int64_t>(value.size());
    } else if constexpr (std::same_as<T, std::int32_t> || std::is_enum_v<T>) {
        return kWordSize;
    } else if constexpr (std::same_as<T, bool>) {
        return kBoolSize;
    } else if constexpr (kIsOptional<T>) {
        return 1 + (value ? Size(*value) : 0);
    } else if constexpr (Sequence<T>) {
        using Element = typename T::value_type;
        if constexpr (std::is_enum_v<Element>) {
            return kWordSize + kWordSize * static_cast<std::int64_t>(value.size());
        } else {
            std::int64_t size = kWordSize;
            for (const Element& element : value) {
                size += Size(element);
            }
            return size;
        }
    } else {
        return std::apply(
            [](const auto&... field) { return (std::int64_t{0} + ... + Size(field)); },
            Fields(value));
    }
}

// The fewest bytes that any value of T takes on the wire: its size with empty
// texts and lists and every optional unset.
template <class T>
constexpr std::int64_t MinSize() {
    if constexpr (std::same_as<T, bool>) {
        return kBoolSize;
    } else if constexpr (Primitive<T> || std::is_enum_v<T> || Sequence<T>) {
        return kWordSize;
    } else if constexpr (kIsOptional<T>) {
        return 1;
    } else {
        return []<class... Fields>(std::tuple<Fields...>*) {
            return (std::int64_t{0} + ... + MinSize<std::remove_cvref_t<Fields>>());
        }(static_cast<FieldRefs<T>*>(nullptr));
    }
}

// ---- Encoding ---------------------------------------------------------------
//
// A message is built in a block on the encoder's stack and handed to the
// stream a whole block at a time (a typical record is one block), so the
// stream checks its capacity once per block, not once per field. The cursor
// travels by value from field to field, which keeps it in a register.

class Writer {
  public:
    static constexpr std::size_t kBlockSize = 4096;
    // Texts longer than this go to the stream directly, not through the block.
    static constexpr std::size_t kLongText = kBlockSize / 4;

    Writer(const Stream& stream, const Connection& connection) noexcept
        : stream_(stream), connection_(connection) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    std::uint8_t* begin() noexcept { return block_; }

    // A cursor with room for n <= kLongText + kWordSize bytes.
    std::uint8_t* Room(std::uint8_t* at, std::size_t n) {
        if (n > static_cast<std::size_t>(block_ + kBlockSize - at)) [[unlikely]] {
            return Flush(at);
        }
        return at;
    }

    // Hands the stream everything before `at`; the block is empty again. A
    // stream without room for it raises its StreamOverflow.
    [[gnu::noinline]] std::uint8_t* Flush(std::uint8_t* at) {
        if (at != block_) {
            stream_->Write(block_, static_cast<std::size_t>(at - block_));
        }
        return block_;
    }

    // A text too long for the block, in the runtime's own form.
    [[gnu::noinline]] std::uint8_t* LongText(std::uint8_t* at, const std::string& text) {
        at = Flush(at);
        ipc2::StringMarshaller::Encode(stream_, text, connection_);
        return at;
    }
    [[gnu::noinline]] std::uint8_t* LongText(std::uint8_t* at, const detail::Text& text) {
        return LongText(at, std::string(text));
    }

  private:
    const Stream& stream_;
    const Connection& connection_;
    std::uint8_t block_[kBlockSize];  // only the bytes before the cursor are ever read
};

template <class Tuple, std::size_t... I>
std::uint8_t* PutFields(Writer& out, std::uint8_t* at, const Tuple& fields,
                        std::index_sequence<I...>);

template <class T>
[[gnu::always_inline]] inline std::uint8_t* Put(Writer& out, std::uint8_t* at, const T& value) {
    if constexpr (TextValue<T>) {
        const std::string_view text(value);
        const std::size_t length = text.size();
        if (length > Writer::kLongText) [[unlikely]] {
            return out.LongText(at, value);
        }
        at = out.Room(at, kWordSize + length);
        StoreWord(at, static_cast<std::int32_t>(length));
        detail::CopyBytes(at + kWordSize, text.data(), length);
        return at + kWordSize + length;
    } else if constexpr (std::same_as<T, std::int32_t> || std::is_enum_v<T>) {
        at = out.Room(at, kWordSize);
        StoreWord(at, static_cast<std::int32_t>(value));
        return at + kWordSize;
    } else if constexpr (std::same_as<T, bool>) {
        at = out.Room(at, kBoolSize);
        *at = value ? 1 : 0;
        return at + kBoolSize;
    } else if constexpr (kIsOptional<T>) {
        at = out.Room(at, 1);
        *at++ = value.has_value() ? 1 : 0;
        return value ? Put(out, at, *value) : at;
    } else if constexpr (Sequence<T>) {
        at = out.Room(at, kWordSize);
        StoreWord(at, static_cast<std::int32_t>(value.size()));
        at += kWordSize;
        for (const auto& element : value) {
            at = Put(out, at, element);
        }
        return at;
    } else {
        const auto fields = Fields(value);
        return PutFields(out, at, fields,
                         std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
    }
}

// The comma fold keeps the declaration order. The cursor is a plain local
// (no lambda holds it by reference), so it never goes through memory.
template <class Tuple, std::size_t... I>
[[gnu::always_inline]] inline std::uint8_t* PutFields(Writer& out, std::uint8_t* at,
                                                      const Tuple& fields,
                                                      std::index_sequence<I...>) {
    ((at = Put(out, at, std::get<I>(fields))), ...);
    return at;
}

// ---- Decoding ---------------------------------------------------------------
//
// Decoding reads the bytes the stream has not handed out yet in place (they
// follow its read position: Bytes() minus Remaining()), checks each value
// against their end, and at the end takes exactly what it used with one Read.
// When the bytes run out, the stream is advanced to the value that needs more
// and asked for it, so the failure is the stream's own StreamUnderflow (and a
// bad text length the runtime's string marshaller's).

class Reader {
  public:
    Reader(const Stream& stream, const Connection& connection)
        : stream_(stream), connection_(connection) {
        const auto held = stream->Bytes();
        const std::size_t remaining = stream->Remaining();
        first_ = held.data() + (held.size() - remaining);
        end_ = first_ + remaining;
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const std::uint8_t* begin() const noexcept { return first_; }
    std::size_t Left(const std::uint8_t* at) const noexcept {
        return static_cast<std::size_t>(end_ - at);
    }

    void Need(const std::uint8_t* at, std::size_t n) const {
        if (n > Left(at)) [[unlikely]] {
            Underflow(at, n);
        }
    }

    // Takes from the stream what was decoded, up to `at`.
    void Finish(const std::uint8_t* at) const { stream_->Read(Consumed(at)); }

    // n bytes at `at`, of which fewer remain.
    [[noreturn, gnu::noinline]] void Underflow(const std::uint8_t* at, std::size_t n) const {
        Finish(at);
        stream_->Read(n);
        throw ipc2::StreamUnderflow("Read of " + std::to_string(n) + " bytes with " +
                                    std::to_string(Left(at)) + " left");
    }

    // The text at `at` claims more bytes than remain, or fewer than none.
    [[noreturn, gnu::noinline]] void BadTextLength(const std::uint8_t* at) const {
        Finish(at);
        ipc2::StringMarshaller::Decode(stream_, connection_);
        throw ipc2::StreamUnderflow("text length " + std::to_string(LoadWord(at)) + " with " +
                                    std::to_string(Left(at + kWordSize)) + " bytes left");
    }

    // The list count just before `at` claims more elements than the bytes
    // after it can hold.
    [[noreturn, gnu::noinline]] void CountTooLarge(const std::uint8_t* at,
                                                   std::int32_t count) const {
        Finish(at);
        throw ipc2::StreamUnderflow("list count " + std::to_string(count) + " with " +
                                    std::to_string(stream_->Remaining()) + " bytes left");
    }

  private:
    std::size_t Consumed(const std::uint8_t* at) const noexcept {
        return static_cast<std::size_t>(at - first_);
    }

    const Stream& stream_;
    const Connection& connection_;
    const std::uint8_t* first_;
    const std::uint8_t* end_;
};

// A text of a record's implementation object takes its bytes as a copy does
// (in the text itself, or in a block); should that fail for lack of memory,
// it is as it was.
inline void AssignText(detail::Text& into, const char* bytes, std::size_t length) {
    into.assign(bytes, length);
}

// A std::string is built at once from its bytes, as a copy is, rather than
// assigned into the empty text. Should that fail for lack of memory, `into` is
// an empty text again, as it was.
inline void AssignText(std::string& into, const char* bytes, std::size_t length) {
    std::destroy_at(&into);
    try {
        std::construct_at(&into, bytes, length);
    } catch (...) {
        std::construct_at(&into);
        throw;
    }
}

template <class Tuple, std::size_t... I>
const std::uint8_t* GetFields(const Reader& in, const std::uint8_t* at, const Tuple& fields,
                              std::index_sequence<I...>);

// Decodes into an existing value: texts are built in place, a nested record
// is filled field by field in its own (already allocated) implementation
// object, an optional record is emplaced and then filled, a list element is
// appended default-constructed and then filled. Nothing is validated; a
// failure propagates, and the caller's partly filled value is released with it.
template <class T>
[[gnu::always_inline]] inline const std::uint8_t* Get(const Reader& in, const std::uint8_t* at,
                                                      T& into) {
    if constexpr (TextValue<T>) {
        in.Need(at, kWordSize);
        const std::int32_t length = LoadWord(at);
        at += kWordSize;
        // Checked before anything is allocated: the length came from the peer.
        if (length < 0 || static_cast<std::size_t>(length) > in.Left(at)) [[unlikely]] {
            in.BadTextLength(at - kWordSize);
        }
        AssignText(into, reinterpret_cast<const char*>(at), static_cast<std::size_t>(length));
        return at + length;
    } else if constexpr (std::same_as<T, std::int32_t> || std::is_enum_v<T>) {
        in.Need(at, kWordSize);
        into = static_cast<T>(LoadWord(at));
        return at + kWordSize;
    } else if constexpr (std::same_as<T, bool>) {
        in.Need(at, kBoolSize);
        into = *at != 0;
        return at + kBoolSize;
    } else if constexpr (kIsOptional<T>) {
        in.Need(at, 1);
        if (*at++ != 0) {
            return Get(in, at, into.emplace());
        }
        into.reset();
        return at;
    } else if constexpr (Sequence<T>) {
        using Element = typename T::value_type;
        constexpr auto kMinElement = static_cast<std::size_t>(MinSize<Element>());
        static_assert(kMinElement > 0, "every element takes bytes on the wire");
        in.Need(at, kWordSize);
        const std::int32_t count = LoadWord(at);
        at += kWordSize;
        into.clear();
        if (count <= 0) {
            return at;
        }
        // Every element takes at least kMinElement bytes, so a count above what
        // the bytes left could hold cannot be read to its end: it fails here,
        // before anything is allocated, instead of after filling (and once
        // regrowing) a list as large as the bytes. A well-formed list is
        // allocated once, at its final size.
        if (static_cast<std::size_t>(count) > in.Left(at) / kMinElement) [[unlikely]] {
            in.CountTooLarge(at, count);
        }
        into.reserve(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count; ++i) {
            at = Get(in, at, into.emplace_back());
        }
        return at;
    } else {
        const auto fields = Fields(into);
        return GetFields(in, at, fields,
                         std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
    }
}

template <class Tuple, std::size_t... I>
const std::uint8_t* GetFields(const Reader& in, const std::uint8_t* at, const Tuple& fields,
                              std::index_sequence<I...>) {
    ((at = Get(in, at, std::get<I>(fields))), ...);
    return at;
}

// ---- What the generated marshallers call ------------------------------------
//
// No record, list or value set holds an interface reference, so the brokers
// are part of the shape only.

// A value too large for any message says so with the largest size, rather
// than wrapping to a small or negative one; no caller can allocate it.
template <class T>
std::int32_t SizeOf(const T& value) {
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(Size(value), std::numeric_limits<std::int32_t>::max()));
}

template <class T>
void Encode(const Stream& stream, const T& value, const Connection& connection,
            const Brokers& = {}) {
    if constexpr (std::is_enum_v<T>) {
        WriteWord(stream, static_cast<std::int32_t>(value));
    } else {
        Writer out(stream, connection);
        out.Flush(Put(out, out.begin(), value));
    }
}

template <class T>
T Decode(const Stream& stream, const Connection& connection, const Brokers& = {}) {
    if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(ReadWord(stream));
    } else {
        const Reader in(stream, connection);
        T value{};
        in.Finish(Get(in, in.begin(), value));
        return value;
    }
}

}  // namespace trevik::iface::specdbi::wire
