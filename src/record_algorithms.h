// The algorithms that every record, enumeration, list and value set shares,
// written once: building and cloning implementation objects, the getter of an
// optional field, equality, order, text forms, and the text conversions of
// enumerations. The generated units call these for each type.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <specdbi/record_framework.h>
#include <specdbi/text.h>

namespace trevik::iface::specdbi {

namespace detail {

// ---- Building -------------------------------------------------------------

// The clone function of every implementation class: a full copy, nested
// records and list elements copied through their own copy constructors.
template <class Impl>
std::shared_ptr<Impl> CloneImpl(const Impl& impl) {
    return std::make_shared<Impl>(impl);
}

// A handle over a new implementation object, made in one allocation with its
// use count.
template <class Impl, class... Args>
ImplHandle<Impl> MakeImpl(Args&&... args) {
    return {&CloneImpl<Impl>, std::make_shared<Impl>(std::forward<Args>(args)...)};
}

// ---- Optional fields ------------------------------------------------------

// Issues the "Optional not assigned" report for the named getter.
void ReportUnsetOptional(int line, const char* getter);

// The getter of an optional field: a copy of the held value; when the field
// is unset, the report and a default value.
template <class T>
T GetOptional(const std::optional<T>& field, int line, const char* getter) {
    if (field.has_value()) {
        return *field;
    }
    ReportUnsetOptional(line, getter);
    return T{};
}

// ---- Equality -------------------------------------------------------------

// Field by field in declaration order, stopping at the first difference; each
// field by its own operator== (texts by length and bytes, optionals both
// unset or both set and equal, lists element by element, records by equals).
template <class Impl>
bool EqualFields(const Impl& a, const Impl& b) {
    return a.fields() == b.fields();
}

// ---- Order ----------------------------------------------------------------
//
// A three-way comparison over every kind of field, so that a record's order
// walks each field once: negative when a comes first, 0 when equal.

template <class R>
concept Record = requires(const R& r) {
    r.equals(r);
};

inline int Compare(const std::string& a, const std::string& b) noexcept {
    // char_traits<char> compares bytes as unsigned values; a prefix comes first.
    const int result = a.compare(b);
    return (result > 0) - (result < 0);
}

inline int Compare(std::int32_t a, std::int32_t b) noexcept {
    return (a > b) - (a < b);
}

inline int Compare(bool a, bool b) noexcept {
    return int{a} - int{b};
}

// Enumerations by their numeric value, not by their names.
template <class E>
requires std::is_enum_v<E>
int Compare(E a, E b) noexcept {
    return Compare(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
}

template <class T>
int Compare(const std::optional<T>& a, const std::optional<T>& b);
template <class T>
int Compare(const std::vector<T>& a, const std::vector<T>& b);
template <Record R>
int Compare(const R& a, const R& b);

// Lexicographic over the fields in declaration order.
template <class Tuple, std::size_t... I>
int CompareTuples(const Tuple& a, const Tuple& b, std::index_sequence<I...>) {
    int result = 0;
    static_cast<void>((((result = Compare(std::get<I>(a), std::get<I>(b))) == 0) && ...));
    return result;
}

template <class Impl>
int CompareFields(const Impl& a, const Impl& b) {
    using Fields = decltype(a.fields());
    return CompareTuples(a.fields(), b.fields(),
                         std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

// An unset field comes before a set one.
template <class T>
int Compare(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() && b.has_value()) {
        return Compare(*a, *b);
    }
    return int{a.has_value()} - int{b.has_value()};
}

// Element by element; a list that is a prefix of the other comes first.
template <class T>
int Compare(const std::vector<T>& a, const std::vector<T>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (const int result = Compare(a[i], b[i]); result != 0) {
            return result;
        }
    }
    return (a.size() > b.size()) - (a.size() < b.size());
}

template <Record R>
int Compare(const R& a, const R& b) {
    return CompareFields(ImplAccess::Of(a), ImplAccess::Of(b));
}

// ---- Text forms -----------------------------------------------------------

// A new string stream with the default formats, in the classic locale: a
// global locale that the host sets (digit grouping, a decimal comma) must not
// change the texts of the interface.
inline std::ostringstream FreshStream() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
}

template <class T>
void PrintField(std::ostream& out, const char* name, const T& value) {
    out << "; " << name << '=' << value;
}

template <class T>
void PrintField(std::ostream& out, const char* name, const std::optional<T>& value) {
    out << "; " << name;
    if (value.has_value()) {
        out << '=' << *value;
    } else {
        out << "='none'";
    }
}

template <class Impl, std::size_t... I>
void PrintFields(std::ostream& out, const Impl& impl, std::index_sequence<I...>) {
    const auto fields = impl.fields();
    (PrintField(out, Impl::kFieldNames[I], std::get<I>(fields)), ...);
}

// "EiData; id=...; index_nr='none'; ...", built in a fresh stream (so no
// width, fill or precision of a caller applies); nested records are written
// inline by their own text forms.
template <class Impl>
std::string RecordText(const Impl& impl) {
    std::ostringstream out = FreshStream();
    out << Impl::kTypeName;
    PrintFields(out, impl, std::make_index_sequence<Impl::kFieldNames.size()>{});
    return std::move(out).str();
}

// "[" elements separated by ", " "]", each piece inserted on its own, so a
// width set on the stream applies to the opening bracket alone.
template <class Sequence>
std::ostream& PrintSequence(std::ostream& out, const Sequence& elements) {
    out << "[";
    bool first = true;
    for (const auto& element : elements) {
        if (!first) {
            out << ", ";
        }
        first = false;
        out << element;
    }
    return out << "]";
}

// ---- Enumeration names ----------------------------------------------------

// Specialised for every enumeration by the generated text unit:
//   static constexpr std::string_view kType = "Scope";
//   static constexpr std::string_view kUnknown = "unknown Scope";
//   static constexpr std::array<std::string_view, N> kNames = {...};  // by value
// Both directions of the conversion read these same texts.
template <class E>
struct EnumTraits;

template <class E>
std::string_view EnumName(E value) noexcept {
    using Traits = EnumTraits<E>;
    const auto number = static_cast<std::int32_t>(value);
    if (number >= 0 && static_cast<std::size_t>(number) < Traits::kNames.size()) {
        return Traits::kNames[static_cast<std::size_t>(number)];
    }
    return Traits::kUnknown;
}

// Issues the "Value is not a <type>: <text>" report of FromString.
void ReportUnknownName(std::string_view type, const std::string& text);

template <class E>
E EnumFromName(const std::string& text) {
    using Traits = EnumTraits<E>;
    for (std::size_t i = 0; i < Traits::kNames.size(); ++i) {
        if (Traits::kNames[i] == text) {
            return static_cast<E>(i);
        }
    }
    ReportUnknownName(Traits::kType, text);
    return static_cast<E>(0);
}

// The name as one text, so the stream's width and fill apply to it.
template <class E>
std::ostream& PrintEnum(std::ostream& out, E value) {
    return out << EnumName(value);
}

// The whole buffer, whatever was read from it already; the stream's position
// and state stay as they are.
template <class E>
std::istream& ReadEnum(std::istringstream& in, E& value) {
    value = EnumFromName<E>(in.str());
    return in;
}

}  // namespace detail

// ---- The ToString and FromString templates --------------------------------
//
// Defined here for the explicit instantiations of the text units.

template <class T>
std::string ToString(const T& value) {
    std::ostringstream out = detail::FreshStream();
    out << value;
    return std::move(out).str();
}

template <class E>
E FromString(const std::string& text) {
    return detail::EnumFromName<E>(text);
}

}  // namespace trevik::iface::specdbi
