// What the commands that watch a server share; see watching.h.
#include "watching.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

#include <ipc2/little_endian.h>
#include <specdbi/wire_format.h>

#include "tool.h"

namespace specdbi_cli {

using ipc2::WatchEvent;

namespace {

// Set by the handler, read by the loop of the command under way.
std::atomic<int> stopSignal{0};

extern "C" void AskToStop(int signal) {
    stopSignal.store(signal);
}

}  // namespace

StopOnSignals::StopOnSignals(bool hangUpToo) : installed_(hangUpToo ? 3 : 2) {
    stopSignal.store(0);
    struct sigaction action {};
    action.sa_handler = AskToStop;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < installed_; ++i) {
        ::sigaction(kSignals[i], &action, &before_[i]);
    }
}

StopOnSignals::~StopOnSignals() {
    for (std::size_t i = 0; i < installed_; ++i) {
        ::sigaction(kSignals[i], &before_[i], nullptr);
    }
}

int StopOnSignals::Asked() {
    return stopSignal.load();
}

const char* StopOnSignals::Name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}

std::optional<std::string> ParseCount(const std::string& text, int& count) {
    std::int64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < 1 || value > kMaxCount) {
        return "--count takes a whole number from 1 to " + std::to_string(kMaxCount) + ", not " +
               OneLine(text);
    }
    count = static_cast<int>(value);
    return std::nullopt;
}

std::optional<std::string> ParseSeconds(const std::string& text, double& seconds) {
    double value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value) ||
        !(value > 0) || value > kMaxSeconds) {
        return "--seconds takes a number of seconds above 0 and at most " +
               std::to_string(static_cast<std::int64_t>(kMaxSeconds)) + ", not " + OneLine(text);
    }
    seconds = value;
    return std::nullopt;
}

std::string CountBound() {
    return ", from 1 to " + std::to_string(kMaxCount);
}

std::string SecondsHelp() {
    return "Stop after this many seconds (above 0, at most " +
           std::to_string(static_cast<std::int64_t>(kMaxSeconds)) + ")";
}

CLI::Option* AddCountOption(CLI::App& command, Bounds& bounds, const std::string& help,
                            const std::string& after) {
    return command.add_option("--count", bounds.countText, help + CountBound() + after)
        ->type_name("N");
}

CLI::Option* AddSecondsOption(CLI::App& command, Bounds& bounds) {
    return command.add_option("--seconds", bounds.secondsText, SecondsHelp())->type_name("S");
}

std::optional<Failure> CheckBounds(Bounds& bounds) {
    std::optional<std::string> bad;
    if (bounds.countText) {
        bad = ParseCount(*bounds.countText, bounds.count);
    }
    if (!bad && bounds.secondsText) {
        bad = ParseSeconds(*bounds.secondsText, bounds.seconds);
    }
    if (bad) {
        return Failure{kUsageError, *bad};
    }
    return std::nullopt;
}

std::optional<Clock::time_point> EndAfter(double seconds) {
    if (seconds <= 0) {
        return std::nullopt;
    }
    return Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

std::chrono::milliseconds NextWait(std::optional<Clock::time_point> until) {
    constexpr std::chrono::milliseconds kPeriod{200};
    if (!until) {
        return kPeriod;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
    return std::clamp(left, std::chrono::milliseconds::zero(), kPeriod);
}

bool HasReply(WatchEvent::Outcome outcome, const std::vector<std::uint8_t>& reply) {
    return outcome == WatchEvent::Outcome::kAnswered ||
           (outcome == WatchEvent::Outcome::kConnectionLost && !reply.empty());
}

const char* OutcomeText(WatchEvent::Outcome outcome) {
    switch (outcome) {
        case WatchEvent::Outcome::kAnswered:
            return "answered";
        case WatchEvent::Outcome::kConnectionLost:
            return "connection lost";
        default:
            return "failed on the server";
    }
}

bool IsRelease(std::int32_t methodId, std::size_t requestBytes) {
    return requestBytes == static_cast<std::size_t>(sdb::kReferenceCountMessageSize) &&
           (methodId == sdb::ISpecdbi::kReferenceCountId ||
            methodId == sdb::IServerSession::kReferenceCountId);
}

Decoded DecodeCall(std::int32_t methodId, const std::vector<std::uint8_t>& request,
                   const std::vector<std::uint8_t>& reply, bool answered) {
    Decoded d;
    const Operation* operation = OperationOf(methodId);
    if (!operation && (methodId == 0 || IsRelease(methodId, request.size()))) {
        d.operation = methodId == 0 ? "rootquery" : "release";
        d.summary = answered && !reply.empty() ? std::to_string(reply.size()) + " bytes" : "";
        return d;
    }
    if (!operation) {
        // A newer or hostile client's: shown by its numbers, never decoded.
        d.operation = "method " + std::to_string(methodId);
        d.unknown = true;
        d.summary = answered ? std::to_string(reply.size()) + " bytes" : "no reply";
        return d;
    }
    d.operation = operation->name;
    std::size_t at = static_cast<std::size_t>(sdb::kRequestHeaderSize);
    for (const Parameter& parameter : operation->parameters) {
        const Type* type = FindType(parameter.type);
        std::string text = "?";
        if (type && at <= request.size()) {
            try {
                std::size_t used = 0;
                const Output value = type->decode(
                    Bytes(request.begin() + static_cast<std::ptrdiff_t>(at), request.end()), used);
                at += used;
                // Texts quoted, lists as JSON, the rest in their text form.
                const bool asJson =
                    parameter.type == std::string("string") || value.lines.size() > 1;
                text = asJson ? value.json.dump(-1, ' ', false, sdb::Json::error_handler_t::replace)
                              : (value.lines.empty() ? "" : value.lines.front());
                d.argumentsJson.push_back(value.json);
            } catch (const std::exception&) {
                d.argumentsJson.push_back(nullptr);
                at = request.size() + 1;
            }
        }
        d.arguments.push_back(OneLine(text));
    }
    if (!answered) {
        d.summary = "no reply";
        return d;
    }
    const Type* result = FindType(operation->result);
    if (!result) {  // an interface: the object id of the session handed out
        // Its id first; a reply too short to hold one is none.
        trevik::proglibs::ipc2::wire::Reader in(reply);
        if (!in.Int(d.session)) {
            d.summary = std::to_string(reply.size()) + " bytes that do not decode";
            return d;
        }
        d.handsOutSession = true;
        Output out;
        out.lines.push_back("session " + std::to_string(d.session));
        out.json = d.session;
        d.result = out;
        d.summary = "session " + std::to_string(d.session);
        return d;
    }
    try {
        std::size_t used = 0;
        d.result = result->decode(reply, used);
        d.resultType = result;
    } catch (const std::exception&) {
        d.summary = std::to_string(reply.size()) + " bytes that do not decode";
        return d;
    }
    const std::string kind = result->kind;
    if (d.result->defaultRecord) {
        d.summary = "default record";
    } else if (kind == "list" || kind == "valueset") {
        d.summary = std::to_string(d.result->lines.size()) + " records";
    } else {
        std::string text = d.result->lines.empty() ? "" : OneLine(d.result->lines.front());
        d.summary = text.size() > 60 ? text.substr(0, 57) + "..." : text;
    }
    d.summary += ", " + std::to_string(reply.size()) + " bytes";
    return d;
}

std::string CallText(const Decoded& d, std::int32_t objectId, std::size_t requestBytes) {
    if (d.unknown) {
        return d.operation + " of object " + std::to_string(objectId) + " (" +
               std::to_string(requestBytes) + " bytes)";
    }
    std::string args;
    for (const std::string& a : d.arguments) {
        args += (args.empty() ? "" : ", ") + a;
    }
    return d.operation + "(" + args + ")";
}

}  // namespace specdbi_cli
