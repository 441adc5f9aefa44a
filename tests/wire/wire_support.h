// Helpers of the wire tests and the fuzz seed generator: values of every type
// with their optional fields unset, set or mixed, expected byte sequences, and
// encoding into an exactly sized stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <ipc2/ipc2.h>
#include <specdbi/wire.h>

#include "specdbi_impl.h"

namespace specdbi_test {

namespace sdb = ::trevik::iface::specdbi;
namespace ipc2 = ::trevik::proglibs::ipc2;

using Bytes = std::vector<std::uint8_t>;

// Which optional fields a made value has set. Lists are empty with kUnset and
// hold two (kSet) or three (kMixed) elements otherwise.
enum class Optionals { kUnset, kSet, kMixed };

inline const char* Name(Optionals o) {
    return o == Optionals::kUnset ? "unset" : o == Optionals::kSet ? "set" : "mixed";
}

// Makes values by walking the fields of each record in declaration order and
// giving every field a value of its own: texts short and long (past the small
// string buffer), integers of both signs, enumeration values in and out of
// their enumeration.
class ValueMaker {
  public:
    explicit ValueMaker(Optionals optionals) : optionals_(optionals) {}

    template <class T>
    T Make() {
        T value{};
        Fill(value);
        return value;
    }

    template <class T>
    void Fill(T& value) {
        const int n = next_++;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, sdb::detail::Text>) {
            const std::string text =
                n % 3 == 0 ? "a text long enough to live on the heap #" + std::to_string(n)
                           : "t" + std::to_string(n);
            value.assign(text.data(), text.size());
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
            value = n % 2 == 0 ? n * 7919 : -n;
        } else if constexpr (std::is_same_v<T, bool>) {
            value = n % 2 == 1;
        } else if constexpr (std::is_enum_v<T>) {
            value = static_cast<T>(n % 5 == 4 ? 1000 + n : n % 3);
        } else if constexpr (IsOptional<T>::value) {
            bool set = optionals_ == Optionals::kSet;
            if (optionals_ == Optionals::kMixed) {
                toggle_ = !toggle_;  // every other optional field, counted across the value
                set = toggle_;
            }
            if (set) {
                Fill(value.emplace());
            } else {
                value.reset();
            }
        } else if constexpr (IsSequence<T>) {
            const int count = optionals_ == Optionals::kUnset ? 0
                              : optionals_ == Optionals::kSet ? 2
                                                              : 3;
            value.clear();
            for (int i = 0; i < count; ++i) {
                Fill(value.emplace_back());
            }
        } else {
            std::apply([this](auto&... field) { (this->Fill(field), ...); },
                       sdb::detail::ImplAccess::Of(value).fields());
        }
    }

  private:
    template <class T>
    struct IsOptional : std::false_type {};
    template <class T>
    struct IsOptional<std::optional<T>> : std::true_type {};
    template <class T>
    static constexpr bool IsSequence = requires {
        typename T::value_type;
        requires std::is_base_of_v<std::vector<typename T::value_type>, T> ||
            std::is_same_v<T, sdb::detail::List<typename T::value_type>>;
    };

    Optionals optionals_;
    int next_ = 0;
    bool toggle_ = false;
};

// Builds an expected byte sequence in the wire's terms.
class Wire {
  public:
    Wire& Word(std::int32_t value) {  // enumeration, count, integer
        const auto bits = static_cast<std::uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) {
            bytes_.push_back(static_cast<std::uint8_t>(bits >> shift));
        }
        return *this;
    }
    Wire& Byte(std::uint8_t value) {  // presence byte, boolean
        bytes_.push_back(value);
        return *this;
    }
    Wire& Text(std::string_view text) {
        Word(static_cast<std::int32_t>(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }
    Wire& Append(const Bytes& bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    operator Bytes() const { return bytes_; }
    const Bytes& bytes() const { return bytes_; }

  private:
    Bytes bytes_;
};

// Enumeration marshallers take no brokers; all others do.
template <class M>
constexpr bool kIsEnumMarshaller = requires(std::shared_ptr<ipc2::ByteStream> s) {
    M::Decode(s, nullptr);
};

// Encodes into a stream allocated with exactly SizeOf bytes, as a sender does:
// a SizeOf that is too small makes Encode throw StreamOverflow; one that is too
// large leaves the returned bytes shorter than the SizeOf the caller compares.
template <class M, class T>
Bytes Encode(const T& value) {
    auto stream = std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(M::SizeOf(value)));
    if constexpr (kIsEnumMarshaller<M>) {
        M::Encode(stream, value, nullptr);
    } else {
        M::Encode(stream, value, nullptr, nullptr);
    }
    const auto bytes = stream->Bytes();
    return Bytes(bytes.begin(), bytes.end());
}

template <class M>
auto Decode(const std::shared_ptr<ipc2::ByteStream>& stream) {
    if constexpr (kIsEnumMarshaller<M>) {
        return M::Decode(stream, nullptr);
    } else {
        return M::Decode(stream, nullptr, nullptr);
    }
}

// Decodes bytes and reports how many of them were left unread.
template <class M>
auto Decode(const Bytes& bytes, std::size_t* unread = nullptr) {
    auto stream = std::make_shared<ipc2::ByteStream>(bytes);
    auto value = Decode<M>(stream);
    if (unread != nullptr) {
        *unread = stream->Remaining();
    }
    return value;
}

}  // namespace specdbi_test
