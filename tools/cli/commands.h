// The tool's commands. Each Add...Command function adds its command, with
// its options, to the tool's command line and tells the context what to run
// when the command is chosen; Run (cli.cpp) calls them in one list. A new
// command is a file with its function, a declaration here and a line there.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace specdbi_cli {

// Where a command reads and writes.
struct CommandIo {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// A command's work once its command line is parsed: its exit status, each
// failure told as one line on io.err (tool.h's Report).
using CommandRun = std::function<int(CommandIo& io)>;

class CommandContext {
  public:
    // `run` runs when `command` is the one chosen.
    void Add(CLI::App* command, CommandRun run) { commands_.push_back({command, std::move(run)}); }

    // The run of the command that was chosen, or null.
    const CommandRun* Chosen() const;

    // The words after call's OPERATION (its arguments, and options given
    // after them), which are not for the command-line parser.
    std::vector<std::string> trailing;

  private:
    struct Entry {
        CLI::App* command;
        CommandRun run;
    };
    std::vector<Entry> commands_;
};

// The interface's description (type_commands.cpp).
void AddOpsCommand(CLI::App& app, CommandContext& context);
void AddTypesCommand(CLI::App& app, CommandContext& context);
void AddEncodeCommand(CLI::App& app, CommandContext& context);
void AddDecodeCommand(CLI::App& app, CommandContext& context);
// A call of a session query.
void AddCallCommand(CLI::App& app, CommandContext& context);
// Finding and watching running servers.
void AddListCommand(CLI::App& app, CommandContext& context);
void AddPingCommand(CLI::App& app, CommandContext& context);
void AddMonitorCommand(CLI::App& app, CommandContext& context);
void AddStatsCommand(CLI::App& app, CommandContext& context);
void AddCaptureCommand(CLI::App& app, CommandContext& context);
void AddReplayCommand(CLI::App& app, CommandContext& context);
void AddInspectCommand(CLI::App& app, CommandContext& context);
// Reading a server at a glance, and one connection for many calls.
void AddTreeCommand(CLI::App& app, CommandContext& context);
void AddShowCommand(CLI::App& app, CommandContext& context);
void AddWatchCommand(CLI::App& app, CommandContext& context);
void AddStatusCommand(CLI::App& app, CommandContext& context);
void AddShellCommand(CLI::App& app, CommandContext& context);
// What the man page, the shell completion and the web console's forms are
// made of: the command line of `app`, the exit statuses, every operation and
// type, as JSON (cli.cpp).
void PrintCatalogue(const CLI::App& app, std::ostream& out);

// The service console in a browser (web/web_command.cpp).
void AddWebCommand(CLI::App& app, CommandContext& context);

}  // namespace specdbi_cli
