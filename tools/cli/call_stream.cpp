// The calls a server served, shown one by one; see call_stream.h.
#include "call_stream.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iterator>

namespace specdbi_cli {

namespace {

using ipc2::WatchEvent;

// Turns the events of a watched server into output in JSON, text, table or pretty form. A command
// checks its options with MakeCallView, builds a CallStream and passes it each event in the order
// it happened. Show notes the client's name for the connection, decodes a call, applies the filter
// and then writes in the view's form. The map from connection to client name and the flag for the
// table header are the state kept between events; the name must be noted before the filter is
// applied, because a call may be chosen by a name learned from an earlier one.
constexpr const char* kOutcomes[] = {"answered", "failed", "lost"};

// Any name but the first two becomes kConnectionLost, so the name must have passed CheckCallFilter
// before it gets here.
WatchEvent::Outcome OutcomeNamed(const std::string& name) {
    return name == "answered" ? WatchEvent::Outcome::kAnswered
           : name == "failed" ? WatchEvent::Outcome::kNoReply
                              : WatchEvent::Outcome::kConnectionLost;
}

// Bytes that are not valid UTF-8 are replaced; with the library's default handler dump would throw
// on them and end the stream. The indent of -1 keeps each value on one line.
std::string Dump(const sdb::Json& json) {
    return json.dump(-1, ' ', false, sdb::Json::error_handler_t::replace);
}

// The columns of the table form: time, client, call, result, duration, outcome.
constexpr std::size_t kTimeColumns = 12;
constexpr std::size_t kClientColumns = 10;
constexpr std::size_t kDurationColumns = 9;
constexpr std::size_t kOutcomeColumns = 20;
constexpr std::size_t kGap = 2;

std::string Padded(const std::string& text, std::size_t columns, bool right = false) {
    // Columns of UTF-8 characters, each counted one wide.
    std::size_t count = 0;
    for (const char c : text) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "µs" takes
        // three bytes but two columns.
        count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }
    std::string cut = text;
    if (count > columns) {
        std::size_t at = 0;
        for (std::size_t seen = 0; at < text.size(); ++at) {
            // Stops at the start of the character that would fill the last column, leaving that
            // column for the ellipsis: "abcdef" in 4 columns stops at byte 3 and becomes "abc…".
            // Needs columns to be at least 1.
            if ((static_cast<unsigned char>(text[at]) & 0xc0) != 0x80 && seen++ == columns - 1) {
                break;
            }
        }
        cut = text.substr(0, at) + "…";
        count = columns;
    }
    // The subtraction cannot wrap, since a text that was too long has had its count set to columns
    // above.
    const std::string pad(columns - count, ' ');
    return right ? pad + cut : cut + pad;
}

// What a call answered, as the pretty and table forms sum it up: a record
// by its type, a list by its length, a text quoted ("" when empty), a
// boolean as true or false; then the reply's size.
std::string Summary(const Decoded& d, std::size_t replyBytes) {
    // Without a decoded result and its type there is nothing to format, so the decoder's own
    // summary stands in and no reply size is added.
    if (!d.result || d.resultType == nullptr) {
        return d.summary;
    }
    const std::string kind = d.resultType->kind;
    std::string text = kind == "record" ? std::string(d.resultType->name) +
                                              (d.result->defaultRecord ? " (the default)" : "")
                                        : ValueText(d.result->json, *d.resultType);
    // The limit is in bytes, not characters. The cut starts at byte 57 and moves back to the start
    // of a character so that none is split: if byte 57 is the second byte of a two-byte character,
    // the cut falls at 56. With the three bytes of the ellipsis the text stays within 60, and the
    // size added afterwards is never cut.
    if (text.size() > 60) {
        std::size_t at = 57;
        while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) {
            --at;
        }
        text = text.substr(0, at) + "…";
    }
    return text + ", " + std::to_string(replyBytes) + (replyBytes == 1 ? " byte" : " bytes");
}

}  // namespace

void AddCallFilterOptions(CLI::App& command, CallFilter& filter) {
    command
        .add_option("--operation", filter.operations, "Only calls of this operation (repeatable)")
        ->type_name("OP");
    command
        .add_option("--client", filter.client,
                    "Only calls of sessions that registerClient(NAME) took")
        ->type_name("NAME");
    command
        .add_option("--outcome", filter.outcome,
                    "Only calls that were answered, that the server failed, or whose connection "
                    "was lost before the reply was written")
        ->type_name("answered|failed|lost");
}

std::optional<Failure> CheckCallFilter(const CallFilter& filter) {
    for (const std::string& name : filter.operations) {
        if (FindOperation(name) == nullptr) {
            return UnknownOperation(name);
        }
    }
    // The names accepted here must stay in step with those OutcomeNamed tells apart. An outcome
    // that was not given passes.
    if (filter.outcome && std::find(std::begin(kOutcomes), std::end(kOutcomes), *filter.outcome) ==
                              std::end(kOutcomes)) {
        return Failure{kUsageError,
                       "unknown outcome " + OneLine(*filter.outcome) +
                           Nearest(*filter.outcome, {std::begin(kOutcomes), std::end(kOutcomes)}) +
                           " (--outcome takes answered, failed or lost)"};
    }
    return std::nullopt;
}

std::optional<Failure> MakeCallView(const ViewOptions& options, const CallFilter& filter,
                                    const std::ostream& out, View& view) {
    if (auto failure = MakeView(options, out, view)) {
        return failure;
    }
    if (auto failure = CheckCallFilter(filter)) {
        return failure;
    }
    // A stream mixes operations with different result types, so the fields can only be checked
    // against the records in general; Show checks them again for the type of each call.
    return CheckFieldsOfAnyRecord(view);
}

// Filter and view are copied, but the output stream is held by reference and must outlive this
// object.
CallStream::CallStream(const CallFilter& filter, const View& view, std::ostream& out)
    : filter_(filter), view_(view), out_(out) {}

bool CallStream::Filtering() const {
    return !filter_.operations.empty() || filter_.client || filter_.outcome;
}

// The pretty form's lines of one event: the time and what happened, then
// the details below, indented.
void CallStream::Line(const std::string& time, const std::string& text,
                      const std::string& details) {
    std::vector<std::string> lines;
    AddWrapped(lines, 0, time + "  ", text, view_.width);
    if (!details.empty()) {
        AddWrapped(lines, 2, "", details, view_.width);
    }
    for (const std::string& line : lines) {
        out_ << line << "\n";
    }
}

void CallStream::TableRow(const std::vector<std::string>& cells) {
    // What the fixed columns leave goes to the call and its result.
    const std::size_t fixed =
        kTimeColumns + kClientColumns + kDurationColumns + kOutcomeColumns + 5 * kGap;
    std::size_t call = 40;
    std::size_t result = 30;
    if (view_.width > 0) {
        // At width 120 the rest is 59, of which the call gets 35 and the result 24. Up to width 81
        // the rest is held at 20 (12 and 8), so rows can be wider than a narrow view. Width 0
        // keeps the 40 and 30 set above.
        const std::size_t rest = view_.width > fixed + 20 ? view_.width - fixed : 20;
        call = rest * 3 / 5;
        result = rest - call;
    }
    const std::size_t widths[] = {kTimeColumns, kClientColumns,   call,
                                  result,       kDurationColumns, kOutcomeColumns};
    const auto row = [&](const std::vector<std::string>& values) {
        std::string line;
        // A row may have fewer cells than there are columns, as those for connections and missed
        // calls do. Cell 4, the duration, is aligned to the right.
        for (std::size_t i = 0; i < values.size() && i < std::size(widths); ++i) {
            line += (i == 0 ? "" : std::string(kGap, ' ')) + Padded(values[i], widths[i], i == 4);
        }
        // Drops the padding at the end of the row. For a line of blanks only, npos + 1 is 0 and
        // the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        out_ << line << "\n";
    };
    if (!headed_) {
        headed_ = true;
        row({"time", "client", "call", "result", "µs", "outcome"});
    }
    row(cells);
}

void CallStream::Note(const std::string& event, const std::string& text) {
    if (view_.format == Format::kJson) {
        out_ << sdb::Json{{"event", event}, {"note", text}}.dump() << "\n";
    } else {
        out_ << "… " << text << "\n";
    }
    out_.flush();
}

bool CallStream::Show(const WatchEvent& e) {
    const bool json = view_.format == Format::kJson;
    // Refers to the map's own entry, created empty for a connection not met before, so assigning
    // to client below is what later events of the connection see.
    std::string& client = connections_[e.connection];
    // The server's record of the client's name, whenever its session
    // was taken (an older server's events have none).
    if (!e.client.empty()) {
        client = e.client;
    }
    // Reported whatever the filter says, and without a call being decoded.
    if (e.kind == WatchEvent::Kind::kMissed) {
        if (json) {
            out_ << sdb::Json{{"event", "missed"}, {"calls", e.missed}}.dump() << "\n";
        } else if (view_.format == Format::kTable) {
            TableRow({"", "", "… " + Grouped(e.missed) + " calls not shown"});
        } else {
            out_ << "… " << Grouped(e.missed) << " calls not shown\n";
        }
        out_.flush();
        return false;
    }
    if (e.kind != WatchEvent::Kind::kCall) {
        const bool opened = e.kind == WatchEvent::Kind::kOpened;
        if (!opened) {
            // Ends the life of the entry client refers to; the rest of this branch must read the
            // event's own fields instead.
            connections_.erase(e.connection);
        }
        const std::string what = std::string("connection ") + (opened ? "opened" : "closed");
        // Tested before the filter, so the JSON form reports connections even when only some calls
        // are wanted, while the other forms leave them out then.
        if (json) {
            out_ << Dump(sdb::Json{{"time_ms", e.timeUs / 1000},
                                   {"event", opened ? "opened" : "closed"},
                                   {"connection", e.connection},
                                   {"peer", WithProgram(e.peer, e.program)},
                                   {"program", e.program},
                                   {"client", e.client}})
                 << "\n";
        } else if (Filtering()) {
            // Only the calls asked for.
        } else if (view_.format == Format::kText) {
            out_ << ClockText(e.timeUs) << "  " << WithProgram(e.peer, e.program) << "  " << what
                 << "\n";
        } else if (view_.format == Format::kTable) {
            TableRow({ClockText(e.timeUs), "", what + ": " + WithProgram(e.peer, e.program)});
        } else {
            Line(ClockText(e.timeUs), what, WithProgram(e.peer, e.program));
        }
        out_.flush();
        return false;
    }
    // Decoding has to come before the filter, because the operation's name is known only from the
    // decoded call.
    const Decoded d = DecodeCall(e.methodId, e.request, e.reply, HasReply(e.outcome, e.reply));
    // When the event carries no client name, it is taken from the argument of registerClient. This
    // happens before the filter, so the name is kept even if this call is not shown, and the call
    // itself already counts as that client's.
    if (e.client.empty() && d.operation == "registerClient" && !d.arguments.empty() &&
        d.argumentsJson.size() == 1 && d.argumentsJson[0].is_string()) {
        client = d.argumentsJson[0].get<std::string>();
    }
    // These two are dropped before the filter is consulted, so naming them with --operation does
    // not show them.
    if (d.operation == "release" || d.operation == "rootquery") {
        return false;
    }
    if (!filter_.operations.empty() &&
        std::find(filter_.operations.begin(), filter_.operations.end(), d.operation) ==
            filter_.operations.end()) {
        return false;
    }
    // A connection whose client is not known has an empty name here and so fails a filter for any
    // other name.
    if ((filter_.client && client != *filter_.client) ||
        (filter_.outcome && e.outcome != OutcomeNamed(*filter_.outcome))) {
        return false;
    }
    const char* outcome = OutcomeText(e.outcome);
    const std::string call = CallText(d, e.objectId, e.request.size());
    switch (view_.format) {
        case Format::kJson: {
            // A result that was not decoded is written as null rather than left out, so every call
            // has the same basic keys.
            sdb::Json line = {{"time_ms", e.timeUs / 1000},
                              {"event", "call"},
                              {"connection", e.connection},
                              {"peer", WithProgram(e.peer, e.program)},
                              {"program", e.program},
                              {"client", client},
                              {"operation", d.operation},
                              {"arguments", d.argumentsJson},
                              {"result", d.result ? d.result->json : sdb::Json()},
                              {"summary", d.summary},
                              {"duration_us", e.durationUs},
                              {"outcome", outcome}};
            // An operation that is not known is told apart by its object, and the size of its
            // request is added.
            if (d.unknown) {
                line["operation"] = d.operation + " of object " + std::to_string(e.objectId);
                line["request_bytes"] = e.request.size();
            }
            out_ << Dump(line) << "\n";
            break;
        }
        case Format::kText:
            out_ << ClockText(e.timeUs) << "  " << WithProgram(e.peer, e.program) << "  client \""
                 << OneLine(client) << "\"  " << call << " -> " << d.summary << "  " << e.durationUs
                 << " µs  " << outcome << "\n";
            break;
        case Format::kTable:
            TableRow({ClockText(e.timeUs), OneLine(client), call, Summary(d, e.reply.size()),
                      std::to_string(e.durationUs), outcome});
            break;
        case Format::kPretty: {
            Line(ClockText(e.timeUs), call + " -> " + Summary(d, e.reply.size()),
                 std::string(outcome) + " in " + std::to_string(e.durationUs) + " µs" +
                     (client.empty() ? "" : ", client \"" + OneLine(client) + "\"") + ", " +
                     WithProgram(e.peer, e.program));
            // The chosen fields of the result, below the call.
            if (!view_.fields.empty() && d.result && d.resultType != nullptr &&
                !CheckFields(view_, *d.resultType)) {
                // Reached only if the chosen fields exist in this call's result type; other calls
                // are shown without them. The width shrinks by the four blanks put before each
                // line, so 80 becomes 76, while widths up to 24, 0 included, stay as they are.
                View inner = view_;
                inner.width = view_.width > 24 ? view_.width - 4 : view_.width;
                for (const std::string& line : PrettyLines(d.result->json, *d.resultType, inner)) {
                    out_ << "    " << line << "\n";
                }
            }
            break;
        }
    }
    // Flushed after each call so that a reader at the other end of a pipe sees it at once.
    out_.flush();
    return true;
}

}  // namespace specdbi_cli
