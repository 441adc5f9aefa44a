// A connected byte stream under a framed connection, and the frames on it.
//
// The framed connections (framed_connection.h) know nothing of what carries
// their bytes: a Unix-domain socket here, any other stream socket the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"
#include "socket_io.h"
#include "thread_safety.h"

namespace trevik::proglibs::ipc2::detail {

class Channel {
  public:
    virtual ~Channel() = default;
    // Writes every byte of `head` then of `body`, or returns false when the
    // connection is lost. Callers serialise their writes.
    virtual bool WriteAll(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                          std::size_t bodySize) = 0;
    // Reads what is there, up to `n` bytes, waiting until `deadline` (none:
    // for ever). Returns the count read; 0 when the peer closed or failed;
    // nullopt when the deadline passed first. One reader at a time.
    virtual std::optional<std::size_t> ReadSome(
        std::uint8_t* into, std::size_t n,
        std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
    // Wakes a blocked ReadSome and fails every later read and write.
    virtual void Shutdown() = 0;
    // Who the peer is, for traces ("uid 1000 pid 4711").
    virtual std::string PeerName() const = 0;
    // True once a write failed because the peer read nothing for the
    // channel's write timeout (a channel without one never says so).
    virtual bool WriteTimedOut() const { return false; }
};

// A channel over a connected stream socket, which it owns. Writes never raise
// SIGPIPE; EINTR and short reads and writes are handled. With a write timeout,
// a write fails once the peer has taken no byte of it for that long.
class SocketChannel final : public Channel {
  public:
    SocketChannel(int fd, std::string peerName,
                  std::chrono::milliseconds writeTimeout = std::chrono::milliseconds::zero());
    SocketChannel(const SocketChannel&) = delete;
    SocketChannel& operator=(const SocketChannel&) = delete;

    bool WriteAll(const std::uint8_t* head, std::size_t headSize, const std::uint8_t* body,
                  std::size_t bodySize) override;
    std::optional<std::size_t> ReadSome(
        std::uint8_t* into, std::size_t n,
        std::optional<std::chrono::steady_clock::time_point> deadline) override;
    void Shutdown() override;
    std::string PeerName() const override { return peerName_; }
    bool WriteTimedOut() const override { return writeTimedOut_.load(); }

  private:
    const UniqueFd fd_;
    std::string peerName_;
    std::chrono::milliseconds writeTimeout_;
    std::atomic<bool> writeTimedOut_{false};
};

// Reads whole frames from a channel. Small frames come through a buffer of
// the reader's own, so that one usually costs one read; that buffer never
// exceeds kKeptBuffer, which is what a reader keeps between frames. A large
// payload is read into a buffer of its own, which leaves with the frame, so
// memory taken for it goes back once the frame is handled. Nothing grows
// ahead of bytes that have arrived on a length the peer claims. One reader at
// a time; a read that times out keeps what it got for the next.
class FrameReader {
  public:
    enum class Status { kFrame, kLost, kTimedOut, kTooLarge, kStopped };
    struct Frame {
        wire::Header header;
        std::vector<std::uint8_t> payload;
    };
    // Payloads up to this size come through the reader's buffer.
    static constexpr std::size_t kReadChunk = 64 * 1024;
    // The most a reader's own buffer holds, and keeps between frames.
    static constexpr std::size_t kKeptBuffer = 2 * kReadChunk + wire::kHeaderSize;

    // Told a large frame's length once its header is in, before any of its
    // payload is taken: it may wait (the reader reads nothing meanwhile), and
    // returns false to stop the read (kStopped).
    class Admission {
      public:
        virtual bool AdmitLarge(std::uint32_t length) = 0;

      protected:
        ~Admission() = default;
    };

    explicit FrameReader(std::size_t limit) : limit_(limit) {}
    void SetLimit(std::size_t limit) { limit_ = limit; }

    Status Read(Channel& channel, Frame& frame,
                std::optional<std::chrono::steady_clock::time_point> deadline,
                Admission* admission = nullptr);
    // The header of the frame that was too large, for the trace.
    std::uint32_t RefusedLength() const { return refusedLength_; }
    // Bytes the reader holds on to between frames (its buffer's capacity).
    std::size_t KeptBytes() const { return buffer_.capacity() + large_.capacity(); }

  private:
    Status ReadLarge(Channel& channel, Frame& frame,
                     std::optional<std::chrono::steady_clock::time_point> deadline);

    std::size_t limit_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint32_t refusedLength_ = 0;
    // A large frame under way: its header and what of its payload arrived.
    bool largeUnderWay_ = false;
    wire::Header largeHeader_;
    std::vector<std::uint8_t> large_;
    std::size_t largeGot_ = 0;
};

// Writes the frames of many threads to one channel, one write at a time. A
// small frame offered while another thread writes is queued and goes out with
// that thread's next write, so a writer seldom sleeps behind another's system
// call; a large one, or one offered while much is queued, waits its turn.
class FrameWriter {
  public:
    explicit FrameWriter(Channel& channel) : channel_(channel) {}

    // False when the connection is lost: this frame, or frames queued before
    // it, could not be written. A queued frame's failure reaches the thread
    // that was writing.
    bool Write(wire::FrameKind kind, std::uint32_t callId, const std::uint8_t* payload,
               std::size_t size);

    // Waits while a write has been under way for longer than `stall` (the
    // peer is not reading), until it completes or fails.
    void WaitWhileStalled(std::chrono::milliseconds stall);

  private:
    static constexpr std::size_t kQueueLimit = 256 * 1024;
    static constexpr std::size_t kLargeFrame = 16 * 1024;

    Channel& channel_;
    Mutex mutex_;  // never held across a write
    std::condition_variable idle_;
    bool writing_ GUARDED_BY(mutex_) = false;
    bool failed_ GUARDED_BY(mutex_) = false;
    std::chrono::steady_clock::time_point writingSince_ GUARDED_BY(mutex_);
    std::vector<std::uint8_t> queued_ GUARDED_BY(mutex_);
};

// Writes one frame; false when the connection is lost.
bool WriteFrame(Channel& channel, wire::FrameKind kind, std::uint32_t callId,
                const std::uint8_t* payload, std::size_t size);

}  // namespace trevik::proglibs::ipc2::detail
