// specdbi watch OPERATION ARG... [--every DURATION] [--count N] [--json]
#include <signal.h>

#include <CLI/CLI.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calling.h"
#include "command_docs.h"
#include "commands.h"
#include "json_changes.h"
#include "render.h"
#include "session_options.h"
#include "tool.h"
#include "transport_settings.h"
#include "watching.h"

namespace specdbi_cli {

namespace {

// The bounds of --every.
constexpr std::chrono::milliseconds kMinEvery{10};
constexpr std::chrono::milliseconds kMaxEvery{24 * 60 * 60 * 1000};
// The changed fields one answer prints; the others are counted.
constexpr std::size_t kMaxChangesShown = 200;

struct WatchOptions {
    SessionOptions session;
    std::string every = "1s";
    std::optional<std::string> count;
    bool json = false;
    std::string operation;
    std::vector<std::string> arguments;
};

// "1s", "500ms", "2m", "0.5s" or a number of seconds.
std::optional<Failure> ParseEvery(const std::string& text, std::chrono::milliseconds& every) {
    const auto usage = [&] {
        return Failure{kUsageError,
                       "--every takes a duration from 10ms to 24h (e.g. 500ms, 1s, "
                       "2m), not " +
                           OneLine(text)};
    };
    std::size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        return usage();
    }
    const std::string unit = text.substr(used);
    double ms = 0;
    if (unit == "ms") {
        ms = value;
    } else if (unit.empty() || unit == "s") {
        ms = value * 1000;
    } else if (unit == "m") {
        ms = value * 60 * 1000;
    } else if (unit == "h") {
        ms = value * 60 * 60 * 1000;
    } else {
        return usage();
    }
    if (!std::isfinite(ms) || ms < static_cast<double>(kMinEvery.count()) ||
        ms > static_cast<double>(kMaxEvery.count())) {
        return usage();
    }
    every = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
    return std::nullopt;
}

// The options given after OPERATION, taken out of its arguments; a `--`
// ends them, so that an argument that starts with -- goes after it.
std::optional<Failure> TakeTrailingOptions(const std::vector<std::string>& rest,
                                           WatchOptions& options, bool& help) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& item = rest[i];
        if (item == "--") {
            options.arguments.insert(options.arguments.end(),
                                     rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest.end());
            break;
        }
        if (item.rfind("--", 0) != 0) {
            options.arguments.push_back(item);
            continue;
        }
        const auto equals = item.find('=');
        const std::string name = item.substr(0, equals);
        if (name == "--json" || name == "--help") {
            if (equals != std::string::npos) {
                return Failure{kUsageError, name + " takes no value"};
            }
            (name == "--json" ? options.json : help) = true;
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = item.substr(equals + 1);
        } else if (i + 1 < rest.size()) {
            value = rest[++i];
        } else {
            return Failure{kUsageError, name + " needs a value"};
        }
        if (name == "--server") {
            options.session.connect.server = value;
        } else if (name == "--client") {
            options.session.client = value;
        } else if (name == "--trust-uid") {
            options.session.connect.trustUids.push_back(value);
        } else if (name == "--deadline") {
            options.session.deadline = value;
        } else if (name == "--every") {
            options.every = value;
        } else if (name == "--count") {
            options.count = value;
        } else if (!TakeTransportOption(name, value, options.session.connect.transport)) {
            return Failure{kUsageError, "unknown option " + OneLine(name) + " of watch"};
        }
    }
    return std::nullopt;
}

// SIGINT and SIGTERM end the watch after the call under way; what they did
// before comes back at the end (the tests run the tool's commands in-process).
std::atomic<bool> stopAsked{false};

extern "C" void AskToStopWatching(int) {
    stopAsked.store(true);
}

class StopOnSignals {
  public:
    StopOnSignals() {
        stopAsked.store(false);
        struct sigaction action {};
        action.sa_handler = AskToStopWatching;
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], &action, &before_[i]);
        }
    }
    ~StopOnSignals() {
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            ::sigaction(kSignals[i], &before_[i], nullptr);
        }
    }
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

  private:
    static constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};
    std::array<struct sigaction, 2> before_{};
};

std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "2027-01-04T13:04:05.123Z"
std::string TimeJson(std::int64_t us) {
    const std::string date = DateText(us);  // ends in "Z"
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>((us / 1000) % 1000));
    return date.substr(0, date.size() - 1) + millis + "Z";
}

std::string OneJsonLine(const sdb::Json& json) {
    return json.dump(-1, ' ', false, sdb::Json::error_handler_t::replace);
}

// Waits until `until`, or a stop is asked; whether it was not.
bool WaitUntil(Clock::time_point until) {
    constexpr std::chrono::milliseconds kStep{50};
    while (!stopAsked.load()) {
        const auto now = Clock::now();
        if (now >= until) {
            return true;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kStep));
    }
    return false;
}

void PrintFirst(const WatchOptions& options, const Operation& operation, const Type* result,
                const Output& output, std::int64_t us, const View& view, std::ostream& out) {
    if (options.json) {
        out << OneJsonLine({{"time", TimeJson(us)}, {"result", output.json}}) << "\n";
        return;
    }
    std::string call = operation.name;
    for (const std::string& argument : options.arguments) {
        call += " " + (argument.empty() ? std::string("\"\"") : OneLine(argument));
    }
    out << ClockText(us) << "  " << call << "\n";
    if (result != nullptr) {
        for (const std::string& line : PrettyLines(output.json, *result, view)) {
            out << "  " << line << "\n";
        }
    }
}

void PrintChanges(const WatchOptions& options, const Type* result, const sdb::Json& before,
                  const sdb::Json& after, std::int64_t us, std::ostream& out) {
    if (options.json) {
        const JsonChanges changes = CompareJson(before, after, kMaxChangesShown);
        if (changes.changes.empty()) {
            return;
        }
        sdb::Json list = sdb::Json::array();
        for (const JsonChange& change : changes.changes) {
            list.push_back({{"path", change.path},
                            {"before", change.before.value_or(nullptr)},
                            {"after", change.after.value_or(nullptr)}});
        }
        sdb::Json line = {{"time", TimeJson(us)}, {"changes", std::move(list)}};
        if (changes.more > 0) {
            line["more"] = changes.more;
        }
        out << OneJsonLine(line) << "\n";
        return;
    }
    if (before == after || result == nullptr) {
        return;
    }
    const std::vector<Change> changes = Changes(before, after, *result);
    for (std::size_t i = 0; i < changes.size() && i < kMaxChangesShown; ++i) {
        out << ClockText(us) << "  " << ChangeText(changes[i]) << "\n";
    }
    if (changes.size() > kMaxChangesShown) {
        out << ClockText(us) << "  (" << changes.size() - kMaxChangesShown
            << " more changed fields)\n";
    }
}

std::optional<Failure> RunWatch(WatchOptions& options, std::ostream& out) {
    const Operation* operation = nullptr;
    if (auto failure = FindCallable(options.operation, operation)) {
        return failure;
    }
    Call call;
    if (auto failure = PrepareCall(*operation, options.arguments, call)) {
        return failure;
    }
    std::chrono::milliseconds every{0};
    if (auto failure = ParseEvery(options.every, every)) {
        return failure;
    }
    long long count = 0;  // 0: until stopped
    if (options.count) {
        const std::string& text = *options.count;
        const char* const end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, count);
        if (text.empty() || error != std::errc() || stop != end || count < 1 || count > kMaxCount) {
            return Failure{kUsageError, "--count takes a number from 1 to " +
                                            std::to_string(kMaxCount) + ", not " + OneLine(text)};
        }
    }
    OpenSession open;
    if (auto failure = Open(options.session, open)) {
        return failure;
    }
    const Type* result = FindType(operation->result);
    View view;
    view.format = Format::kPretty;
    view.width = IsTerminal(out) ? TerminalWidth() : 0;

    StopOnSignals signals;
    std::optional<sdb::Json> last;
    auto next = Clock::now();
    for (int n = 0; count == 0 || n < count; ++n) {
        if (n > 0 && !WaitUntil(next)) {
            break;
        }
        next += every;
        Answer answer;
        if (auto failure = MakeCall(*operation, call, *open.session, answer)) {
            return failure;
        }
        const std::int64_t us = NowUs();
        if (!last) {
            PrintFirst(options, *operation, result, answer.output, us, view, out);
        } else {
            PrintChanges(options, result, *last, answer.output.json, us, out);
        }
        out.flush();
        last = std::move(answer.output.json);
        if (stopAsked.load()) {
            break;
        }
    }
    return std::nullopt;
}

}  // namespace

void AddWatchCommand(CLI::App& app, CommandContext& context) {
    auto* watch = app.add_subcommand(
        "watch",
        "Repeats a session query and prints, with the time, the fields that changed since the "
        "last answer (the first answer whole)");
    auto o = std::make_shared<WatchOptions>();
    AddSessionOptions(*watch, o->session);
    watch
        ->add_option("--every", o->every,
                     "The time from one call's start to the next's: a duration from 10ms to 24h "
                     "(500ms, 1s, 2m)")
        ->type_name("DURATION")
        ->capture_default_str();
    watch
        ->add_option("--count", o->count,
                     "Stop after this many calls (until stopped without it)" + CountBound())
        ->type_name("N");
    watch->add_flag("--json", o->json,
                    "One JSON object a line: {\"time\",\"result\"} for the first answer, then "
                    "{\"time\",\"changes\":[{\"path\",\"before\",\"after\"}]} for each that "
                    "changed");
    watch
        ->add_option("OPERATION", o->operation,
                     "A session query (see specdbi ops), followed by its arguments")
        ->required();
    // What follows the operation is its arguments, as call takes them.
    watch->prefix_command();
    watch->footer(
        "ARG...: the operation's arguments, after OPERATION, as call takes them; options may "
        "follow them, and an argument that starts with -- goes after a -- separator. An "
        "answer that did not change prints nothing. SIGINT or SIGTERM ends it (exit status 0); "
        "a call that fails ends it with call's exit status.\n");
    Document(*watch, {"[<options>] <OPERATION> [<ARG>...] [<options>] [`--` <ARG>...]",
                      {"specdbi watch getEiItemByTechMri 10.2.1 1.1.1",
                       "specdbi watch --every 500ms --count 20 getTests SCOPE_RD",
                       "specdbi watch getFilteredEiItems SCOPE_SERVICE --json"},
                      {{kSuccess, "the count of calls was made, or SIGINT or SIGTERM ended it"},
                       {kUsageError, ""},
                       {kUnreachable, ""},
                       {kCallFailed, "a call failed: the watch ends there"}}});
    context.Add(watch, [o, watch](CommandIo& io) {
        bool help = false;
        if (auto failure = TakeTrailingOptions(watch->remaining(), *o, help)) {
            io.err << "specdbi: " << failure->message
                   << " (specdbi watch --help shows the usage)\n";
            return static_cast<int>(failure->status);
        }
        if (help) {
            io.out << watch->help();
            return static_cast<int>(kSuccess);
        }
        return Report(RunWatch(*o, io.out), io.err);
    });
}

}  // namespace specdbi_cli
