// What `specdbi shell` reads and writes: one request a line, as JSON for
// programs or as call's words for people, and one JSON answer a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <specdbi/json.h>

namespace specdbi_cli {

// The longest request line the shell reads; a longer one is answered with an
// error and skipped to its end, so that no line makes it hold more.
inline constexpr std::size_t kMaxShellLine = 1024 * 1024;

// One request: {"op":"getTests","args":["SCOPE_RD"]}, optionally with
// "session" (an id registerClient answered; the default session without it)
// and "id" (any JSON value, given back in the answer).
struct ShellRequest {
    trevik::iface::specdbi::Json id;  // null when not given
    std::string op;
    // As call takes them: texts as they are, numbers and booleans in their
    // JSON form, records and lists as JSON.
    std::vector<std::string> args;
    std::optional<std::int64_t> session;
};

enum class LineRead { kLine, kTooLong, kEnd };

// The next line without its newline (a last line without one counts); one
// longer than `max` is read to its end and dropped (kTooLong).
LineRead ReadBoundedLine(std::istream& in, std::string& line, std::size_t max = kMaxShellLine);

// The request of one JSON line, or why it holds none.
std::variant<ShellRequest, std::string> ParseShellRequest(const std::string& line);

// The words of an interactive line, as a POSIX shell splits them: blanks
// between words, '...' literal, "..." with \" and \\, a backslash outside
// quotes taking the next character. Why not, for an unclosed quote.
std::variant<std::vector<std::string>, std::string> SplitWords(const std::string& line);

// {"id":ID,"ok":true,"result":RESULT}; the id only when the request gave one.
trevik::iface::specdbi::Json ShellAnswer(const trevik::iface::specdbi::Json& id,
                                         trevik::iface::specdbi::Json result);
// {"id":ID,"ok":false,"status":N,"reason":"call failed","error":MESSAGE}, with
// the result too where call prints one and fails (a default record).
trevik::iface::specdbi::Json ShellError(
    const trevik::iface::specdbi::Json& id, int status, const std::string& message,
    std::optional<trevik::iface::specdbi::Json> result = std::nullopt);

// The answer as one line (texts that are not UTF-8 with replacement characters).
std::string AnswerLine(const trevik::iface::specdbi::Json& answer);

}  // namespace specdbi_cli
