#include "command_docs.h"

#include <CLI/CLI.hpp>
#include <map>
#include <mutex>
#include <utility>

namespace specdbi_cli {

namespace {

// Commands register anew for every command line the process runs (the
// tests run many); the name keeps one entry each.
struct Registry {
    std::mutex mutex;
    std::map<std::string, CommandDocs> docs;
};

Registry& Docs() {
    static Registry registry;
    return registry;
}

}  // namespace

void Document(const CLI::App& command, CommandDocs docs) {
    Registry& registry = Docs();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    registry.docs[command.get_name()] = std::move(docs);
}

CommandDocs DocsOf(const CLI::App& command) {
    Registry& registry = Docs();
    const std::lock_guard<std::mutex> lock(registry.mutex);
    const auto it = registry.docs.find(command.get_name());
    return it != registry.docs.end() ? it->second : CommandDocs{};
}

void AddDocsJson(const CLI::App& command, sdb::Json& into) {
    const CommandDocs docs = DocsOf(command);
    sdb::Json statuses = sdb::Json::array();
    for (const CommandStatus& status : docs.exitStatuses) {
        statuses.push_back(
            {{"status", static_cast<int>(status.status)}, {"meaning", status.meaning}});
    }
    into["synopsis"] = docs.synopsis;
    into["examples"] = docs.examples;
    into["exit_statuses"] = std::move(statuses);
}

}  // namespace specdbi_cli
