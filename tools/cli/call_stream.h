// The calls a server served, shown one by one as monitor shows them as they
// come, and inspect from a capture file: the filter (--operation, --client,
// --outcome) and each call in the view's form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <ipc2/watch.h>

#include "render.h"
#include "tool.h"
#include "watching.h"

namespace CLI {
class App;
}

namespace specdbi_cli {

// Which calls to show.
struct CallFilter {
    std::vector<std::string> operations;  // any when empty
    std::optional<std::string> client;    // the name registerClient took
    std::optional<std::string> outcome;   // "answered", "failed" or "lost"
};

// Adds --operation OP (repeatable), --client NAME and --outcome to `command`.
void AddCallFilterOptions(CLI::App& command, CallFilter& filter);

// A usage error for an operation or an outcome that is none, naming the nearest.
std::optional<Failure> CheckCallFilter(const CallFilter& filter);

// The view a command that shows calls one by one asks for (MakeView), after
// its filter and its --fields (against every record) are checked.
std::optional<Failure> MakeCallView(const ViewOptions& options, const CallFilter& filter,
                                    const std::ostream& out, View& view);

class CallStream {
  public:
    // `view` as MakeView made it; its fields, checked against every record,
    // show those of each call's result below it (pretty form).
    CallStream(const CallFilter& filter, const View& view, std::ostream& out);

    // Shows the event if the filter wants it (a call, a connection opened or
    // closed, calls the server could not tell of); true for a call shown.
    bool Show(const ipc2::WatchEvent& event);

    // The server was started again: its connections are others.
    void Restarted() { connections_.clear(); }

    // A line of the stream's own about the server (`event` names it in the
    // JSON form: "waiting", "attached"), flushed at once.
    void Note(const std::string& event, const std::string& text);

  private:
    bool Filtering() const;
    void Line(const std::string& time, const std::string& text, const std::string& details);
    void TableRow(const std::vector<std::string>& cells);

    CallFilter filter_;
    View view_;
    std::ostream& out_;
    bool headed_ = false;  // the table's header is out
    // The client name each connection's session took.
    std::map<std::uint64_t, std::string> connections_;
};

}  // namespace specdbi_cli
