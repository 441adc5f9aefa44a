// The rules of the JSON forms, written once: how a text, an integer, a
// boolean, an enumeration, a sequence and a record are written and read.
// The generated code (specdbi_json_gen.cpp) only names each record's fields
// and each enumeration's enumerators.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <specdbi/json.h>

namespace trevik::iface::specdbi::json_detail {

// Where a value sits in the document being read. Each level lives on the
// reader's stack; the text is built only when an error names it.
class Path {
  public:
    Path() = default;
    Path(const Path& parent, const char* key) : parent_(&parent), key_(key) {}
    Path(const Path& parent, std::size_t index) : parent_(&parent), index_(index) {}

    std::string ToString() const;

  private:
    const Path* parent_ = nullptr;
    const char* key_ = nullptr;  // null for a list position
    std::size_t index_ = 0;
};

[[noreturn]] void Fail(const Path& path, std::string reason);
// "expected string, got number"
[[noreturn]] void FailType(const Path& path, const char* expected, const Json& got);

// Codec<T>::Write(value) gives the form of a value; Codec<T>::Read(json, path)
// reads one back or raises JsonError.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
    static Json Write(const std::string& value) { return value; }
    static std::string Read(const Json& in, const Path& path) {
        if (!in.is_string()) {
            FailType(path, "string", in);
        }
        return in.get_ref<const std::string&>();
    }
};

// A JSON integer within the 32-bit range; the form of an enumeration's number
// as well.
std::int32_t ReadInt32(const Json& in, const Path& path, const char* expected);

template <>
struct Codec<std::int32_t> {
    static Json Write(std::int32_t value) { return value; }
    static std::int32_t Read(const Json& in, const Path& path) {
        return ReadInt32(in, path, "integer");
    }
};

template <>
struct Codec<bool> {
    static Json Write(bool value) { return value; }
    static bool Read(const Json& in, const Path& path) {
        if (!in.is_boolean()) {
            FailType(path, "boolean", in);
        }
        return in.get<bool>();
    }
};

[[noreturn]] void FailUnknownName(const Path& path, std::string_view type, const std::string& name);

// Names supplies kType and kNames, the enumerators in value order.
template <class E, class Names>
struct EnumCodec {
    static Json Write(E value) {
        const auto number = static_cast<std::int32_t>(value);
        if (number >= 0 && static_cast<std::size_t>(number) < Names::kNames.size()) {
            return std::string(Names::kNames[static_cast<std::size_t>(number)]);
        }
        return number;
    }
    static E Read(const Json& in, const Path& path) {
        if (in.is_string()) {
            const auto& name = in.get_ref<const std::string&>();
            for (std::size_t i = 0; i < Names::kNames.size(); ++i) {
                if (Names::kNames[i] == name) {
                    return static_cast<E>(i);
                }
            }
            FailUnknownName(path, Names::kType, name);
        }
        return static_cast<E>(ReadInt32(in, path, "enumerator name or integer"));
    }
};

// Lists and value sets: arrays of their elements' forms.
template <class S>
struct SequenceCodec {
    using Element = typename S::value_type;

    static Json Write(const S& sequence) {
        Json out = Json::array();
        for (const Element& element : sequence) {
            out.push_back(Codec<Element>::Write(element));
        }
        return out;
    }
    static S Read(const Json& in, const Path& path) {
        if (!in.is_array()) {
            FailType(path, "array", in);
        }
        S out;
        out.reserve(in.size());  // bounded by the document already held
        for (std::size_t i = 0; i < in.size(); ++i) {
            out.push_back(Codec<Element>::Read(in[i], Path(path, i)));
        }
        return out;
    }
};

template <class E>
struct Codec<std::vector<E>> : SequenceCodec<std::vector<E>> {};

// Writes one field of a record's object.
template <class T>
void Put(Json& object, const char* key, const T& value) {
    object[key] = Codec<T>::Write(value);
}

// Reads the fields of one record's object: refuses anything but an object and
// any key that is not one of the record's fields, then hands each field's
// value to the record's setter.
class Fields {
  public:
    Fields(const Json& in, const Path& path, std::string_view record,
           std::span<const char* const> names);

    template <class R, class T>
    void Required(const char* key, R& record, void (R::*set)(T)) const {
        const Path at(path_, key);
        const Json* value = Find(key);
        if (value == nullptr) {
            FailMissing(at);
        }
        (record.*set)(Codec<std::remove_cvref_t<T>>::Read(*value, at));
    }

    // Absent or null: the field stays unset.
    template <class R, class T>
    void Optional(const char* key, R& record, void (R::*set)(T)) const {
        const Json* value = Find(key);
        if (value != nullptr && !value->is_null()) {
            (record.*set)(Codec<std::remove_cvref_t<T>>::Read(*value, Path(path_, key)));
        }
    }

  private:
    const Json* Find(const char* key) const;
    [[noreturn]] void FailMissing(const Path& at) const;

    const Json& in_;
    const Path& path_;
    std::string_view record_;
};

}  // namespace trevik::iface::specdbi::json_detail
