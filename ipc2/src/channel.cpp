#include "channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "report.h"

namespace trevik::proglibs::ipc2::detail {

SocketChannel::SocketChannel(int fd, std::string peerName, std::chrono::milliseconds writeTimeout)
    : fd_(fd), peerName_(std::move(peerName)), writeTimeout_(writeTimeout) {}

bool SocketChannel::WriteAll(const std::uint8_t* head, std::size_t headSize,
                             const std::uint8_t* body, std::size_t bodySize) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(head), headSize},
                      {const_cast<std::uint8_t*>(body), bodySize}};
    iovec* part = parts;
    int count = bodySize > 0 ? 2 : 1;
    const bool timed = writeTimeout_ > std::chrono::milliseconds::zero();
    // A write that asks someone while it cannot go on must learn that it cannot.
    const int flags = MSG_NOSIGNAL | (timed || stall_ != nullptr ? MSG_DONTWAIT : 0);
    // The peer must take some of the bytes within the timeout, counted from
    // the last byte it took.
    auto deadline = std::chrono::steady_clock::now() + writeTimeout_;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = part;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = Uninterrupted([&] { return ::sendmsg(fd_.Get(), &message, flags); });
        if (sent < 0) {
            if (timed && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const int ready = WaitReady(fd_.Get(), POLLOUT, deadline);
                if (ready == 0) {
                    writeTimedOut_.store(true);
                    return false;
                }
                if (ready < 0) {
                    return false;
                }
                continue;
            }
            if (stall_ != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                stall_->WhileStalled(*this);
                continue;
            }
            return false;
        }
        if (timed) {
            deadline = std::chrono::steady_clock::now() + writeTimeout_;
        }
        auto left = static_cast<std::size_t>(sent);
        while (count > 0 && left >= part->iov_len) {
            left -= part->iov_len;
            ++part;
            --count;
        }
        if (count > 0) {
            part->iov_base = static_cast<std::uint8_t*>(part->iov_base) + left;
            part->iov_len -= left;
        }
    }
    return true;
}

std::optional<std::size_t> SocketChannel::ReadSome(
    std::uint8_t* into, std::size_t n,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    return detail::ReadSome(fd_.Get(), into, n, deadline);
}

void SocketChannel::Shutdown() {
    ::shutdown(fd_.Get(), SHUT_RDWR);
}

bool SocketChannel::WaitForPeerEnd(int wake) {
    return detail::WaitForPeerEnd(fd_.Get(), wake);
}

Readiness WaitForSocket(int fd, Readiness wanted, Deadline deadline) {
    const short events =
        static_cast<short>((wanted.readable ? POLLIN : 0) | (wanted.writable ? POLLOUT : 0));
    const short found = PollEvents(fd, events, deadline);
    return Readiness{(found & POLLIN) != 0, (found & POLLOUT) != 0,
                     (found & (POLLERR | POLLHUP | POLLNVAL)) != 0};
}

bool WaitForPeerEnd(int fd, int wake) {
    // Only the end is asked for (POLLRDHUP; a reset or hang-up is always
    // told): the kernel wakes no one here for the bytes of a reply.
    pollfd waits[2] = {{fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
    if (Uninterrupted([&] { return ::poll(waits, 2, -1); }) < 0 || waits[1].revents != 0) {
        return false;
    }
    return (waits[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

FrameReader::FrameReader(std::size_t limit, std::shared_ptr<BufferPool> pool)
    : limit_(limit),
      pool_(pool ? std::move(pool) : std::make_shared<BufferPool>(kDefaultKeptBufferBytes)) {}

// What has been read stays in the members between calls, so after kTimedOut the next call goes on
// within the same frame. The header is decoded anew each round, as the bytes held may have moved.
FrameReader::Status FrameReader::Read(Channel& channel, Frame& frame,
                                      std::optional<std::chrono::steady_clock::time_point> deadline,
                                      Admission* admission) {
    for (;;) {
        const std::size_t held = end_ - begin_;
        std::size_t until = 0;  // the read stops here when set: a large frame's end
        if (held >= wire::kHeaderSize) {
            const wire::Header header = wire::DecodeHeader(buffer_.Data() + begin_);
            if (header.length > limit_) {
                refusedLength_ = header.length;
                return Status::kTooLarge;
            }
            const std::size_t total = wire::kHeaderSize + header.length;
            // admitted_ holds until the frame is complete, or the connection lost; otherwise
            // admission would be asked again after each partial read.
            if (header.length > kReadChunk && !admitted_) {
                if (admission != nullptr && !admission->AdmitLarge(header.length)) {
                    return Status::kStopped;
                }
                admitted_ = true;
            }
            if (held >= total) {
                Complete(header, total, frame);
                return Status::kFrame;
            }
            MakeRoom(total);
            // The buffer of such a frame may leave with its payload, so the read stops at the
            // frame's end and takes no bytes of the next one.
            if (header.length >= kHandOver) {
                until = begin_ + total;
            }
        } else if (!buffer_) {
            // About the size of the last frame, so that one like it fits.
            buffer_ = pool_->Take(std::max(kReadBuffer, std::min(lastTotal_, pool_->Limit())));
            begin_ = end_ = 0;
        } else if (buffer_.Capacity() - end_ < kReadChunk && begin_ > 0) {
            std::memmove(buffer_.Data(), buffer_.Data() + begin_, held);
            begin_ = 0;
            end_ = held;
        }
        // Before a header says otherwise, no more than a small frame and a
        // chunk: a large frame's payload is not taken before it is admitted.
        const std::size_t room =
            std::min(until != 0 ? until : end_ + kReadBuffer, buffer_.Capacity()) - end_;
        const auto got = channel.ReadSome(buffer_.Data() + end_, room, deadline);
        if (!got) {
            return Status::kTimedOut;
        }
        if (*got == 0) {
            buffer_ = PooledBuffer();
            begin_ = end_ = 0;
            admitted_ = false;
            return Status::kLost;
        }
        end_ += *got;
    }
}

// Called with less than `total` held; leaves room for at least one more byte. If 1 MiB of an 8 MiB
// frame is held and no kept buffer fits, 2 MiB are asked for, or four read chunks if that is more.
void FrameReader::MakeRoom(std::size_t total) {
    if (begin_ + total <= buffer_.Capacity()) {
        return;
    }
    const std::size_t held = end_ - begin_;
    if (total <= buffer_.Capacity()) {
        std::memmove(buffer_.Data(), buffer_.Data() + begin_, held);
    } else {
        // A buffer kept for a frame this large, else one of twice what came
        // so far at most: a length alone takes no fresh memory.
        PooledBuffer next = pool_->TakeKept(total);
        if (!next) {
            next = pool_->Take(std::min(total, std::max(held * 2, 4 * kReadChunk)));
        }
        std::memcpy(next.Data(), buffer_.Data() + begin_, held);
        buffer_ = std::move(next);
    }
    begin_ = 0;
    end_ = held;
}

std::shared_ptr<ByteStream> FrameReader::CopyOut(const std::uint8_t* bytes, std::size_t n) {
    // With none kept that fits, a payload of 5000 bytes takes a new pooled buffer of 8192, if the
    // pool's limit is no lower; one of 4000 is copied to a stream without the pool.
    if (n >= BufferPool::kPooledFrom) {
        PooledBuffer buffer = pool_->Take(n);
        std::memcpy(buffer.Data(), bytes, n);
        return std::make_shared<ByteStream>(std::move(buffer), 0, n);
    }
    auto stream = std::make_shared<ByteStream>(n);
    stream->Write(bytes, n);
    return stream;
}

void FrameReader::Complete(const wire::Header& header, std::size_t total, Frame& frame) {
    frame.header = header;
    const std::size_t payloadAt = begin_ + wire::kHeaderSize;
    const std::size_t rest = end_ - begin_ - total;
    // Either the payload or the rest must be copied, and this picks the smaller. With more
    // following than the payload is long, the payload is copied out and the buffer stays.
    if (header.length >= kHandOver && rest <= header.length) {
        // The payload stays where it was read; bytes of the next frames that
        // came with it move to another buffer.
        PooledBuffer next;
        if (rest > 0) {
            next = pool_->Take(std::max(kReadBuffer, rest));
            std::memcpy(next.Data(), buffer_.Data() + begin_ + total, rest);
        }
        frame.payload = std::make_shared<ByteStream>(std::exchange(buffer_, std::move(next)),
                                                     payloadAt, header.length);
        begin_ = 0;
        end_ = rest;
    } else {
        frame.payload = CopyOut(buffer_.Data() + payloadAt, header.length);
        begin_ += total;
    }
    if (begin_ == end_) {
        buffer_ = PooledBuffer();  // back to the pool until the next frame
        begin_ = end_ = 0;
    }
    lastTotal_ = total;
    admitted_ = false;
}

std::size_t KeptBufferBytesOf(std::size_t configured, const char* function) {
    if (configured > 0) {
        return configured;
    }
    const char* value = std::getenv("IPC2_KEPT_BUFFER_BYTES");
    const std::string text = value != nullptr ? value : "";
    if (text.empty()) {
        return kDefaultKeptBufferBytes;
    }
    // Twelve digits at most cannot overflow strtoull. Signs, spaces and suffixes such as "4k" fall
    // back to the default, but "0" is taken as zero, unlike a `configured` of 0, which means not
    // set.
    const bool digits = text.size() <= 12 && std::all_of(text.begin(), text.end(), [](char c) {
                            return c >= '0' && c <= '9';
                        });
    if (!digits) {
        ReportRuntime(__LINE__, function,
                      "IPC2_KEPT_BUFFER_BYTES=\"%s\" is no number of bytes; the default of %zu "
                      "holds",
                      text.c_str(), kDefaultKeptBufferBytes);
        return kDefaultKeptBufferBytes;
    }
    return static_cast<std::size_t>(std::strtoull(text.c_str(), nullptr, 10));
}

bool FrameWriter::Write(wire::FrameKind kind, std::uint32_t callId, const std::uint8_t* payload,
                        std::size_t size) {
    const auto header =
        wire::EncodeHeader(wire::Header{static_cast<std::uint32_t>(size), callId, kind});
    {
        UniqueLock lock(mutex_);
        // True here means queued, not sent: a later failure shows only in later calls. The limit
        // is checked before adding, so the queue can pass it by one frame.
        if (writing_ && size <= kLargeFrame && queued_.size() <= kQueueLimit && !failed_) {
            queued_.insert(queued_.end(), header.begin(), header.end());
            queued_.insert(queued_.end(), payload, payload + size);
            return true;
        }
        while (writing_ && !failed_) {
            idle_.wait(lock.Native());
        }
        if (failed_) {
            return false;
        }
        // From here until writing_ is cleared this thread alone uses the channel, which keeps the
        // bytes of frames from mixing.
        writing_ = true;
        writingSince_ = std::chrono::steady_clock::now();
    }
    bool written = channel_.WriteAll(header.data(), header.size(), payload, size);
    std::vector<std::uint8_t> batch;
    for (;;) {
        {
            MutexLock lock(mutex_);
            failed_ = failed_ || !written;
            // writing_ is cleared only with the queue empty or dropped, so a frame that waited for
            // the channel never overtakes a queued one. A failure is final: waiting writers wake
            // and return false.
            if (failed_ || queued_.empty()) {
                writing_ = false;
                queued_.clear();
                idle_.notify_all();
                return written;
            }
            batch.swap(queued_);
            // Each batch restarts the clock, so WaitWhileStalled measures one write and not the
            // whole run of them.
            writingSince_ = std::chrono::steady_clock::now();
        }
        written = channel_.WriteAll(batch.data(), batch.size(), nullptr, 0);
        batch.clear();
    }
}

// Returns at once unless the current write is older than `stall`. A new batch restarts the clock
// without a notify, hence the timed wait: with a stall of 100 ms, the change is noticed about 100
// ms later at most.
void FrameWriter::WaitWhileStalled(std::chrono::milliseconds stall) {
    UniqueLock lock(mutex_);
    while (writing_ && !failed_ && std::chrono::steady_clock::now() - writingSince_ > stall) {
        idle_.wait_for(lock.Native(), stall);
    }
}

// Takes no lock and no queue, so nothing else may be writing to the channel meanwhile. The size
// must fit in 32 bits.
bool WriteFrame(Channel& channel, wire::FrameKind kind, std::uint32_t callId,
                const std::uint8_t* payload, std::size_t size) {
    const auto header =
        wire::EncodeHeader(wire::Header{static_cast<std::uint32_t>(size), callId, kind});
    return channel.WriteAll(header.data(), header.size(), payload, size);
}

}  // namespace trevik::proglibs::ipc2::detail
