// The tool's command line: the commands in one list, the words that are
// not options of the command chosen caught before the parser sees them, and
// the catalogue the man page and the shell completion are made from. Each
// command reports a failure as one line on standard error and returns its
// exit status; nothing escapes as an exception.
#include "cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <specdbi/json.h>
#include <specdbi/specdbi.h>
#include <vemtrace/vemtrace.h>

#include "calling.h"
#include "catalogue.h"
#include "command_docs.h"
#include "commands.h"
#include "tool.h"
#include "trust.h"

namespace specdbi_cli {

namespace {

// The library reports every failed call to the trace service; the tool says
// it in its own one line instead, unless traces were asked for.
class QuietTraces {
  public:
    // The choice is made once and kept, so the destructor touches the sink just when the
    // constructor did, even if the environment changes in between.
    QuietTraces() : active_(!TracesAsked()) {
        if (active_) {
            vemtrace::SetSink([](const vemtrace::Entry&) {});
        }
    }
    ~QuietTraces() {
        if (active_) {
            vemtrace::SetSink(nullptr);
        }
    }
    // A copy would remove the sink when it is destroyed, while the first object still counts on
    // it.
    QuietTraces(const QuietTraces&) = delete;
    QuietTraces& operator=(const QuietTraces&) = delete;

  private:
    static bool TracesAsked() {
        const char* level = std::getenv("VEMTRACE_LEVEL");
        // A variable that is set but empty counts as not set.
        return level != nullptr && *level != '\0';
    }
    bool active_;
};

struct ExitStatusText {
    int status;
    const char* meaning;
};

const std::vector<ExitStatusText>& ExitStatuses() {
    static const std::vector<ExitStatusText> statuses = {
        {kSuccess, "success"},
        {kBadInput, "the input on standard input is not what was asked for (encode, decode)"},
        {kUsageError,
         "usage error: an unknown command, option, operation or type (the nearest ones are "
         "named), or a bad argument (the signature is shown)"},
        {kUnreachable, "the server cannot be reached, or did not complete its handshake in time"},
        {kCallFailed,
         "the call failed: the connection was lost, the deadline passed, or the server failed "
         "the request"},
        {kNothingMatched,
         "the query matched nothing: the server answered the default record, which is printed "
         "all the same"},
        {kRepliesDiffer,
         "replay: a reply differs from the recorded one (each such call is printed with the "
         "fields that differ)"},
    };
    return statuses;
}

// The tool's help lists every exit status; a command's lists its own, in
// its own words where it has them, after its own footer.
class HelpFormatter : public CLI::Formatter {
  public:
    std::string make_footer(const CLI::App* command) const override {
        const CLI::App* parent = command->get_parent();
        if (parent == nullptr) {
            return CLI::Formatter::make_footer(command);
        }
        std::string footer = command->get_footer();
        if (footer == parent->get_footer()) {
            footer.clear();  // the tool's, which a command inherits
        } else if (!footer.empty() && footer.back() != '\n') {
            footer += "\n";
        }
        const CommandDocs docs = DocsOf(*command);
        if (docs.exitStatuses.empty()) {
            return footer;
        }
        footer += (footer.empty() ? "" : "\n") + std::string("Exit status:");
        for (const CommandStatus& status : docs.exitStatuses) {
            footer += "\n  " + std::to_string(status.status) + "  " +
                      (status.meaning.empty() ? Meaning(status.status) : status.meaning);
        }
        return footer + "\n";
    }

  private:
    static std::string Meaning(ExitStatus status) {
        for (const ExitStatusText& text : ExitStatuses()) {
            if (text.status == status) {
                return text.meaning;
            }
        }
        return "";
    }
};

std::string VersionText() {
    return std::string("specdbi ") + SPECDBI_TOOL_VERSION + " (interface " +
           sdb::kInterfaceVersion + ", protocol checksum " + sdb::kProtocolChecksum + ")";
}

// The long options a command takes ("--hex"), and whether each takes a value.
std::vector<std::pair<std::string, bool>> LongOptions(const CLI::App& command) {
    std::vector<std::pair<std::string, bool>> names;
    // Hidden options are kept in, so that UnknownOption does not refuse them. A flag expects no
    // items and gives false; for true, the scans in UnknownOption and Run step over the item
    // behind the option.
    for (const CLI::Option* option : command.get_options()) {
        for (const std::string& name : option->get_lnames()) {
            names.emplace_back("--" + name, option->get_items_expected_max() > 0);
        }
    }
    return names;
}

// An option of `command` that it does not have, before a `--`: named with
// the nearest ones. Call takes its options after the operation too.
std::optional<Failure> UnknownOption(const CLI::App& command, const std::vector<std::string>& args,
                                     const std::string& where) {
    const auto known = LongOptions(command);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            break;
        }
        if (arg.rfind("--", 0) != 0) {
            continue;
        }
        // Without a '=' find gives npos and substr takes the whole argument, so `--server=X` and
        // `--server X` both give --server.
        const std::string name = arg.substr(0, arg.find('='));
        const auto found = std::find_if(known.begin(), known.end(),
                                        [&](const auto& option) { return option.first == name; });
        if (found == known.end()) {
            // Collected anew instead of taken from `known`, which also has the hidden options:
            // those are accepted but not suggested.
            std::vector<std::string> names;
            for (const CLI::Option* option : command.get_options()) {
                if (option->get_group().empty()) {
                    continue;  // hidden: not offered
                }
                for (const std::string& longName : option->get_lnames()) {
                    names.push_back("--" + longName);
                }
            }
            std::string text = "unknown option " + OneLine(name) + where + Nearest(name, names);
            // The hint is for call, whose arguments are free texts and may well start with dashes.
            // The comparison depends on Run passing " of " and the command's name.
            if (where == " of call") {
                text +=
                    " (an argument that starts with -- goes after a -- separator: specdbi "
                    "call OPERATION -- ARG...)";
            } else {
                text += " (specdbi --help shows the usage)";
            }
            return Failure{kUsageError, text};
        }
        // name equals arg when there is no '=', so the value is the next item and is skipped even
        // if it starts with dashes: in `--client --x` the client is --x. With a '=' the value is
        // already in this item.
        if (found->second && name == arg) {
            ++i;  // its value
        }
    }
    return std::nullopt;
}

sdb::Json CommandJson(const CLI::App& command) {
    sdb::Json options = sdb::Json::array();
    sdb::Json positionals = sdb::Json::array();
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_group().empty()) {
            continue;  // hidden
        }
        if (option->get_positional()) {
            positionals.push_back({{"name", option->get_name()},
                                   {"description", option->get_description()},
                                   {"required", option->get_required()}});
            continue;
        }
        sdb::Json names = sdb::Json::array();
        for (const std::string& name : option->get_snames()) {
            names.push_back("-" + name);
        }
        for (const std::string& name : option->get_lnames()) {
            names.push_back("--" + name);
        }
        options.push_back(
            {{"names", std::move(names)},
             {"value", option->get_items_expected_max() > 0 ? option->get_type_name() : ""},
             {"default", option->get_default_str()},
             {"description", option->get_description()}});
    }
    sdb::Json json = {{"name", command.get_name()},
                      {"description", command.get_description()},
                      {"footer", command.get_footer()},
                      {"options", std::move(options)},
                      {"positionals", std::move(positionals)}};
    // Its examples and exit statuses, for the man page.
    AddDocsJson(command, json);
    return json;
}

}  // namespace

// What the man page and the shell completion are made of: the command line,
// the exit statuses, every operation and type.
void PrintCatalogue(const CLI::App& app, std::ostream& out) {
    sdb::Json commands = sdb::Json::array();
    // With a filter, get_subcommands goes through the subcommands defined; with no argument it
    // would give just those parsed from the command line.
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        commands.push_back(CommandJson(*command));
    }
    sdb::Json statuses = sdb::Json::array();
    for (const ExitStatusText& status : ExitStatuses()) {
        statuses.push_back({{"status", status.status}, {"meaning", status.meaning}});
    }
    sdb::Json operations = sdb::Json::array();
    for (const Operation& operation : Operations()) {
        operations.push_back(OperationJson(operation));
    }
    sdb::Json types = sdb::Json::array();
    for (const Type& type : Types()) {
        types.push_back(TypeJson(type));
    }
    const sdb::Json catalogue = {{"version", SPECDBI_TOOL_VERSION},
                                 {"interface_version", sdb::kInterfaceVersion},
                                 {"protocol_checksum", sdb::kProtocolChecksum},
                                 {"default_deadline_ms", kDefaultDeadlineMs},
                                 {"max_deadline_ms", kMaxDeadlineMs},
                                 {"program", CommandJson(app)},
                                 {"commands", std::move(commands)},
                                 {"exit_statuses", std::move(statuses)},
                                 {"operations", std::move(operations)},
                                 {"types", std::move(types)}};
    out << catalogue.dump(2) << "\n";
}

const CommandRun* CommandContext::Chosen() const {
    for (const Entry& entry : commands_) {
        if (entry.command->parsed()) {
            return &entry.run;
        }
    }
    return nullptr;
}

int Run(int argc, const char* const* argv, std::istream& in, std::ostream& out, std::ostream& err) {
    SetTrustedServerUids({});
    CLI::App app(
        "Looks at the specdbi interface, encodes and decodes its values, and calls and watches "
        "a running spec-database server.",
        "specdbi");
    app.require_subcommand(1);
    app.set_version_flag("--version", VersionText(),
                         "Print the tool's version, the interface version and the protocol "
                         "checksum");
    bool catalogue = false;
    // For the build, which makes the man page and the shell completion of it.
    app.add_flag("--catalogue-json", catalogue)->group("");
    std::string exitText = "Exit status:";
    for (const ExitStatusText& status : ExitStatuses()) {
        exitText += "\n  " + std::to_string(status.status) + "  " + status.meaning;
    }
    app.footer(exitText);
    // Before the commands are added: each takes its parent's.
    app.formatter(std::make_shared<HelpFormatter>());

    // The commands, in the order the help lists them.
    CommandContext context;
    AddOpsCommand(app, context);
    AddTypesCommand(app, context);
    AddEncodeCommand(app, context);
    AddDecodeCommand(app, context);
    AddCallCommand(app, context);
    AddListCommand(app, context);
    AddPingCommand(app, context);
    AddMonitorCommand(app, context);
    AddStatsCommand(app, context);
    AddCaptureCommand(app, context);
    AddReplayCommand(app, context);
    AddInspectCommand(app, context);
    AddTreeCommand(app, context);
    AddShowCommand(app, context);
    AddWatchCommand(app, context);
    AddStatusCommand(app, context);
    AddShellCommand(app, context);
    AddWebCommand(app, context);

    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    // What follows call's operation is its arguments and options, sorted out
    // by the command: arguments may look like options ("-1") or like lists ("[1,2]").
    int parsed = argc;
    if (!args.empty() && args.front() == "call") {
        const auto known = LongOptions(*app.get_subcommand("call"));
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg.rfind("-", 0) == 0 && arg != "-" && arg != "--") {
                const auto found = std::find_if(known.begin(), known.end(),
                                                [&](const auto& o) { return o.first == arg; });
                i += found != known.end() && found->second ? 1 : 0;
                continue;
            }
            const std::size_t operation = arg == "--" ? i + 1 : i;
            if (operation < args.size()) {
                parsed = static_cast<int>(operation) + 2;
                context.trailing.assign(args.begin() + static_cast<std::ptrdiff_t>(operation) + 1,
                                        args.end());
            }
            break;
        }
    }
    if (!args.empty() && args.front().rfind("--", 0) == 0) {
        if (auto failure = UnknownOption(app, {args.front()}, "")) {
            err << "specdbi: " << failure->message << "\n";
            return failure->status;
        }
    } else if (!args.empty() && args.front()[0] != '-') {
        // CLI11 takes an unknown command for a stray argument; say what it is.
        std::vector<std::string> commands;
        for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
            commands.push_back(command->get_name());
        }
        const std::string& command = args.front();
        if (std::find(commands.begin(), commands.end(), command) == commands.end()) {
            err << "specdbi: unknown command " << OneLine(command) << Nearest(command, commands)
                << " (specdbi --help shows the usage)\n";
            return kUsageError;
        }
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        if (auto failure = UnknownOption(*app.get_subcommand(command), rest, " of " + command)) {
            err << "specdbi: " << failure->message << "\n";
            return failure->status;
        }
    }
    try {
        app.parse(parsed, argv);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return kSuccess;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return kSuccess;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return kSuccess;
    } catch (const CLI::ParseError& e) {
        if (catalogue) {
            PrintCatalogue(app, out);
            return kSuccess;
        }
        err << "specdbi: " << OneLine(e.what()) << " (specdbi --help shows the usage)\n";
        return kUsageError;
    }

    const CommandRun* chosen = context.Chosen();
    if (chosen == nullptr) {
        return kUsageError;  // require_subcommand(1) saw to it
    }
    CommandIo io{in, out, err};
    int status = kSuccess;
    try {
        QuietTraces quiet;
        status = (*chosen)(io);
    } catch (const std::exception& e) {
        status = Report(Failure{kCallFailed, OneLine(e.what())}, err);
    }
    out.flush();
    return status;
}

}  // namespace specdbi_cli
