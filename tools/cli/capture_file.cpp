#include "capture_file.h"

#include <cstring>

namespace specdbi_cli {

namespace {

constexpr char kMagic[] = "SPECDBI-CAPTURE\n";
constexpr std::size_t kMagicSize = sizeof kMagic - 1;
// Texts in a header or a record are short; a longer one is a broken file.
constexpr std::uint32_t kMaxText = 64 * 1024;

class Out {
  public:
    template <class T>
    void Int(T value) {
        const auto v = static_cast<std::uint64_t>(value);
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    void Blob(const void* data, std::size_t n) {
        Int(static_cast<std::uint32_t>(n));
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
    }
    void Text(const std::string& text) { Blob(text.data(), text.size()); }
    std::vector<std::uint8_t> bytes;
};

// Reads from bytes held in memory; every read checked against what is left.
class In {
  public:
    In(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    template <class T>
    bool Int(T& value) {
        if (size_ - at_ < sizeof(T)) {
            return false;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            v |= static_cast<std::uint64_t>(data_[at_ + i]) << (8 * i);
        }
        at_ += sizeof(T);
        value = static_cast<T>(v);
        return true;
    }
    bool Blob(std::vector<std::uint8_t>& blob, std::uint32_t limit) {
        std::uint32_t n = 0;
        if (!Int(n) || n > limit || size_ - at_ < n) {
            return false;
        }
        blob.assign(data_ + at_, data_ + at_ + n);
        at_ += n;
        return true;
    }
    bool Text(std::string& text) {
        std::vector<std::uint8_t> blob;
        if (!Blob(blob, kMaxText)) {
            return false;
        }
        text.assign(blob.begin(), blob.end());
        return true;
    }
    bool AtEnd() const { return at_ == size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

bool ReadExactly(std::istream& in, void* into, std::size_t n) {
    in.read(static_cast<char*>(into), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount()) == n;
}

}  // namespace

std::vector<std::uint8_t> HeaderBytes(const CaptureHeader& header) {
    Out out;
    out.bytes.assign(kMagic, kMagic + kMagicSize);
    out.Int(header.version);
    out.Text(header.checksum);
    out.Text(header.interfaceVersion);
    out.Int(header.startUs);
    return std::move(out.bytes);
}

std::vector<std::uint8_t> RecordBytes(const CaptureRecord& record) {
    Out body;
    body.Int(record.timeUs);
    body.Int(record.connection);
    body.Text(record.peer);
    body.Int(record.objectId);
    body.Int(record.methodId);
    body.Int(record.durationUs);
    body.Int(record.outcome);
    body.Blob(record.request.data(), record.request.size());
    body.Blob(record.reply.data(), record.reply.size());
    body.Text(record.program);
    body.Text(record.client);
    Out out;
    out.Int(static_cast<std::uint32_t>(body.bytes.size()));
    out.bytes.insert(out.bytes.end(), body.bytes.begin(), body.bytes.end());
    return std::move(out.bytes);
}

std::optional<std::string> ReadHeader(std::istream& in, CaptureHeader& header) {
    char magic[kMagicSize];
    if (!ReadExactly(in, magic, kMagicSize) || std::memcmp(magic, kMagic, kMagicSize) != 0) {
        return "it is no capture file of specdbi";
    }
    std::uint8_t fixed[4];
    if (!ReadExactly(in, fixed, sizeof fixed)) {
        return "its header is cut short";
    }
    In version(fixed, sizeof fixed);
    version.Int(header.version);
    if (header.version != kCaptureVersion && header.version != 1) {
        return "it is of capture format version " + std::to_string(header.version) +
               ", this tool reads version " + std::to_string(kCaptureVersion);
    }
    // The rest of the header: two texts and the start time, read piece by piece.
    const auto text = [&](std::string& into) {
        std::uint8_t length[4];
        if (!ReadExactly(in, length, sizeof length)) {
            return false;
        }
        std::uint32_t n = 0;
        In(length, sizeof length).Int(n);
        if (n > kMaxText) {
            return false;
        }
        into.resize(n);
        return ReadExactly(in, into.data(), n);
    };
    std::uint8_t start[8];
    if (!text(header.checksum) || !text(header.interfaceVersion) ||
        !ReadExactly(in, start, sizeof start)) {
        return "its header is cut short";
    }
    In(start, sizeof start).Int(header.startUs);
    return std::nullopt;
}

std::optional<std::string> ReadRecord(std::istream& in, CaptureRecord& record, bool& got) {
    got = false;
    std::uint8_t length[4];
    in.read(reinterpret_cast<char*>(length), sizeof length);
    if (in.gcount() == 0) {
        return std::nullopt;  // the end
    }
    if (in.gcount() != sizeof length) {
        return "a record is cut short";
    }
    std::uint32_t n = 0;
    In(length, sizeof length).Int(n);
    if (n > kMaxCaptureRecord) {
        return "a record claims " + std::to_string(n) + " bytes";
    }
    std::vector<std::uint8_t> body(n);
    if (!ReadExactly(in, body.data(), n)) {
        return "a record is cut short";
    }
    In r(body.data(), body.size());
    if (!r.Int(record.timeUs) || !r.Int(record.connection) || !r.Text(record.peer) ||
        !r.Int(record.objectId) || !r.Int(record.methodId) || !r.Int(record.durationUs) ||
        !r.Int(record.outcome) || !r.Blob(record.request, kMaxCaptureRecord) ||
        !r.Blob(record.reply, kMaxCaptureRecord) ||
        // A record of version 1 ends here.
        (!r.AtEnd() && (!r.Text(record.program) || !r.Text(record.client))) || !r.AtEnd()) {
        return "a record is malformed";
    }
    got = true;
    return std::nullopt;
}

}  // namespace specdbi_cli
