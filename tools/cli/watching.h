// What the commands that watch a server share (monitor, capture, replay,
// and watch for its loop): a recorded call decoded in the terms of the
// catalogue, the bounds of their --count and --seconds, the signals that end
// their loops, and the exit statuses of a watcher.
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ipc2/watch.h>

#include "catalogue.h"
#include "command_docs.h"
#include "tool.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace specdbi_cli {

using Clock = std::chrono::steady_clock;

// The bounds of --seconds (a day, as call's --deadline) and of --count.
inline constexpr double kMaxSeconds = 24 * 60 * 60;
inline constexpr std::int64_t kMaxCount = 1000000000;

// A whole number from 1 to kMaxCount; the reason when the text is not one.
std::optional<std::string> ParseCount(const std::string& text, int& count);
// A number of seconds above 0 and at most kMaxSeconds (fractions too); the
// reason when the text is not one. Not a number and infinities are refused.
std::optional<std::string> ParseSeconds(const std::string& text, double& seconds);
// ", from 1 to 1000000000" and "Stop after this many seconds (...)": their help.
std::string CountBound();
std::string SecondsHelp();

// --count and --seconds as given, and their values once checked (0: not given).
struct Bounds {
    std::optional<std::string> countText;
    std::optional<std::string> secondsText;
    int count = 0;
    double seconds = 0;
};

// Adds --count N to `command` with `help`, the bound and `after` (what
// it is without it); the option.
CLI::Option* AddCountOption(CLI::App& command, Bounds& bounds, const std::string& help,
                            const std::string& after = "");
// Adds --seconds S; the option.
CLI::Option* AddSecondsOption(CLI::App& command, Bounds& bounds);

// Checks what was given; a usage error for either out of its bounds.
std::optional<Failure> CheckBounds(Bounds& bounds);

// When --seconds ends, from now; none without it.
std::optional<Clock::time_point> EndAfter(double seconds);

// What a watching loop asks the server to wait for events: the tool's
// period, or what is left until `until`.
std::chrono::milliseconds NextWait(std::optional<Clock::time_point> until);

// The exit statuses of a command that attaches as a watcher, in the man
// page's words.
inline const CommandStatus kNotWatched{kUnreachable, "the server cannot be watched"};
inline const CommandStatus kWatchedServerGone{kCallFailed,
                                              "the server went away or did not answer in time"};

// While it lives, SIGINT and SIGTERM (and SIGHUP where asked) ask a
// command's loop to stop between one step and the next, so that a step
// under way (a record written, a call answered) ends whole; what the
// signals did before comes back at the end (the tests run the tool's
// commands in-process).
class StopOnSignals {
  public:
    explicit StopOnSignals(bool hangUpToo = false);
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

    // The signal that asked to stop, or 0.
    static int Asked();
    // "SIGINT", "SIGTERM" or "SIGHUP".
    static const char* Name(int signal);

  private:
    static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
    std::size_t installed_;
    std::array<struct sigaction, 3> before_{};
};

// A call's request and reply in the terms of the catalogue.
struct Decoded {
    std::string operation;  // "method N" for one the catalogue does not name
    bool unknown = false;   // a method id that is neither the catalogue's nor a release
    std::vector<std::string> arguments;
    sdb::Json argumentsJson = sdb::Json::array();
    std::optional<Output> result;      // none without a reply, or when it does not decode
    const Type* resultType = nullptr;  // the result's type when `result` is one of the catalogue's
    std::string summary;
    bool handsOutSession = false;
    std::int32_t session = 0;  // the object id a session-handing call answered
};

// Whether an event holds a reply: one answered, or one made and never
// written as its connection was lost.
bool HasReply(ipc2::WatchEvent::Outcome outcome, const std::vector<std::uint8_t>& reply);

// "answered", "connection lost", "failed on the server"
const char* OutcomeText(ipc2::WatchEvent::Outcome outcome);

// Whether a request is a reference-count message: the header with an
// interface's reference-count id (one numbering over all interfaces) and the
// count. Which interface an object id stands for the request does not say.
bool IsRelease(std::int32_t methodId, std::size_t requestBytes);

Decoded DecodeCall(std::int32_t methodId, const std::vector<std::uint8_t>& request,
                   const std::vector<std::uint8_t>& reply, bool answered);

// "getTests(SCOPE_RD)", or "method 99 of object 0 (13 bytes)" for a method
// the catalogue does not know.
std::string CallText(const Decoded& d, std::int32_t objectId, std::size_t requestBytes);

}  // namespace specdbi_cli
