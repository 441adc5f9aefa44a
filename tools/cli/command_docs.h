// What the man page says of a command beyond its options: how it is typed
// (its examples) and the exit statuses it ends with. A command gives them
// where it registers itself, so that a new command adds its own and nothing
// elsewhere; the catalogue (--catalogue-json) carries them to the man page,
// whose build fails for a command without them.
#pragma once

#include <string>
#include <vector>

#include "catalogue.h"
#include "cli.h"

namespace CLI {
class App;
}

namespace specdbi_cli {

struct CommandStatus {
    ExitStatus status;
    // What it means for this command; empty: the tool's meaning of the status.
    std::string meaning;
};

struct CommandDocs {
    // What follows "specdbi NAME" in the synopsis, in the man page's source
    // form (`literal`, <placeholder>); empty: made of its options and
    // arguments. Needed where the command line parser does not see every
    // argument (call's ARG...).
    std::string synopsis;
    // Whole command lines as a user types them, "specdbi NAME ...".
    std::vector<std::string> examples;
    // Every status the command may end with, lowest first.
    std::vector<CommandStatus> exitStatuses;
};

// Keeps `docs` for `command` (by its name) until the process ends.
void Document(const CLI::App& command, CommandDocs docs);

// The docs kept for `command`; empty ones for a command without them.
CommandDocs DocsOf(const CLI::App& command);

// The catalogue's entries of a command's docs: "synopsis", "examples" and
// "exit_statuses" ([{"status", "meaning"}]); empty ones for a command
// without them.
void AddDocsJson(const CLI::App& command, sdb::Json& into);

}  // namespace specdbi_cli
