// The encoding rules that every generated marshaller applies, written once.
//
// A value is a plain concatenation of its parts, with no tags, lengths or
// padding (the byte layout in full is in <specdbi/wire_format.h>):
// - text, 32-bit integer, boolean: the IPC runtime's own marshallers;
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
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <ipc2/ipc2.h>
#include <specdbi/record_framework.h>

#include "specdbi_impl.h"
#include "wire_word.h"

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

// Lists (std::vector<R>) and value sets (classes derived from a std::vector).
template <class T>
concept Sequence = std::derived_from<T, std::vector<typename T::value_type>>;

template <class T>
concept Primitive =
    std::same_as<T, std::string> || std::same_as<T, std::int32_t> || std::same_as<T, bool>;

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

// The runtime's primitive forms, applied to the stream itself rather than
// through the marshallers' shared references: one message writes many values.
template <class T>
struct PrimitiveForm;
template <>
struct PrimitiveForm<std::string> {
    static std::int32_t SizeOf(const std::string& value) {
        return ipc2::StringMarshaller::SizeOf(value);
    }
    static void Write(ipc2::ByteStream& stream, const std::string& value) {
        ipc2::primitive::WriteString(stream, value);
    }
    static std::string Read(ipc2::ByteStream& stream) {
        return ipc2::primitive::ReadString(stream);
    }
};
template <>
struct PrimitiveForm<std::int32_t> {
    static std::int32_t SizeOf(std::int32_t value) { return ipc2::IntMarshaller::SizeOf(value); }
    static void Write(ipc2::ByteStream& stream, std::int32_t value) {
        ipc2::primitive::WriteInt(stream, value);
    }
    static std::int32_t Read(ipc2::ByteStream& stream) { return ipc2::primitive::ReadInt(stream); }
};
template <>
struct PrimitiveForm<bool> {
    static std::int32_t SizeOf(bool value) { return ipc2::BoolMarshaller::SizeOf(value); }
    static void Write(ipc2::ByteStream& stream, bool value) {
        ipc2::primitive::WriteBool(stream, value);
    }
    static bool Read(ipc2::ByteStream& stream) { return ipc2::primitive::ReadBool(stream); }
};

// ---- Raw words and presence bytes -------------------------------------------

inline void WritePresence(const Stream& stream, bool present) {
    const std::uint8_t byte = present ? 1 : 0;
    stream->Write(&byte, 1);
}

inline bool ReadPresence(const Stream& stream) {
    return *stream->Read(1) != 0;
}

// ---- Sizes ------------------------------------------------------------------

// Summed in 64 bits so that no intermediate sum can overflow.
template <class T>
std::int64_t Size(const T& value) {
    if constexpr (Primitive<T>) {
        return PrimitiveForm<T>::SizeOf(value);
    } else if constexpr (std::is_enum_v<T>) {
        return kWordSize;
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
std::int64_t MinSize() {
    if constexpr (Primitive<T>) {
        return PrimitiveForm<T>::SizeOf(T{});
    } else if constexpr (std::is_enum_v<T> || Sequence<T>) {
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

template <class T>
void Put(const Stream& stream, const T& value, const Connection& connection,
         const Brokers& brokers) {
    if constexpr (Primitive<T>) {
        PrimitiveForm<T>::Write(*stream, value);
    } else if constexpr (std::is_enum_v<T>) {
        WriteWord(stream, static_cast<std::int32_t>(value));
    } else if constexpr (kIsOptional<T>) {
        WritePresence(stream, value.has_value());
        if (value) {
            Put(stream, *value, connection, brokers);
        }
    } else if constexpr (Sequence<T>) {
        WriteWord(stream, static_cast<std::int32_t>(value.size()));
        for (const auto& element : value) {
            Put(stream, element, connection, brokers);
        }
    } else {
        // The comma fold keeps the declaration order.
        std::apply([&](const auto&... field) { (Put(stream, field, connection, brokers), ...); },
                   Fields(value));
    }
}

// ---- Decoding ---------------------------------------------------------------

// Decodes into an existing value: texts are move-assigned, a nested record is
// filled field by field in its own (already allocated) implementation object,
// an optional record is emplaced and then filled, a list element is appended
// default-constructed and then filled. Nothing is validated; a failure of the
// stream propagates, and the caller's partly filled value is released with it.
template <class T>
void Get(const Stream& stream, T& into, const Connection& connection, const Brokers& brokers) {
    if constexpr (Primitive<T>) {
        into = PrimitiveForm<T>::Read(*stream);
    } else if constexpr (std::is_enum_v<T>) {
        into = static_cast<T>(ReadWord(stream));
    } else if constexpr (kIsOptional<T>) {
        if (ReadPresence(stream)) {
            Get(stream, into.emplace(), connection, brokers);
        } else {
            into.reset();
        }
    } else if constexpr (Sequence<T>) {
        using Element = typename T::value_type;
        into.clear();
        const std::int32_t count = ReadWord(stream);
        if (count <= 0) {
            return;
        }
        // Every element takes at least MinSize bytes, so a count above what
        // the bytes left could hold cannot be read to its end: it fails here,
        // before anything is allocated, instead of after filling (and once
        // regrowing) a list as large as the bytes. A well-formed list is
        // allocated once, at its final size.
        const auto backed =
            static_cast<std::size_t>(static_cast<std::int64_t>(stream->Remaining()) /
                                     std::max<std::int64_t>(1, MinSize<Element>()));
        if (static_cast<std::size_t>(count) > backed) {
            throw ipc2::StreamUnderflow("list count " + std::to_string(count) + " with " +
                                        std::to_string(stream->Remaining()) + " bytes left");
        }
        into.reserve(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count; ++i) {
            Get(stream, into.emplace_back(), connection, brokers);
        }
    } else {
        std::apply([&](auto&... field) { (Get(stream, field, connection, brokers), ...); },
                   Fields(into));
    }
}

// ---- What the generated marshallers call ------------------------------------

// A value too large for any message says so with the largest size, rather
// than wrapping to a small or negative one; no caller can allocate it.
template <class T>
std::int32_t SizeOf(const T& value) {
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(Size(value), std::numeric_limits<std::int32_t>::max()));
}

template <class T>
void Encode(const Stream& stream, const T& value, const Connection& connection,
            const Brokers& brokers = {}) {
    Put(stream, value, connection, brokers);
}

template <class T>
T Decode(const Stream& stream, const Connection& connection, const Brokers& brokers = {}) {
    T value{};
    Get(stream, value, connection, brokers);
    return value;
}

}  // namespace trevik::iface::specdbi::wire
