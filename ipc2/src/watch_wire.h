// The bytes of a watcher's requests and the server's replies (watch.h), as
// both the server's recorder and the watcher read and write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc2/byte_stream.h"
#include "ipc2/watch.h"

namespace trevik::proglibs::ipc2::detail::watch_wire {

// A watcher's requests and the server's replies: a kind byte, then
// fixed-size integers least significant byte first and texts and byte
// strings after a 4-byte length.
//
// kNamedEvents and kNamedStats ask what kEvents and kStats do, with each
// event's and open connection's program and client name after what those
// carry. A server older than them fails them (a kFailed frame; the
// connection stays open), and the watcher asks the first kinds from then on;
// a watcher older than them never asks them.
enum class Ask : std::uint8_t {
    kInfo = 1,
    kEvents = 2,
    kStats = 3,
    kNamedEvents = 4,
    kNamedStats = 5,
};

class Out {
  public:
    template <class T>
    void Int(T value) {
        const auto v = static_cast<std::uint64_t>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    void Text(const std::string& text) { Blob(text.data(), text.size()); }
    void Blob(const void* data, std::size_t n) {
        Int(static_cast<std::uint32_t>(n));
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
    }
    std::vector<std::uint8_t> bytes;
};

// Reads what Out wrote; StreamUnderflow when the bytes end early, so a
// length is never trusted beyond the bytes that are there.
class In {
  public:
    explicit In(ByteStream& stream) : stream_(stream) {}
    template <class T>
    T Int() {
        const std::uint8_t* p = stream_.Read(sizeof(T));
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        }
        return static_cast<T>(v);
    }
    std::string Text() {
        const auto n = Int<std::uint32_t>();
        const auto* p = stream_.Read(n);
        return std::string(reinterpret_cast<const char*>(p), n);
    }
    std::vector<std::uint8_t> Blob() {
        const auto n = Int<std::uint32_t>();
        const auto* p = stream_.Read(n);
        return std::vector<std::uint8_t>(p, p + n);
    }

  private:
    ByteStream& stream_;
};

inline void WriteEvent(Out& out, const WatchEvent& e, bool named) {
    out.Int(static_cast<std::uint8_t>(e.kind));
    out.Int(e.timeUs);
    out.Int(e.connection);
    out.Text(e.peer);
    out.Int(e.objectId);
    out.Int(e.methodId);
    out.Blob(e.request.data(), e.request.size());
    out.Blob(e.reply.data(), e.reply.size());
    out.Int(e.durationUs);
    out.Int(static_cast<std::uint8_t>(e.outcome));
    out.Int(e.missed);
    if (named) {
        out.Text(e.program);
        out.Text(e.client);
    }
}

inline WatchEvent ReadEvent(In& in, bool named) {
    WatchEvent e;
    e.kind = static_cast<WatchEvent::Kind>(in.Int<std::uint8_t>());
    e.timeUs = in.Int<std::int64_t>();
    e.connection = in.Int<std::uint64_t>();
    e.peer = in.Text();
    e.objectId = in.Int<std::int32_t>();
    e.methodId = in.Int<std::int32_t>();
    e.request = in.Blob();
    e.reply = in.Blob();
    e.durationUs = in.Int<std::uint32_t>();
    e.outcome = static_cast<WatchEvent::Outcome>(in.Int<std::uint8_t>());
    e.missed = in.Int<std::uint64_t>();
    if (named) {
        e.program = in.Text();
        e.client = in.Text();
    }
    return e;
}

}  // namespace trevik::proglibs::ipc2::detail::watch_wire
