/*
 * Turns the shell's input lines into requests or words, and builds the JSON lines that answer
 * them. A line is first read with a size limit, then goes either through the JSON parser or
 * through the word splitter; both return a variant whose plain string alternative is the reason
 * for refusing the line. Answers are built as JSON objects and turned into text in a single step
 * at the end. The functions share no state, so each can be called alone.
 */
#include "shell_protocol.h"

#include <limits>

#include "cli.h"

namespace specdbi_cli {

namespace {

using trevik::iface::specdbi::Json;

// The exit statuses by what they mean, for a program that reads the answer.
const char* ReasonOf(int status) {
    switch (status) {
        case kBadInput:
            return "bad input";
        case kUsageError:
            return "usage error";
        case kUnreachable:
            return "unreachable";
        case kCallFailed:
            return "call failed";
        case kNothingMatched:
            return "nothing matched";
        default:
            return "failed";
    }
}

std::string Kind(const Json& value) {
    return value.type_name();
}

}  // namespace

// Reads byte by byte from the stream's buffer and keeps at most `max` bytes. With a max of 4,
// "abcd" is a line while "abcde" is read to its newline and reported as too long, with `line` left
// empty. A carriage return counts towards the limit, although it is removed at the end.
LineRead ReadBoundedLine(std::istream& in, std::string& line, std::size_t max) {
    line.clear();
    std::streambuf* buffer = in.rdbuf();
    bool tooLong = false;
    bool any = false;
    while (true) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            // Reading from the buffer directly does not touch the stream's state, so the end is
            // recorded by hand.
            in.setstate(std::ios::eofbit);
            // Tells the true end from a last line without a newline: nothing read at all is kEnd,
            // whereas a lone newline is an empty line.
            if (!any) {
                return LineRead::kEnd;
            }
            break;
        }
        any = true;
        if (c == '\n') {
            break;
        }
        if (line.size() < max) {
            line.push_back(static_cast<char>(c));
        } else {
            // Reading goes on without storing, so that the next call starts at the next line and
            // not in the middle of this one.
            tooLong = true;
        }
    }
    if (tooLong) {
        line.clear();
        return LineRead::kTooLong;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return LineRead::kLine;
}

std::variant<ShellRequest, std::string> ParseShellRequest(const std::string& line) {
    Json json;
    try {
        json = trevik::iface::specdbi::ParseJson(line);
    } catch (const std::exception& e) {
        std::string why = e.what();
        // The parser's message may quote pieces of the input; control characters, line breaks
        // among them, become blanks.
        for (char& c : why) {
            if (static_cast<unsigned char>(c) < 0x20) {
                c = ' ';
            }
        }
        return "the line is not JSON: " + why;
    }
    if (!json.is_object()) {
        return "a request is a JSON object, not " + Kind(json) +
               " (e.g. {\"op\":\"getTests\",\"args\":[\"SCOPE_RD\"]})";
    }
    ShellRequest request;
    if (const auto id = json.find("id"); id != json.end()) {
        request.id = *id;
    }
    // Refuses unknown members instead of ignoring them, so that a misspelt "arg" does not turn
    // into a call without arguments.
    for (const auto& [key, value] : json.items()) {
        if (key != "op" && key != "args" && key != "session" && key != "id") {
            return "a request has no member " + Json(key.substr(0, 64)).dump(-1, ' ', true) +
                   " (it takes op, args, session and id)";
        }
    }
    const auto op = json.find("op");
    if (op == json.end() || !op->is_string()) {
        return "a request names its operation as a text in \"op\"";
    }
    request.op = op->get<std::string>();
    if (const auto args = json.find("args"); args != json.end()) {
        if (!args->is_array()) {
            return "\"args\" is an array, not " + Kind(*args);
        }
        for (const Json& arg : *args) {
            if (arg.is_string()) {
                request.args.push_back(arg.get<std::string>());
            } else if (arg.is_null()) {
                return "an argument is null; give each as a text, number, boolean, array or "
                       "object";
            } else {
                // Other values are passed on as their JSON text: 5 becomes "5" and [1,2] becomes
                // "[1,2]".
                request.args.push_back(arg.dump());
            }
        }
    }
    if (const auto session = json.find("session"); session != json.end()) {
        if (!session->is_number_integer()) {
            return "\"session\" is the number registerClient answered, not " + Kind(*session);
        }
        // The parser keeps non-negative numbers as unsigned, and one above the signed maximum
        // would turn negative in the conversion: 18446744073709551615 would become -1. It is held
        // at the maximum instead.
        request.session =
            session->is_number_unsigned() &&
                    session->get<std::uint64_t>() >
                        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                ? std::numeric_limits<std::int64_t>::max()
                : session->get<std::int64_t>();
    }
    return request;
}

// Quoted and bare pieces that touch form one word: a'b c'"d" gives the single word ab cd.
std::variant<std::vector<std::string>, std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (inWord) {
                words.push_back(std::move(word));
                word.clear();
                inWord = false;
            }
            continue;
        }
        // Set before the quotes are looked at, so that '' yields an empty word and not none.
        inWord = true;
        if (c == '\'') {
            const auto end = line.find('\'', i + 1);
            if (end == std::string::npos) {
                return std::string("a ' is not closed");
            }
            word += line.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                // Before other characters the backslash stays in the word, so "a\n" in double
                // quotes keeps both the backslash and the n.
                if (line[j] == '\\' && j + 1 < line.size() &&
                    (line[j + 1] == '"' || line[j + 1] == '\\')) {
                    ++j;
                }
                word += line[j];
            }
            if (j >= line.size()) {
                return std::string("a \" is not closed");
            }
            // Leaves i on the closing quote; the loop's increment steps past it.
            i = j;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
        } else {
            word += c;
        }
    }
    if (inWord) {
        words.push_back(std::move(word));
    }
    return words;
}

Json ShellAnswer(const Json& id, Json result) {
    Json answer = Json::object();
    // An "id" given as null is therefore treated like a missing one.
    if (!id.is_null()) {
        answer["id"] = id;
    }
    answer["ok"] = true;
    answer["result"] = std::move(result);
    return answer;
}

Json ShellError(const Json& id, int status, const std::string& message,
                std::optional<Json> result) {
    Json answer = Json::object();
    if (!id.is_null()) {
        answer["id"] = id;
    }
    answer["ok"] = false;
    answer["status"] = status;
    answer["reason"] = ReasonOf(status);
    answer["error"] = message;
    if (result) {
        answer["result"] = std::move(*result);
    }
    return answer;
}

std::string AnswerLine(const Json& answer) {
    // The indent of -1 puts no line breaks between members, and those inside texts are escaped, so
    // one answer is one line. With the default handler a text that is not UTF-8 would throw here.
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace specdbi_cli
