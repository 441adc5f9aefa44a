// Making one call of a session query as `call` does; see calling.h.
#include "calling.h"

#include <algorithm>
#include <charconv>
#include <exception>

namespace specdbi_cli {

namespace {

// Turns the words of a command line into one session query, takes a session and makes the call.
// FindCallable comes first, since PrepareCall invokes the operation's prepare and needs it to be
// set; TakeSession then provides the session that MakeCall runs the prepared call on, and
// NothingMatched judges the answer. Bad arguments travel as ArgumentError with their position
// until PrepareCall turns them into a Failure that names the parameter. The exceptions caught
// around the remote calls become Failures too, so callers test a returned value.
std::vector<std::string> Names(const std::vector<const char*>& names) {
    return {names.begin(), names.end()};
}

// An enumerator of `type` by name or by number; ArgumentError naming the
// nearest enumerators, or the range, when it is neither.
void CheckEnumerator(const Type& type, const std::string& text, std::size_t index) {
    std::int32_t number = 0;
    const std::int64_t count = static_cast<std::int64_t>(type.enumerators.size());
    // A text that is wholly a 32-bit number is judged by range alone: with three enumerators, 2
    // passes and 3 is refused. Anything else, such as "2x" or a number too large for 32 bits, is
    // looked up as a name.
    if (ParseInt32(text, number)) {
        if (number < 0 || number >= count) {
            throw ArgumentError(index, std::to_string(number) + " is outside " + type.name +
                                           " (0 to " + std::to_string(count - 1) + ", " +
                                           type.enumerators.front() + " to " +
                                           type.enumerators.back() + ")");
        }
        return;
    }
    const auto& names = type.enumerators;
    if (std::find_if(names.begin(), names.end(), [&](const char* n) { return text == n; }) ==
        names.end()) {
        throw ArgumentError(index, std::string("unknown ") + type.name + " enumerator \"" +
                                       OneLine(text) + "\"" + Nearest(text, Names(names)));
    }
}

// "e.g. A,B or [\"A\",\"B\"]" for a value set of `element`.
std::string ValueSetExample(const Type* element) {
    std::vector<std::string> names{"1.2.3", "1.2.4"};
    if (element != nullptr && std::string(element->kind) == "enum") {
        names = Names(element->enumerators);
        // Takes the first two enumerators as the example; the minimum keeps resize from adding
        // empty names to an enumeration with only one.
        names.resize(std::min<std::size_t>(names.size(), 2));
    }
    std::string list;
    std::string json;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ",") + name;
        json += (json.empty() ? "\"" : ",\"") + name + "\"";
    }
    return "e.g. " + list + " or [" + json + "]";
}

// A value set as JSON: given so, or as names separated by commas ("" is the
// empty set). Enumerators are checked one by one.
std::string ValueSetArgument(const Type& type, const std::string& text, std::size_t index) {
    const Type* element = FindType(type.element);
    // A set whose element type is not found is treated like a set of texts, so its members are not
    // checked here.
    const bool ofEnum = element != nullptr && std::string(element->kind) == "enum";
    sdb::Json json = sdb::Json::array();
    const auto first = text.find_first_not_of(" \t");
    try {
        // The first character that is not blank decides the form. An empty or blank text matches
        // neither branch and leaves the empty array.
        if (first != std::string::npos && text[first] == '[') {
            json = ParseJsonArgument(text, index);
        } else if (first != std::string::npos) {
            std::size_t start = 0;
            while (true) {
                const std::size_t comma = text.find(',', start);
                // Without a further comma the length runs to the end of the text. Pieces are not
                // trimmed, and a trailing comma yields an empty last piece, which an enumeration
                // refuses as an unknown name.
                std::string piece = text.substr(start, comma - start);
                std::int32_t number = 0;
                // Only a set of enumerators turns digits into numbers: "A,2" becomes ["A",2]
                // there, while a set of texts keeps "2" as a string.
                if (ofEnum && ParseInt32(piece, number)) {
                    json.push_back(number);
                } else {
                    json.push_back(std::move(piece));
                }
                if (comma == std::string::npos) {
                    break;
                }
                start = comma + 1;
            }
        }
        if (ofEnum && json.is_array()) {
            for (const sdb::Json& value : json) {
                // Integers go through text so that names and numbers from either form meet the
                // same check. Elements of other kinds are not judged here.
                if (value.is_number_integer() || value.is_string()) {
                    CheckEnumerator(*element,
                                    value.is_string() ? value.get<std::string>()
                                                      : std::to_string(value.get<long>()),
                                    index);
                }
            }
        }
    } catch (const ArgumentError& e) {
        // Thrown again with the same index and an example of both forms added, so PrepareCall
        // still finds the right parameter.
        throw ArgumentError(index, std::string(e.what()) + " (" + ValueSetExample(element) + ")");
    }
    return json.dump();
}

// An argument as the catalogue's parsers take it: an enumerator checked
// against its enumeration, a value set given as a list of names made JSON.
std::string CheckedArgument(const Parameter& parameter, const std::string& text,
                            std::size_t index) {
    const Type* type = FindType(parameter.type);
    // A type the catalogue does not describe leaves the text as it was given.
    if (type == nullptr) {
        return text;
    }
    const std::string kind = type->kind;
    if (kind == "enum") {
        // Only checks: the text goes on unchanged, be it a name or a number.
        CheckEnumerator(*type, text, index);
    } else if (kind == "valueset") {
        return ValueSetArgument(*type, text, index);
    }
    return text;
}

}  // namespace

std::optional<Failure> ParseDeadline(const std::string& text, std::chrono::milliseconds& deadline) {
    std::int64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // The whole text must be consumed, so "1500" is taken while "1.5" and "100ms" are refused. The
    // caller's deadline is left as it was on failure.
    if (text.empty() || error != std::errc() || stop != end || value <= 0 ||
        value > kMaxDeadlineMs) {
        return Failure{kUsageError, "--deadline takes a number of milliseconds from 1 to " +
                                        std::to_string(kMaxDeadlineMs) + ", not " + OneLine(text)};
    }
    deadline = std::chrono::milliseconds(value);
    return std::nullopt;
}

std::optional<Failure> FindCallable(const std::string& name, const Operation*& operation) {
    operation = FindOperation(name);
    if (operation == nullptr) {
        return UnknownOperation(name);
    }
    // A missing prepare marks an operation that cannot be called as a query. The caller's pointer
    // is set even though a failure is returned.
    if (operation->prepare == nullptr) {
        return Failure{kUsageError, std::string(operation->name) + " hands out a session, which " +
                                        "the tool takes itself (--client NAME, or the server's " +
                                        "default session); call a session query"};
    }
    return std::nullopt;
}

std::optional<Failure> PrepareCall(const Operation& operation,
                                   const std::vector<std::string>& arguments, Call& call) {
    const std::string usage = "; signature: " + Signature(operation);
    const std::size_t wanted = operation.parameters.size();
    // Has to come first: the loop below indexes the arguments by parameter position.
    if (arguments.size() != wanted) {
        return Failure{kUsageError, std::string(operation.name) + " takes " +
                                        std::to_string(wanted) +
                                        (wanted == 1 ? " argument, not " : " arguments, not ") +
                                        std::to_string(arguments.size()) + usage};
    }
    try {
        std::vector<std::string> checked;
        for (std::size_t i = 0; i < wanted; ++i) {
            checked.push_back(CheckedArgument(operation.parameters[i], arguments[i], i));
        }
        // Runs only after every argument has passed its check. It may throw ArgumentError as well,
        // and is therefore inside the same try.
        call = operation.prepare(Arguments(std::move(checked)));
    } catch (const ArgumentError& e) {
        // The index carried by the error counts from 0 and must be a position in the operation's
        // parameters.
        const Parameter& parameter = operation.parameters[e.index()];
        return Failure{kUsageError, std::string("argument ") + parameter.name + " is not a " +
                                        parameter.type + ": " + OneLine(e.what()) + usage};
    }
    return std::nullopt;
}

std::optional<Failure> TakeSession(sdb::ISpecdbi& root, const std::optional<std::string>& client,
                                   std::shared_ptr<sdb::IServerSession>& session) {
    const char* step = client ? "registerClient" : "getServer";
    try {
        session = client ? root.registerClient(*client) : root.getServer();
    } catch (const sdb::RemoteCallError& e) {
        return Failure{kCallFailed, std::string(step) + " failed: " + ReasonText(e.reason())};
    } catch (const std::exception& e) {
        // A reply that does not decode: the server sent something else.
        return Failure{kCallFailed, std::string(step) + " failed: " + OneLine(e.what())};
    }
    // A null session that came without an exception is made a failure too, so a caller that gets
    // no failure may dereference the session.
    if (!session) {
        return Failure{kCallFailed, std::string(step) + " handed out no session"};
    }
    return std::nullopt;
}

std::optional<Failure> MakeCall(const Operation& operation, const Call& call,
                                sdb::IServerSession& session, Answer& answer) {
    try {
        // Only the call itself is timed, not taking the session or parsing the arguments. The
        // steady clock is not moved by changes to the system time, and the duration is set only if
        // the call returns.
        const auto start = std::chrono::steady_clock::now();
        answer.output = call(session);
        answer.duration = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
    } catch (const sdb::RemoteCallError& e) {
        return Failure{kCallFailed,
                       std::string(operation.name) + " failed: " + ReasonText(e.reason())};
    } catch (const std::exception& e) {
        return Failure{kCallFailed, std::string(operation.name) + " failed: " + OneLine(e.what())};
    }
    return std::nullopt;
}

std::optional<Failure> NothingMatched(const Operation& operation, const Output& output) {
    // A query without a match is recognised by the default record in its answer, not by an error
    // from the server.
    if (!output.defaultRecord) {
        return std::nullopt;
    }
    return Failure{kNothingMatched, std::string(operation.name) +
                                        " matched nothing: the server answered the default " +
                                        operation.result};
}

}  // namespace specdbi_cli
