// libFuzzer entry: the shared-memory ring's reader against a hostile writer.
// The writer is the peer process: besides writing bytes through the ring as
// a producer should, it may set the ring's head to any value, move it back,
// scribble over the ring's bytes, or stop in the middle of a frame. Whatever
// it does, the reader must never read outside the ring (the ring sits alone
// in its own allocation, so the address sanitizer sees a step past it), must
// never hand out more bytes than it was asked for or than the producer
// published, must hand out exactly what an honest producer wrote while the
// positions stay sound, and once it reports a broken position it has copied
// nothing for that read. The frames it reads are then taken apart as the
// frame reader would, so that a length from the ring is bounded before use.
//
// Input: a sequence of steps, each one byte of kind (low 3 bits) and an
// argument byte, some followed by more bytes:
//   0 write: the argument's count of following bytes through the writer
//   1 read: up to the argument's count times 17 bytes
//   2 set the head to an 8-byte little-endian value that follows
//   3 move the head back by the argument
//   4 move the head forward by the argument times 64 (past what was written)
//   5 scribble the argument's count of following bytes over the ring at the
//     next byte's offset times 16
//   6 a frame header (9 bytes) claiming the next 4 bytes' length, then
//     only the argument's count of its bytes: a frame stopped midway
//   7 read everything there is

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "frame.h"
#include "shm_ring.h"

namespace {

namespace detail = trevik::proglibs::ipc2::detail;
namespace wire = trevik::proglibs::ipc2::wire;

void Require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

constexpr std::size_t kCapacity = 4096;

std::uint64_t Head(detail::RingPositions& positions) {
    return std::atomic_ref<std::uint64_t>(positions.head).load();
}

void SetHead(detail::RingPositions& positions, std::uint64_t head) {
    std::atomic_ref<std::uint64_t>(positions.head).store(head);
}

// Takes the frames out of what the reader handed over, as the frame reader
// does: a header, a length bounded by the limit, then that many bytes.
class Frames {
  public:
    void Add(const std::uint8_t* bytes, std::size_t n) {
        held_.insert(held_.end(), bytes, bytes + n);
        while (held_.size() >= wire::kHeaderSize) {
            std::uint8_t header[wire::kHeaderSize];
            std::copy(held_.begin(), held_.begin() + wire::kHeaderSize, header);
            const wire::Header decoded = wire::DecodeHeader(header);
            if (decoded.length > kLimit) {
                held_.clear();  // the connection would be dropped here
                return;
            }
            if (held_.size() < wire::kHeaderSize + decoded.length) {
                return;  // the rest may come later
            }
            held_.erase(held_.begin(), held_.begin() + wire::kHeaderSize + decoded.length);
        }
    }

  private:
    static constexpr std::uint32_t kLimit = 65536;
    std::deque<std::uint8_t> held_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto positions = std::make_unique<detail::RingPositions>();
    // Exactly the ring's bytes, so that one past them is outside.
    auto ring = std::make_unique<std::uint8_t[]>(kCapacity);
    const detail::RingView view{positions.get(), ring.get(), kCapacity};
    detail::RingWriter writer(view);
    detail::RingReader reader(view);
    // What an honest producer wrote and the reader has not taken yet.
    std::deque<std::uint8_t> expected;
    bool honest = true;  // no step has touched the positions or bytes behind the writer
    bool broken = false;
    Frames frames;
    std::vector<std::uint8_t> into(kCapacity * 2);

    std::size_t at = 0;
    const auto take = [&](std::size_t n) {
        const std::size_t can = std::min(n, size - at);
        const std::uint8_t* from = data + at;
        at += can;
        return std::make_pair(from, can);
    };
    while (at + 2 <= size && !broken) {
        const std::uint8_t kind = data[at] & 7;
        const std::uint8_t argument = data[at + 1];
        at += 2;
        switch (kind) {
            case 0: {
                const auto [bytes, n] = take(argument);
                std::size_t written = 0;
                const auto state = writer.Write(bytes, n, written);
                Require(written <= n);
                if (state == detail::RingState::kGood && honest) {
                    expected.insert(expected.end(), bytes, bytes + written);
                }
                break;
            }
            case 1:
            case 7: {
                const std::size_t want = kind == 1 ? std::size_t{argument} * 17 : into.size();
                const std::uint64_t published = Head(*positions);
                const std::uint64_t before = reader.Position();
                std::size_t read = 0;
                const auto state = reader.Read(into.data(), want, read);
                Require(read <= want);
                if (state != detail::RingState::kGood) {
                    Require(read == 0);
                    broken = true;  // the channel drops its peer here
                    break;
                }
                Require(read <= published - before);
                Require(read <= kCapacity);
                if (honest) {
                    Require(read <= expected.size());
                    for (std::size_t i = 0; i < read; ++i) {
                        Require(into[i] == expected.front());
                        expected.pop_front();
                    }
                }
                frames.Add(into.data(), read);
                break;
            }
            case 2: {
                const auto [bytes, n] = take(8);
                std::uint64_t head = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    head |= std::uint64_t{bytes[i]} << (8 * i);
                }
                SetHead(*positions, head);
                honest = false;
                break;
            }
            case 3:
                SetHead(*positions, Head(*positions) - argument);
                honest = false;
                break;
            case 4:
                SetHead(*positions, Head(*positions) + std::uint64_t{argument} * 64);
                honest = false;
                break;
            case 5: {
                const auto [offset, one] = take(1);
                const std::size_t from = one == 1 ? std::size_t{*offset} * 16 % kCapacity : 0;
                const auto [bytes, n] = take(argument);
                const std::size_t count = std::min(n, kCapacity - from);
                std::memcpy(ring.get() + from, bytes, count);
                honest = false;
                break;
            }
            case 6: {
                const auto [length, four] = take(4);
                std::uint32_t claimed = 0;
                for (std::size_t i = 0; i < four; ++i) {
                    claimed |= std::uint32_t{length[i]} << (8 * i);
                }
                const auto header = wire::EncodeHeader({claimed, 1, wire::FrameKind::kRequest});
                std::vector<std::uint8_t> part(header.begin(), header.end());
                part.resize(part.size() + argument, 0x5a);
                std::size_t written = 0;
                if (writer.Write(part.data(), part.size(), written) == detail::RingState::kGood &&
                    honest) {
                    expected.insert(expected.end(), part.begin(), part.begin() + written);
                }
                break;
            }
        }
    }
    return 0;
}
