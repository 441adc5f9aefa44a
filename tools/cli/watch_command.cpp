// specdbi watch OPERATION ARG... [--every DURATION] [--count N] [--json]
#include <CLI/CLI.hpp>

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
#include "watching.h"

namespace specdbi_cli {

namespace {

// The bounds of --every.
constexpr std::chrono::milliseconds kMinEvery{10};
constexpr std::chrono::milliseconds kMaxEvery{24 * 60 * 60 * 1000};
// The changed fields one answer prints; the others are counted.
constexpr std::size_t kMaxChangesShown = 200;

// What the command line gave. `every` and `count` stay texts until RunWatch checks them, because
// they can be set in two places: by the parser, and by the trailing words after the operation.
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
        // stod reads the longest number at the start and sets `used` to where it stopped: "500ms"
        // gives 500 and 3, which leaves "ms" as the unit. It throws when there is no number or
        // when it is out of range.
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
    // stod also accepts "nan" and "inf". A NaN compares false with both bounds and would pass
    // them, so isfinite is tested first. The bounds apply before rounding: 9.9ms is refused
    // although it would round to 10.
    if (!std::isfinite(ms) || ms < static_cast<double>(kMinEvery.count()) ||
        ms > static_cast<double>(kMaxEvery.count())) {
        return usage();
    }
    // Rounded to whole milliseconds: 10.4ms becomes 10.
    every = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(ms)));
    return std::nullopt;
}

// Wall-clock time, for the times printed with the answers. The pace of the calls is kept with
// Clock instead.
std::int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "2027-01-04T13:04:05.123Z"
std::string TimeJson(std::int64_t us) {
    // The date text has whole seconds, so its "Z" is cut off, the milliseconds are added and the
    // "Z" is put back. 123456 µs into a second gives ".123".
    const std::string date = DateText(us);  // ends in "Z"
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>((us / 1000) % 1000));
    return date.substr(0, date.size() - 1) + millis + "Z";
}

// An indent of -1 keeps the object on one line, which the one-object-a-line output depends on.
// Invalid UTF-8 is replaced, as dump() would otherwise throw on it and end the watch.
std::string OneJsonLine(const sdb::Json& json) {
    return json.dump(-1, ' ', false, sdb::Json::error_handler_t::replace);
}

// Waits until `until`, or a stop is asked; whether it was not.
bool WaitUntil(Clock::time_point until) {
    constexpr std::chrono::milliseconds kStep{50};
    // The stop is tested before the time, so a signal wins even when the next call is already due.
    while (StopOnSignals::Asked() == 0) {
        const auto now = Clock::now();
        if (now >= until) {
            return true;
        }
        // Sleeps in short steps so that a signal is noticed within about 50 ms even with --every
        // 24h. With 120 ms left the steps are 50, 50 and 20.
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
        // An empty argument is shown as "" because it would otherwise vanish from the printed
        // call.
        call += " " + (argument.empty() ? std::string("\"\"") : OneLine(argument));
    }
    out << ClockText(us) << "  " << call << "\n";
    // Without a known result type there is nothing to lay the value out by, so the call's line
    // stands alone.
    if (result != nullptr) {
        for (const std::string& line : PrettyLines(output.json, *result, view)) {
            out << "  " << line << "\n";
        }
    }
}

void PrintChanges(const WatchOptions& options, const Type* result, const sdb::Json& before,
                  const sdb::Json& after, std::int64_t us, std::ostream& out) {
    const JsonChanges changes = CompareJson(before, after, kMaxChangesShown, result);
    // An unchanged answer prints nothing at all, not even its time.
    if (changes.changes.empty()) {
        return;
    }
    if (options.json) {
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
    for (const JsonChange& change : changes.changes) {
        out << ClockText(us) << "  " << ChangeText(change) << "\n";
    }
    if (changes.more > 0) {
        out << ClockText(us) << "  (" << changes.more << " more changed fields)\n";
    }
}

// Checks the operation, its arguments, --every and --count before it opens the session, so a wrong
// command line fails without contacting a server. Then it calls in a loop and compares each answer
// with the one just before it. The first failed call ends the watch with that failure; a signal or
// a reached count ends it with success.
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
        // The whole text must be the number: for "5x" from_chars stops before the "x" and `stop`
        // differs from `end`. The lower bound matters because 0 stands for no limit below.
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

    // SIGINT and SIGTERM end the watch after the call under way.
    const StopOnSignals signals;
    std::optional<sdb::Json> last;
    // When the next call is due. The first call does not wait for it.
    auto next = Clock::now();
    for (int n = 0; count == 0 || n < count; ++n) {
        if (n > 0 && !WaitUntil(next)) {
            break;
        }
        // Counted from the previous due time, not from now, so the time a call takes does not add
        // to the period: with 1s, a call of 300 ms is followed by a wait of 700 ms. After a call
        // of 2.5 s, the calls due at 1 s and 2 s follow at once, and the one due at 3 s waits
        // again.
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
        // Replaced only after the comparison has used the older answer. A field that changes and
        // then changes back is therefore printed twice.
        last = std::move(answer.output.json);
        // A signal that came during the call ends the watch here, with that call's answer already
        // printed.
        if (StopOnSignals::Asked() != 0) {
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
                     "such as 500ms, 1s or 2m")
        ->type_name("DURATION")
        ->capture_default_str();
    watch
        ->add_option("--count", o->count,
                     "Stop after this many calls" + CountBound() + " (without it: when stopped)")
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
        // Handles the options that stand after the operation, which the parser has left alone. The
        // function takes the two options that belong to watch itself and answers false for any
        // other name.
        const TrailingWords words{o->arguments, o->json, help,
                                  [&o](const std::string& name, const std::string& value) {
                                      if (name == "--every") {
                                          o->every = value;
                                      } else if (name == "--count") {
                                          o->count = value;
                                      } else {
                                          return false;
                                      }
                                      return true;
                                  }};
        if (auto failure = TakeTrailingOptions(watch->remaining(), o->session, words, "watch")) {
            return Report(*failure, io.err);
        }
        // Help among the trailing words is seen only now, so it must be answered before RunWatch
        // opens a session.
        if (help) {
            io.out << watch->help();
            return static_cast<int>(kSuccess);
        }
        return Report(RunWatch(*o, io.out), io.err);
    });
}

}  // namespace specdbi_cli
