// The runtime's one little-endian codec (least significant byte first,
// whatever the host's byte order): the marshallers' integers, the frames',
// handshakes' and watch messages' fields, and what tools write of them.
//
// A Writer appends; a Reader takes from bytes it does not own and checks
// every read against what is left, so that a truncated input is an error,
// never a read past its end, and a length read is never trusted beyond the
// bytes that are there (nor beyond the limit its caller passes).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trevik::proglibs::ipc2::wire {

// The fixed-size integers of the codec: 1, 2, 4 or 8 bytes, signed or not
// (a signed one travels as its two's complement).
template <class T>
concept Word = std::integral<T> && !std::same_as<T, bool> &&
               (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);

template <Word T>
inline void Put(std::uint8_t* at, T value) {
    const auto v = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
    }
}

template <Word T>
inline T Get(const std::uint8_t* at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    }
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(v));  // modular since C++20
}

inline void PutU32(std::uint8_t* at, std::uint32_t value) {
    Put(at, value);
}

inline std::uint32_t GetU32(const std::uint8_t* at) {
    return Get<std::uint32_t>(at);
}

// Integers, raw bytes, and byte strings and texts after a 4-byte length.
class Writer {
  public:
    Writer() = default;
    explicit Writer(std::size_t reserve) { bytes_.reserve(reserve); }

    template <Word T>
    void Int(T value) {
        std::uint8_t word[sizeof(T)];
        Put(word, value);
        Raw(word, sizeof word);
    }
    void Raw(const void* data, std::size_t n) {
        const auto* first = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), first, first + n);
    }
    void Blob(const void* data, std::size_t n) {
        Int(static_cast<std::uint32_t>(n));
        Raw(data, n);
    }
    void Blob(std::span<const std::uint8_t> bytes) { Blob(bytes.data(), bytes.size()); }
    void Text(std::string_view text) { Blob(text.data(), text.size()); }

    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    std::vector<std::uint8_t> Take() { return std::move(bytes_); }

  private:
    std::vector<std::uint8_t> bytes_;
};

// Reads what a Writer wrote. Each read returns false, and takes nothing,
// when the bytes end first or a length passes `limit`; a reader that failed
// once stays failed, so that a chain of reads may be checked at its end.
class Reader {
  public:
    static constexpr std::uint32_t kNoLimit = UINT32_MAX;

    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    template <Word T>
    bool Int(T& value) {
        if (!Have(sizeof(T))) {
            return false;
        }
        value = Get<T>(bytes_.data() + at_);
        at_ += sizeof(T);
        return true;
    }
    bool Raw(void* into, std::size_t n) {
        if (!Have(n)) {
            return false;
        }
        if (n > 0) {
            std::memcpy(into, bytes_.data() + at_, n);
        }
        at_ += n;
        return true;
    }
    // The next `n` bytes where they are, advancing past them; empty (and
    // failed) when fewer are left.
    std::span<const std::uint8_t> Span(std::size_t n) {
        if (!Have(n)) {
            return {};
        }
        const auto taken = bytes_.subspan(at_, n);
        at_ += n;
        return taken;
    }
    bool Blob(std::vector<std::uint8_t>& blob, std::uint32_t limit = kNoLimit) {
        std::uint32_t n = 0;
        if (!Length(n, limit)) {
            return false;
        }
        const auto taken = Span(n);
        blob.assign(taken.begin(), taken.end());
        return true;
    }
    bool Text(std::string& text, std::uint32_t limit = kNoLimit) {
        std::uint32_t n = 0;
        if (!Length(n, limit)) {
            return false;
        }
        const auto taken = Span(n);
        text.assign(reinterpret_cast<const char*>(taken.data()), taken.size());
        return true;
    }

    bool Ok() const { return !failed_; }
    std::size_t Remaining() const { return bytes_.size() - at_; }
    bool AtEnd() const { return at_ == bytes_.size(); }

  private:
    bool Have(std::size_t n) {
        if (failed_ || n > bytes_.size() - at_) {
            failed_ = true;
            return false;
        }
        return true;
    }
    // A length no greater than `limit` nor than the bytes left after it; the
    // reader is left where it was when it is not.
    bool Length(std::uint32_t& n, std::uint32_t limit) {
        const std::size_t at = at_;
        if (!Int(n)) {
            return false;
        }
        if (n > limit || n > Remaining()) {
            at_ = at;
            failed_ = true;
            return false;
        }
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

}  // namespace trevik::proglibs::ipc2::wire
