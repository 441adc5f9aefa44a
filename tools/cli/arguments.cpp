// The arguments of `call` as values, and the signatures that a usage error shows.
#include <charconv>
#include <cstdint>
#include <string>

#include "catalogue.h"

namespace specdbi_cli {

// from_chars takes no leading space or plus sign and reports overflow through error, so "+5",
// "3000000000" and "12x", which stops at the x, all give false.
bool ParseInt32(const std::string& text, std::int32_t& value) {
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && stop == end;
}

sdb::Json ParseJsonArgument(const std::string& text, std::size_t index) {
    try {
        return sdb::ParseJson(text);
    } catch (const sdb::Json::parse_error&) {
        throw ArgumentError(index, "not JSON");
    } catch (const sdb::JsonError& e) {
        // Nested too deep or a number too large: named with its place.
        throw ArgumentError(index, e.what());
    }
}

std::string Signature(const Operation& operation) {
    std::string text = std::string(operation.name) + "(";
    for (std::size_t i = 0; i < operation.parameters.size(); ++i) {
        text += i == 0 ? "" : ", ";
        text += std::string(operation.parameters[i].type) + " " + operation.parameters[i].name;
    }
    return text + ") -> " + operation.result;
}

}  // namespace specdbi_cli
