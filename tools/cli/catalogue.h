// The catalogue of the command-line tool: every operation and every type of
// the interface, as generated from its description (specdbi_catalogue_gen.cpp),
// and what the tool does with a value of each type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <ipc2/ipc2.h>
#include <specdbi/json.h>
#include <specdbi/specdbi.h>

namespace specdbi_cli {

namespace sdb = trevik::iface::specdbi;
namespace ipc2 = trevik::proglibs::ipc2;

using Bytes = std::vector<std::uint8_t>;

// A value as the tool prints it: its text form (ToString), one line per
// element for a list or value set, and its JSON form.
struct Output {
    std::vector<std::string> lines;
    sdb::Json json;
    // A record equal to its default: what a query answers when nothing matched.
    bool defaultRecord = false;
};

template <class T>
concept IsSequence = requires {
    typename T::value_type;
}
&&std::is_base_of_v<std::vector<typename T::value_type>, T>;

// The text form; a value of an enumeration without a name keeps its number
// ("unknown Scope (9)"), which the library's text form leaves out.
template <class T>
std::string Text(const T& value) {
    std::string text = sdb::ToString(value);
    if constexpr (std::is_enum_v<T>) {
        if (text.rfind("unknown ", 0) == 0) {
            text += " (" + std::to_string(static_cast<std::int64_t>(value)) + ")";
        }
    }
    return text;
}

template <class T>
Output Render(const T& value) {
    Output output{{}, sdb::ToJson(value)};
    if constexpr (IsSequence<T>) {
        for (const auto& element : value) {
            output.lines.push_back(Text(element));
        }
    } else {
        output.lines.push_back(Text(value));
        if constexpr (requires { value.equals(value); }) {
            output.defaultRecord = value == T{};
        }
    }
    return output;
}

// An argument of `call` that is not a value of its parameter's type.
class ArgumentError : public std::runtime_error {
  public:
    ArgumentError(std::size_t index, const std::string& reason)
        : std::runtime_error(reason), index_(index) {}
    std::size_t index() const { return index_; }

  private:
    std::size_t index_;
};

// The whole text as a decimal 32-bit integer.
bool ParseInt32(const std::string& text, std::int32_t& value);
// The text as JSON; ArgumentError when it is not.
sdb::Json ParseJsonArgument(const std::string& text, std::size_t index);

// A text as a value of T: texts as given, integers in decimal, booleans as
// true or false, enumerations by name or number, everything else as its
// JSON form. ArgumentError when it is none of these.
template <class T>
T ParseArgument(const std::string& text, std::size_t index) {
    if constexpr (std::is_same_v<T, std::string>) {
        return text;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        std::int32_t value = 0;
        if (!ParseInt32(text, value)) {
            throw ArgumentError(index, "not a 32-bit integer");
        }
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (text != "true" && text != "false") {
            throw ArgumentError(index, "not true or false");
        }
        return text == "true";
    } else {
        std::int32_t number = 0;
        const bool byNumber = std::is_enum_v<T> && ParseInt32(text, number);
        try {
            return sdb::FromJson<T>(byNumber            ? sdb::Json(number)
                                    : std::is_enum_v<T> ? sdb::Json(text)
                                                        : ParseJsonArgument(text, index));
        } catch (const sdb::JsonError& e) {
            throw ArgumentError(index, e.what());
        }
    }
}

// The arguments of one call, parsed on demand.
class Arguments {
  public:
    explicit Arguments(std::vector<std::string> texts) : texts_(std::move(texts)) {}

    template <class T>
    T Get(std::size_t index) const {
        return ParseArgument<T>(texts_.at(index), index);
    }

  private:
    std::vector<std::string> texts_;
};

struct Parameter {
    const char* type;
    const char* name;
};

// One call with its arguments parsed, ready to be made on a session.
using Call = std::function<Output(sdb::IServerSession& session)>;

struct Operation {
    const char* interfaceName;  // "ServerSession"
    const char* name;
    const char* result;
    // Parses the arguments (ArgumentError when one does not parse); null for
    // an operation that hands out a remote object (the tool takes its session
    // itself).
    Call (*prepare)(const Arguments& arguments);
    std::vector<Parameter> parameters;
    std::int32_t methodId;  // in the requests of the wire format
};

struct Field {
    const char* name;
    const char* type;
    bool optional;
    const char* comment;  // the description's, or ""
};

struct Type {
    const char* name;
    const char* kind;     // "primitive", "enum", "record", "list" or "valueset"
    const char* element;  // of a list or value set; "" otherwise
    const char* comment;  // the description's, or ""
    std::vector<const char*> enumerators;
    std::vector<Field> fields;
    // One value's wire bytes to the value; how many bytes it took in `used`.
    // ipc2::StreamUnderflow when the bytes end early.
    Output (*decode)(const Bytes& bytes, std::size_t& used);
    // A JSON form to the value's wire bytes; sdb::JsonError when it is not one.
    Bytes (*encode)(const sdb::Json& json);
};

const std::vector<Operation>& Operations();
const std::vector<Type>& Types();

// "getTreePart(string serviceMri, SpecdbTypeMask mask, Scope scope) -> SpecdbResultList"
std::string Signature(const Operation& operation);

// ---- How the generated entries are made ------------------------------------------------------

// Enumeration marshallers and the primitive ones take no brokers.
template <class M>
constexpr bool kTakesBrokers = requires(std::shared_ptr<ipc2::ByteStream> stream) {
    M::Decode(stream, nullptr, nullptr);
};

// The marshallers of values never touch the connection or the brokers, so
// the tool passes none.
template <class M>
Output DecodeWith(const Bytes& bytes, std::size_t& used) {
    const auto stream = std::make_shared<ipc2::ByteStream>(bytes);
    if constexpr (kTakesBrokers<M>) {
        const auto value = M::Decode(stream, nullptr, nullptr);
        used = bytes.size() - stream->Remaining();
        return Render(value);
    } else {
        const auto value = M::Decode(stream, nullptr);
        used = bytes.size() - stream->Remaining();
        return Render(value);
    }
}

template <class M, class T>
Bytes EncodeWith(const sdb::Json& json) {
    const T value = sdb::FromJson<T>(json);
    const auto stream =
        std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(M::SizeOf(value)));
    if constexpr (kTakesBrokers<M>) {
        M::Encode(stream, value, nullptr, nullptr);
    } else {
        M::Encode(stream, value, nullptr);
    }
    const auto bytes = stream->Bytes();
    return Bytes(bytes.begin(), bytes.end());
}

template <class M, class T>
Type Primitive(const char* name) {
    return {name, "primitive", "", "", {}, {}, &DecodeWith<M>, &EncodeWith<M, T>};
}

template <class M, class T>
Type Enumeration(const char* name, const char* comment, std::vector<const char*> enumerators) {
    return {name,           "enum",           "", comment, std::move(enumerators), {},
            &DecodeWith<M>, &EncodeWith<M, T>};
}

template <class M, class T>
Type Record(const char* name, const char* comment, std::vector<Field> fields) {
    return {name, "record", "", comment, {}, std::move(fields), &DecodeWith<M>, &EncodeWith<M, T>};
}

template <class M, class T>
Type Sequence(const char* name, const char* kind, const char* element) {
    return {name, kind, element, "", {}, {}, &DecodeWith<M>, &EncodeWith<M, T>};
}

}  // namespace specdbi_cli
