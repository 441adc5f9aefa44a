// The algorithms that every record, enumeration, list and value set shares,
// written once: building and cloning implementation objects, the getter of an
// optional field, equality, order, text forms, and the text conversions of
// enumerations. The generated units call these for each type.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

#include "copy_bytes.h"
#include "impl_blocks.h"

namespace trevik::iface::specdbi {

namespace detail {

// ---- Building -------------------------------------------------------------

// A new implementation object, made in one block with its use count; the
// block comes from the blocks this thread keeps when it has one of the size
// (impl_blocks.h).
template <class Impl, class... Args>
std::shared_ptr<Impl> NewImpl(Args&&... args) {
    return std::allocate_shared<Impl>(ImplAllocator<Impl>(), std::forward<Args>(args)...);
}

// The clone function of every implementation class: a full copy, nested
// records and list elements copied through their own copy constructors.
template <class Impl>
std::shared_ptr<Impl> CloneImpl(const Impl& impl) {
    return NewImpl<Impl>(impl);
}

// A handle over a new implementation object.
template <class Impl, class... Args>
ImplHandle<Impl> MakeImpl(Args&&... args) {
    return {&CloneImpl<Impl>, NewImpl<Impl>(std::forward<Args>(args)...)};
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

// ---- Texts and lists -------------------------------------------------------
//
// An implementation object holds its texts as Text and its lists as List
// (impl_blocks.h); the accessors hand out and take std::string and the
// interface's list types.

inline std::string Public(const Text& text) {
    return std::string(text);
}

template <class T>
std::vector<T> Public(const List<T>& list) {
    return std::vector<T>(list.begin(), list.end());
}

inline std::string GetOptional(const std::optional<Text>& field, int line, const char* getter) {
    if (field.has_value()) {
        return Public(*field);
    }
    ReportUnsetOptional(line, getter);
    return {};
}

template <class T>
std::vector<T> GetOptional(const std::optional<List<T>>& field, int line, const char* getter) {
    if (field.has_value()) {
        return Public(*field);
    }
    ReportUnsetOptional(line, getter);
    return {};
}

template <class Held, class Value>
Value HeldOr(const std::optional<Held>& field, const Value& defaultValue) {
    return field.has_value() ? Public(*field) : defaultValue;
}

// The given string is kept as it is, buffer and all: nothing is allocated.
// A string too long to be held leaves the field as it was.
inline void SetText(Text& field, std::string&& value) {
    field = std::move(value);
}

inline void SetText(std::optional<Text>& field, std::string&& value) {
    if (field.has_value()) {
        *field = std::move(value);
    } else {
        field.emplace(std::move(value));
    }
}

// The new list is made first (ToList), so a setter that fails for lack of
// memory leaves the field as it was.
template <class T>
void SetList(List<T>& field, std::vector<T>&& value) {
    field = ToList(std::move(value));
}

template <class T>
void SetList(std::optional<List<T>>& field, std::vector<T>&& value) {
    field = ToList(std::move(value));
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

inline int Compare(const Text& a, const Text& b) noexcept {
    const int result = a.compare(b);
    return (result > 0) - (result < 0);
}

template <class T>
int Compare(const std::optional<T>& a, const std::optional<T>& b);
template <class T, class A>
int Compare(const std::vector<T, A>& a, const std::vector<T, A>& b);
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
template <class T, class A>
int Compare(const std::vector<T, A>& a, const std::vector<T, A>& b) {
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
//
// A record's text form is appended piece by piece to one string: no stream,
// no locale, no formatting state, so neither a caller's width, fill or
// precision nor a global locale can reach it. Numbers are plain decimal
// through std::to_chars; nested records and list elements are appended in
// place, not built as texts of their own first.

template <class E>
std::string_view EnumName(E value) noexcept;

// Lists (std::vector<R>) and value sets (classes derived from a std::vector).
template <class T>
concept ListOrValueSet = requires {
    typename T::value_type;
}
&&std::is_base_of_v<std::vector<typename T::value_type>, T>;

// The text being built and the end of its room. The write position travels
// by value from piece to piece (never through memory), and the room grows
// geometrically, so a typical record's text takes one or two allocations.
class TextOut {
  public:
    explicit TextOut(std::size_t room) : text_(room, '\0'), end_(text_.data() + text_.size()) {}
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;

    char* begin() noexcept { return text_.data(); }

    // A position with room for n more characters.
    char* Room(char* at, std::size_t n) {
        if (n > static_cast<std::size_t>(end_ - at)) [[unlikely]] {
            return Grow(at, n);
        }
        return at;
    }

    // The text up to `at`.
    std::string Take(char* at) {
        text_.resize(static_cast<std::size_t>(at - text_.data()));
        return std::move(text_);
    }

  private:
    [[gnu::noinline]] char* Grow(char* at, std::size_t n) {
        const auto used = static_cast<std::size_t>(at - text_.data());
        text_.resize(std::max(2 * text_.size(), used + n));
        end_ = text_.data() + text_.size();
        return text_.data() + used;
    }

    std::string text_;
    char* end_;
};

[[gnu::always_inline]] inline char* AppendText(TextOut& out, char* at, std::string_view text) {
    at = out.Room(at, text.size());
    CopyBytes(at, text.data(), text.size());
    return at + text.size();
}

inline char* AppendText(TextOut& out, char* at, const std::string& value) {
    return AppendText(out, at, std::string_view(value));
}

inline char* AppendText(TextOut& out, char* at, const Text& value) {
    return AppendText(out, at, std::string_view(value));
}

inline char* AppendText(TextOut& out, char* at, std::int32_t value) {
    constexpr std::size_t kDigits = 11;  // "-2147483648"
    at = out.Room(at, kDigits);
    return std::to_chars(at, at + kDigits, value).ptr;
}

inline char* AppendText(TextOut& out, char* at, bool value) {
    at = out.Room(at, 1);
    *at = value ? '1' : '0';
    return at + 1;
}

template <class E>
requires std::is_enum_v<E>
char* AppendText(TextOut& out, char* at, E value) {
    return AppendText(out, at, EnumName(value));
}

template <Record R>
char* AppendText(TextOut& out, char* at, const R& record);

// "[" elements separated by ", " "]".
template <class T, class A>
char* AppendText(TextOut& out, char* at, const std::vector<T, A>& elements) {
    at = out.Room(at, 1);
    *at++ = '[';
    bool first = true;
    for (const T& element : elements) {
        if (!first) {
            at = AppendText(out, at, std::string_view(", "));
            at = AppendText(out, at, element);
            continue;
        }
        first = false;
        const auto start = at - out.begin();  // an offset: the text may move
        at = AppendText(out, at, element);
        // Room for the others at once, if they are like the first: a long list
        // grows its text once, not once per doubling.
        const auto length = static_cast<std::size_t>(at - out.begin() - start) + 2;
        at = out.Room(at, length + length * (elements.size() - 1));
    }
    at = out.Room(at, 1);
    *at++ = ']';
    return at;
}

// "; name=value", or "; name='none'" for an unset optional field.
template <class T>
char* AppendField(TextOut& out, char* at, std::string_view name, const T& value) {
    at = AppendText(out, at, std::string_view("; "));
    at = AppendText(out, at, name);
    if constexpr (requires { value.has_value(); }) {
        if (!value.has_value()) {
            return AppendText(out, at, std::string_view("='none'"));
        }
        at = AppendText(out, at, std::string_view("="));
        return AppendText(out, at, *value);
    } else {
        at = AppendText(out, at, std::string_view("="));
        return AppendText(out, at, value);
    }
}

template <class Impl, std::size_t... I>
char* AppendFields(TextOut& out, char* at, const Impl& impl, std::index_sequence<I...>) {
    const auto fields = impl.fields();
    ((at = AppendField(out, at, std::string_view(Impl::kFieldNames[I]), std::get<I>(fields))), ...);
    return at;
}

// "EiData; id=...; index_nr='none'; ...": the type name, then every field;
// a nested record is written inline by the same rule.
template <class Impl>
char* AppendRecord(TextOut& out, char* at, const Impl& impl) {
    at = AppendText(out, at, std::string_view(Impl::kTypeName));
    return AppendFields(out, at, impl, std::make_index_sequence<Impl::kFieldNames.size()>{});
}

template <Record R>
char* AppendText(TextOut& out, char* at, const R& record) {
    return AppendRecord(out, at, ImplAccess::Of(record));
}

// Room for a typical record's text at once.
inline constexpr std::size_t kTextRoom = 512;

template <class Impl>
std::string RecordText(const Impl& impl) {
    TextOut out(kTextRoom);
    return out.Take(AppendRecord(out, out.begin(), impl));
}

// A new string stream with the default formats, in the classic locale: a
// global locale that the host sets (digit grouping, a decimal comma) must not
// change the texts of the interface.
inline std::ostringstream FreshStream() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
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

// EnumName(value): the enumerator's name, or "unknown <type>" for a value that
// names none. Defined in enum_names.h, next to the name tables, and
// instantiated there for every enumeration.

// Issues the "Value is not a <type>: <text>" report of FromString.
void ReportUnknownName(std::string_view type, const std::string& text);

template <class E>
std::optional<E> EnumNamed(const std::string& text) {
    using Traits = EnumTraits<E>;
    for (std::size_t i = 0; i < Traits::kNames.size(); ++i) {
        if (Traits::kNames[i] == text) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

template <class E>
E EnumFromName(const std::string& text) {
    if (const auto value = EnumNamed<E>(text)) {
        return *value;
    }
    ReportUnknownName(EnumTraits<E>::kType, text);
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

// ---- The ToString, FromString and TryFromString templates ------------------
//
// Defined here for the explicit instantiations of the text units.

// Records, lists, value sets, enumerations, texts and the integer kinds give
// exactly what a fresh default-formatted stream would; they are built in one
// string. The other primitives (bytes, doubles, references) go through the
// stream, whose insertion defines their texts.
template <class T>
std::string ToString(const T& value) {
    if constexpr (detail::Record<T>) {
        return value.toString();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else if constexpr (std::is_enum_v<T>) {
        return std::string(detail::EnumName(value));
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t>) {
        detail::TextOut out(16);
        return out.Take(detail::AppendText(out, out.begin(), value));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        char digits[21];  // "-9223372036854775808"
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return std::string(digits, end);
    } else if constexpr (detail::ListOrValueSet<T>) {
        detail::TextOut out(detail::kTextRoom);
        return out.Take(detail::AppendText(
            out, out.begin(), static_cast<const std::vector<typename T::value_type>&>(value)));
    } else {
        std::ostringstream out = detail::FreshStream();
        out << value;
        return std::move(out).str();
    }
}

template <class E>
E FromString(const std::string& text) {
    return detail::EnumFromName<E>(text);
}

template <class E>
std::optional<E> TryFromString(const std::string& text) {
    return detail::EnumNamed<E>(text);
}

}  // namespace trevik::iface::specdbi
