#include "channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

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
    const int flags = MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0);
    // The peer must take some of the bytes within the timeout, counted from
    // the last byte it took.
    auto deadline = std::chrono::steady_clock::now() + writeTimeout_;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = part;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = ::sendmsg(fd_.Get(), &message, flags);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (timed && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const int ready = WaitReady(fd_.Get(), POLLOUT, deadline);
                if (ready == 0) {
                    writeTimedOut_.store(true);
                    return false;
                }
                if (ready < 0 && errno != EINTR) {
                    return false;
                }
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

FrameReader::Status FrameReader::Read(Channel& channel, Frame& frame,
                                      std::optional<std::chrono::steady_clock::time_point> deadline,
                                      Admission* admission) {
    for (;;) {
        if (largeUnderWay_) {
            return ReadLarge(channel, frame, deadline);
        }
        const std::size_t held = end_ - begin_;
        std::size_t needed = wire::kHeaderSize;
        if (held >= wire::kHeaderSize) {
            const wire::Header header = wire::DecodeHeader(buffer_.data() + begin_);
            if (header.length > limit_) {
                refusedLength_ = header.length;
                return Status::kTooLarge;
            }
            if (header.length > kReadChunk) {
                if (admission != nullptr && !admission->AdmitLarge(header.length)) {
                    return Status::kStopped;
                }
                // What of its payload is already here moves to its own buffer.
                const std::size_t here =
                    std::min<std::size_t>(held - wire::kHeaderSize, header.length);
                const std::uint8_t* first = buffer_.data() + begin_ + wire::kHeaderSize;
                large_.reserve(std::max(here, std::min<std::size_t>(header.length, kKeptBuffer)));
                large_.assign(first, first + here);
                largeGot_ = here;
                largeHeader_ = header;
                largeUnderWay_ = true;
                begin_ += wire::kHeaderSize + here;
                if (begin_ == end_) {
                    begin_ = end_ = 0;
                }
                continue;
            }
            needed = wire::kHeaderSize + header.length;
            if (held >= needed) {
                const std::uint8_t* payload = buffer_.data() + begin_ + wire::kHeaderSize;
                frame.header = header;
                frame.payload.assign(payload, payload + header.length);
                begin_ += needed;
                if (begin_ == end_) {
                    begin_ = end_ = 0;
                }
                return Status::kFrame;
            }
        }
        // Room for the rest of this (small) frame and a chunk, at most two
        // chunks: moved to the front first, the buffer never passes kKeptBuffer.
        const std::size_t want = std::min(needed - held + kReadChunk, kReadChunk * 2);
        if (begin_ > 0 && buffer_.size() - end_ < want) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, held);
            begin_ = 0;
            end_ = held;
        }
        if (buffer_.size() - end_ < want) {
            buffer_.reserve(std::min(std::max(buffer_.capacity() * 2, end_ + want), kKeptBuffer));
            buffer_.resize(end_ + want);
        }
        const auto got = channel.ReadSome(buffer_.data() + end_, buffer_.size() - end_, deadline);
        if (!got) {
            return Status::kTimedOut;
        }
        if (*got == 0) {
            return Status::kLost;
        }
        end_ += *got;
    }
}

FrameReader::Status FrameReader::ReadLarge(
    Channel& channel, Frame& frame, std::optional<std::chrono::steady_clock::time_point> deadline) {
    const std::size_t length = largeHeader_.length;
    while (largeGot_ < length) {
        if (large_.size() == largeGot_) {
            // Grows as the bytes arrive, to twice what came so far at most.
            const std::size_t next = std::min(length, std::max(largeGot_ * 2, kReadChunk * 4));
            if (next > large_.capacity()) {
                large_.reserve(next);
            }
            large_.resize(next);
        }
        const auto got =
            channel.ReadSome(large_.data() + largeGot_, large_.size() - largeGot_, deadline);
        if (!got) {
            return Status::kTimedOut;
        }
        if (*got == 0) {
            large_ = std::vector<std::uint8_t>();
            largeUnderWay_ = false;
            return Status::kLost;
        }
        largeGot_ += *got;
    }
    frame.header = largeHeader_;
    frame.payload = std::exchange(large_, std::vector<std::uint8_t>());
    largeUnderWay_ = false;
    largeGot_ = 0;
    return Status::kFrame;
}

bool FrameWriter::Write(wire::FrameKind kind, std::uint32_t callId, const std::uint8_t* payload,
                        std::size_t size) {
    const auto header =
        wire::EncodeHeader(wire::Header{static_cast<std::uint32_t>(size), callId, kind});
    {
        UniqueLock lock(mutex_);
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
        writing_ = true;
        writingSince_ = std::chrono::steady_clock::now();
    }
    bool written = channel_.WriteAll(header.data(), header.size(), payload, size);
    std::vector<std::uint8_t> batch;
    for (;;) {
        {
            MutexLock lock(mutex_);
            failed_ = failed_ || !written;
            if (failed_ || queued_.empty()) {
                writing_ = false;
                queued_.clear();
                idle_.notify_all();
                return written;
            }
            batch.swap(queued_);
            writingSince_ = std::chrono::steady_clock::now();
        }
        written = channel_.WriteAll(batch.data(), batch.size(), nullptr, 0);
        batch.clear();
    }
}

void FrameWriter::WaitWhileStalled(std::chrono::milliseconds stall) {
    UniqueLock lock(mutex_);
    while (writing_ && !failed_ && std::chrono::steady_clock::now() - writingSince_ > stall) {
        idle_.wait_for(lock.Native(), stall);
    }
}

bool WriteFrame(Channel& channel, wire::FrameKind kind, std::uint32_t callId,
                const std::uint8_t* payload, std::size_t size) {
    const auto header =
        wire::EncodeHeader(wire::Header{static_cast<std::uint32_t>(size), callId, kind});
    return channel.WriteAll(header.data(), header.size(), payload, size);
}

}  // namespace trevik::proglibs::ipc2::detail
