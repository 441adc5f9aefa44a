// The capture file of specdbi capture and replay.
//
//   header   "SPECDBI-CAPTURE\n" (16 bytes), then, least significant byte
//            first: format version (4 bytes, now 1), the protocol checksum and
//            the interface version (each a 4-byte length and its bytes), the
//            start of the capture (8 bytes, microseconds since the epoch)
//   record   its length (4 bytes, the bytes that follow), then: time (8),
//            connection (8), peer (text), object id (4), method id (4),
//            duration in microseconds (4), outcome (1: 0 answered, 1 no
//            reply, 2 connection lost before the reply was written), request
//            bytes and reply bytes (each a 4-byte length and the bytes);
//            from version 2 on, then the peer's program and the client's
//            name (texts, as the server recorded them; either may be empty)
// A file of version 1 is read as well: its records have no program or name.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace specdbi_cli {

inline constexpr std::uint32_t kCaptureVersion = 2;
// A record beyond this is no record of this tool's.
inline constexpr std::uint32_t kMaxCaptureRecord = 64 * 1024 * 1024;

struct CaptureHeader {
    std::uint32_t version = kCaptureVersion;
    std::string checksum;
    std::string interfaceVersion;
    std::int64_t startUs = 0;
};

struct CaptureRecord {
    std::int64_t timeUs = 0;
    std::uint64_t connection = 0;
    std::string peer;
    std::int32_t objectId = 0;
    std::int32_t methodId = 0;
    std::uint32_t durationUs = 0;
    std::uint8_t outcome = 0;
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> reply;
    std::string program;
    std::string client;
};

// The bytes of a header or a record as the file holds them.
std::vector<std::uint8_t> HeaderBytes(const CaptureHeader& header);
std::vector<std::uint8_t> RecordBytes(const CaptureRecord& record);

// Reads a header; the reason when what is there is none of this format.
std::optional<std::string> ReadHeader(std::istream& in, CaptureHeader& header);
// Reads the next record: true with one, false at the end of the file, the
// reason when the file is cut short or malformed.
std::optional<std::string> ReadRecord(std::istream& in, CaptureRecord& record, bool& got);

}  // namespace specdbi_cli
