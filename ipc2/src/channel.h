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
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "buffer_pool.h"
#include "frame.h"
#include "ipc2/byte_stream.h"
#include "ipc2/transport_options.h"
#include "socket_io.h"
#include "thread_safety.h"

namespace trevik::proglibs::ipc2::detail {

class Channel;

// What a wait on a channel is for, and what it found. A channel says so in
// its own terms, whatever carries its bytes.
struct Readiness {
    bool readable = false;  // bytes to read, or the peer's end
    bool writable = false;  // room for bytes to write
    bool failed = false;    // the connection broke (found, never asked for)
    bool Any() const { return readable || writable || failed; }
};
inline constexpr Readiness kReadable{true, false, false};
inline constexpr Readiness kWritable{false, true, false};
inline constexpr Readiness kReadableOrWritable{true, true, false};

// Channel::WaitFor on the stream socket `fd`.
Readiness WaitForSocket(int fd, Readiness wanted, Deadline deadline);

// What a write does while the peer takes none of its bytes, so that the side
// writing can still do what the peer waits for (read its replies) meanwhile.
class WriteStall {
  public:
    // Called each time a write to `channel` cannot go on; returns once the
    // channel may take more bytes (or has failed). It may read from `channel`.
    virtual void WhileStalled(Channel& channel) = 0;

  protected:
    ~WriteStall() = default;
};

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
    // Its program as seen when it was accepted (empty when unknown), and
    // the source it shares limits with ("uid 1000"; by default its name).
    virtual std::string PeerProgram() const { return {}; }
    virtual std::string PeerSource() const { return PeerName(); }
    // True once a write failed because the peer read nothing for the
    // channel's write timeout (a channel without one never says so).
    virtual bool WriteTimedOut() const { return false; }
    // Waits until the channel is what `wanted` asks for (readable, writable,
    // either) or has failed, or `deadline` passes (none: for ever): what it
    // is, nothing (Any() false) when the deadline passed first.
    virtual Readiness WaitFor(Readiness wanted,
                              std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
    // Waits, reading nothing, until the peer has ended the connection (the
    // end of its stream, a reset) or `wake` is readable: true for the peer's
    // end. Bytes the peer sends do not end the wait, so a thread waiting here
    // costs nothing while calls go on.
    virtual bool WaitForPeerEnd(int wake) = 0;
    // Asked by a write without a timeout that cannot go on (none: the write
    // blocks). Set before the channel is shared; `stall` outlives it.
    void SetWriteStall(WriteStall* stall) { stall_ = stall; }

  protected:
    WriteStall* stall_ = nullptr;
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
    std::string PeerProgram() const override { return peerProgram_; }
    std::string PeerSource() const override {
        return peerSource_.empty() ? peerName_ : peerSource_;
    }
    // Set by the accepting side before the channel is shared.
    void SetPeerIdentity(std::string source, std::string program) {
        peerSource_ = std::move(source);
        peerProgram_ = std::move(program);
    }
    bool WriteTimedOut() const override { return writeTimedOut_.load(); }
    Readiness WaitFor(Readiness wanted,
                      std::optional<std::chrono::steady_clock::time_point> deadline) override {
        return WaitForSocket(fd_.Get(), wanted, deadline);
    }
    bool WaitForPeerEnd(int wake) override;
    // The socket, for a channel that passes descriptors on it.
    int Descriptor() const { return fd_.Get(); }

  private:
    const UniqueFd fd_;
    std::string peerName_;
    std::string peerSource_;
    std::string peerProgram_;
    std::chrono::milliseconds writeTimeout_;
    std::atomic<bool> writeTimedOut_{false};
};

// Channel::WaitForPeerEnd on the stream socket `fd`.
bool WaitForPeerEnd(int fd, int wake);

// Reads whole frames from a channel, into buffers of the connection's pool
// (buffer_pool.h). A frame's payload leaves as a stream over the very buffer
// it was read into when it is large; a small one is copied out, so that one
// read usually takes in several small frames. The reader holds a buffer only
// while it has bytes of a frame, and takes one that the last frame would
// have fitted in (within the pool's bound), so a frame of about the same size
// as the last is read with no copy. Nothing grows ahead of bytes that have
// arrived on a length the peer claims beyond what the pool already keeps.
// One reader at a time; a read that times out keeps what it got for the next.
class FrameReader {
  public:
    enum class Status { kFrame, kLost, kTimedOut, kTooLarge, kStopped };
    struct Frame {
        wire::Header header;
        // The payload, to be read from the start; empty until a frame is read.
        std::shared_ptr<ByteStream> payload;
        std::span<const std::uint8_t> Bytes() const {
            return payload ? payload->Bytes() : std::span<const std::uint8_t>();
        }
    };
    // Past this length a frame is large: told to the admission first.
    static constexpr std::size_t kReadChunk = 64 * 1024;
    // The least a reader reads a frame's header into: the rest of a small
    // frame and a chunk.
    static constexpr std::size_t kReadBuffer = 2 * kReadChunk + wire::kHeaderSize;
    // Payloads from this size on leave in the buffer they were read into,
    // and a read of one stops at its end.
    static constexpr std::size_t kHandOver = 16 * 1024;

    // Told a large frame's length once its header is in, before any of its
    // payload is taken: it may wait (the reader reads nothing meanwhile), and
    // returns false to stop the read (kStopped).
    class Admission {
      public:
        virtual bool AdmitLarge(std::uint32_t length) = 0;

      protected:
        ~Admission() = default;
    };

    // Without a pool, the reader has one of its own with the default bound.
    explicit FrameReader(std::size_t limit, std::shared_ptr<BufferPool> pool = nullptr);
    void SetLimit(std::size_t limit) { limit_ = limit; }

    Status Read(Channel& channel, Frame& frame,
                std::optional<std::chrono::steady_clock::time_point> deadline,
                Admission* admission = nullptr);
    // The header of the frame that was too large, for the trace.
    std::uint32_t RefusedLength() const { return refusedLength_; }
    // Whether bytes of a next frame are in already.
    bool Holds() const { return end_ > begin_; }
    // Bytes the reader and its pool hold on to between frames.
    std::size_t KeptBytes() const { return buffer_.Capacity() + pool_->KeptBytes(); }
    const std::shared_ptr<BufferPool>& Pool() const { return pool_; }

  private:
    // Room in buffer_ for a frame of `total` bytes from its start.
    void MakeRoom(std::size_t total);
    // A stream of its own holding a copy of `n` bytes.
    std::shared_ptr<ByteStream> CopyOut(const std::uint8_t* bytes, std::size_t n);
    // The frame in buffer_ at begin_, `total` bytes long, leaves in `frame`.
    void Complete(const wire::Header& header, std::size_t total, Frame& frame);

    std::size_t limit_;
    std::shared_ptr<BufferPool> pool_;
    PooledBuffer buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t lastTotal_ = 0;  // of the frame read last
    bool admitted_ = false;      // the large frame at begin_ was admitted
    std::uint32_t refusedLength_ = 0;
};

// The bound of a connection's pool: `configured` (its keptBufferBytes) when
// not zero, else $IPC2_KEPT_BUFFER_BYTES, else kDefaultKeptBufferBytes. A
// variable that is no number is reported as `function`'s.
std::size_t KeptBufferBytesOf(std::size_t configured, const char* function);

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
