#include "capture_file.h"

#include <cstring>

#include <ipc2/little_endian.h>

namespace specdbi_cli {

namespace {

constexpr char kMagic[] = "SPECDBI-CAPTURE\n";
// Leaves out the terminating zero of the literal, so 16 bytes are written and compared.
constexpr std::size_t kMagicSize = sizeof kMagic - 1;
// Texts in a header or a record are short; a longer one is a broken file.
constexpr std::uint32_t kMaxText = 64 * 1024;

using trevik::proglibs::ipc2::wire::Get;
using trevik::proglibs::ipc2::wire::Reader;
using trevik::proglibs::ipc2::wire::Writer;

bool ReadExactly(std::istream& in, void* into, std::size_t n) {
    in.read(static_cast<char*>(into), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount()) == n;
}

}  // namespace

std::vector<std::uint8_t> HeaderBytes(const CaptureHeader& header) {
    Writer out;
    out.Raw(kMagic, kMagicSize);
    out.Int(header.version);
    out.Text(header.checksum);
    out.Text(header.interfaceVersion);
    out.Int(header.startUs);
    return out.Take();
}

std::vector<std::uint8_t> RecordBytes(const CaptureRecord& record) {
    Writer body;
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
    Writer out(4 + body.Bytes().size());
    out.Blob(body.Bytes());
    return out.Take();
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
    header.version = Get<std::uint32_t>(fixed);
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
        const auto n = Get<std::uint32_t>(length);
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
    header.startUs = Get<std::int64_t>(start);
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
    const auto n = Get<std::uint32_t>(length);
    if (n > kMaxCaptureRecord) {
        return "a record claims " + std::to_string(n) + " bytes";
    }
    std::vector<std::uint8_t> body(n);
    if (!ReadExactly(in, body.data(), n)) {
        return "a record is cut short";
    }
    Reader r(body);
    if (!r.Int(record.timeUs) || !r.Int(record.connection) || !r.Text(record.peer, kMaxText) ||
        !r.Int(record.objectId) || !r.Int(record.methodId) || !r.Int(record.durationUs) ||
        !r.Int(record.outcome) || !r.Blob(record.request, kMaxCaptureRecord) ||
        !r.Blob(record.reply, kMaxCaptureRecord) ||
        // A record of version 1 ends here.
        (!r.AtEnd() && (!r.Text(record.program, kMaxText) || !r.Text(record.client, kMaxText))) ||
        !r.AtEnd()) {
        return "a record is malformed";
    }
    got = true;
    return std::nullopt;
}

}  // namespace specdbi_cli
