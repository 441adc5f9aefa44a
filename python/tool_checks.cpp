// What the module asks of the tool: its verdict on an argument that the
// module's own type checks let through, in its own words.
#include <string>
#include <vector>

#include "calling.h"
#include "specdbi_python.h"
#include "tool.h"

namespace specdbi_python {

std::string ToolRefusal(const Operation& operation, std::size_t index, const std::string& text) {
    const specdbi_cli::Operation* entry = specdbi_cli::FindOperation(operation.name);
    if (entry == nullptr) {
        return "";
    }
    // Every other argument at a value the tool takes: the first enumerator,
    // the empty text or value set.
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < entry->parameters.size(); ++i) {
        const specdbi_cli::Type* type = specdbi_cli::FindType(entry->parameters[i].type);
        const bool enumeration = type != nullptr && std::string(type->kind) == "enum";
        arguments.push_back(i == index ? text : enumeration ? "0" : "");
    }
    specdbi_cli::Call call;
    const auto failure = specdbi_cli::PrepareCall(*entry, arguments, call);
    return failure ? failure->message : "";
}

}  // namespace specdbi_python
