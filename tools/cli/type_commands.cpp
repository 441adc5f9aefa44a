// The commands on the interface's description, which need no server: ops,
// types, encode and decode.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "command_docs.h"
#include "commands.h"
#include "render.h"
#include "tool.h"

namespace specdbi_cli {

namespace {

// Standard input beyond this is refused rather than held: one value's wire
// bytes or JSON form is far smaller.
constexpr std::size_t kMaxInputBytes = 64 * 1024 * 1024;

// Reads in blocks until the stream ends. The size is tested after each append, so the text held
// can pass the limit by at most one 65536-byte block before it is refused; exactly kMaxInputBytes
// is still accepted. Empty input leaves an empty text and is no failure here.
std::optional<Failure> ReadAll(std::istream& in, std::string& text) {
    text.clear();
    char buffer[65536];
    // A last, partly filled block makes read() fail, yet gcount() still tells how many bytes came,
    // so the second test keeps them. The read after that gives 0 and ends the loop. Without the
    // second test the tail of the input would be lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxInputBytes) {
            return Failure{kBadInput, "standard input is larger than " +
                                          std::to_string(kMaxInputBytes) + " bytes"};
        }
    }
    return std::nullopt;
}

// Gives 0 to 15, or -1 for any other character, which FromHex turns into its error; 'a' and 'A'
// both give 10.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Two digits a byte, either case; whitespace anywhere is ignored.
std::optional<Failure> FromHex(const std::string& text, Bytes& bytes) {
    bytes.clear();
    // The first digit of a byte that waits for its second, or -1 when none waits. Whitespace
    // leaves it as it is, so "0 9" is the single byte 0x09.
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        const int digit = HexDigit(c);
        // The offset reported counts from the start of the text, whitespace included: in "09 0g"
        // the bad character is at offset 4.
        if (digit < 0) {
            return Failure{kBadInput, "not hexadecimal: the character at offset " +
                                          std::to_string(i) + " is no hex digit"};
        }
        if (high < 0) {
            high = digit;
        } else {
            // The digit that came first is the high half: "af" gives 10 << 4 | 15, which is 0xaf.
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    // A digit still waiting here has no partner. The bytes before it are already in `bytes`, so a
    // caller must not use them after a failure.
    if (high >= 0) {
        return Failure{kBadInput, "not hexadecimal: an odd number of digits"};
    }
    return std::nullopt;
}

std::string ToHex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    // Room for two digits a byte and the closing newline; no bytes at all give just the newline.
    text.reserve(bytes.size() * 2 + 1);
    for (const std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xf];
    }
    return text + "\n";
}
void ListOperations(bool json, std::ostream& out) {
    if (json) {
        sdb::Json operations = sdb::Json::array();
        for (const Operation& operation : Operations()) {
            operations.push_back(OperationJson(operation));
        }
        out << operations.dump(2) << "\n";
        return;
    }
    for (const Operation& operation : Operations()) {
        out << operation.interfaceName << "." << Signature(operation) << "\n";
    }
}

// Gives, for example, "name: optional string". ListTypes both measures and prints fields with this
// text, and its comment column lines up only while the two agree.
std::string FieldText(const Field& field) {
    return std::string(field.name) + ": " + (field.optional ? "optional " : "") + field.type;
}

// One line per type; with a name, that type in the description's own terms.
// With `json`, the same as an array of objects, or one object.
std::optional<Failure> ListTypes(const std::optional<std::string>& name, bool json,
                                 std::ostream& out) {
    // One loop serves both cases: without a name each type is added, with one just the type that
    // matches. An empty array together with a name therefore means that the name is unknown.
    if (json) {
        sdb::Json types = sdb::Json::array();
        for (const Type& type : Types()) {
            if (!name || *name == type.name) {
                types.push_back(TypeJson(type));
            }
        }
        if (name && types.empty()) {
            return UnknownType(*name);
        }
        // With a name the object itself is printed rather than an array of one; the check above is
        // what makes front() valid.
        out << (name ? types.front() : types).dump(2) << "\n";
        return std::nullopt;
    }
    if (!name) {
        for (const Type& type : Types()) {
            const std::string kind = type.kind;
            out << kind << " " << type.name;
            if (kind == "enum") {
                out << " {";
                for (const char* enumerator : type.enumerators) {
                    out << " " << enumerator;
                }
                out << " }";
            } else if (kind == "record") {
                out << " {";
                for (std::size_t i = 0; i < type.fields.size(); ++i) {
                    out << (i == 0 ? " " : ", ") << FieldText(type.fields[i]);
                }
                out << " }";
            } else if (kind == "list" || kind == "valueset") {
                out << " of " << type.element;
            }
            out << "\n";
        }
        return std::nullopt;
    }
    const Type* type = FindType(*name);
    if (type == nullptr) {
        return UnknownType(*name);
    }
    if (*type->comment != '\0') {
        out << "# " << type->comment << "\n";
    }
    const std::string kind = type->kind;
    out << kind << " " << type->name;
    if (kind == "enum") {
        out << " {\n";
        // The value printed is the position in the list, so this holds as long as the enumerators
        // are numbered from 0 in this order without gaps.
        for (std::size_t i = 0; i < type->enumerators.size(); ++i) {
            out << "    " << type->enumerators[i] << " = " << i << "\n";
        }
        out << "}";
    } else if (kind == "record") {
        // Each field's comment beside it, the comments in one column, as
        // the description writes them.
        std::size_t widest = 0;
        // A first pass finds the longest field text. As no field is longer than `widest`, the
        // unsigned subtraction in the second pass cannot wrap around.
        for (const Field& field : type->fields) {
            widest = std::max(widest, FieldText(field).size());
        }
        out << " {\n";
        for (const Field& field : type->fields) {
            const std::string text = FieldText(field);
            out << "    " << text;
            if (*field.comment != '\0') {
                // With a widest text of 20 characters, one of 14 gets 20 - 14 + 2 = 8 blanks and
                // the widest itself gets 2.
                out << std::string(widest - text.size() + 2, ' ') << "# " << field.comment;
            }
            out << "\n";
        }
        out << "}";
    } else if (kind == "list" || kind == "valueset") {
        out << " of " << type->element;
    }
    out << "\n";
    return std::nullopt;
}

// The type is looked up before standard input is read, so a mistyped name fails without waiting
// for input. The value is encoded whole before anything is written, so a failure leaves `out`
// untouched.
std::optional<Failure> Encode(const std::string& typeName, bool hex, std::istream& in,
                              std::ostream& out) {
    const Type* type = FindType(typeName);
    if (type == nullptr) {
        return UnknownType(typeName);
    }
    std::string text;
    if (auto failure = ReadAll(in, text)) {
        return failure;
    }
    Bytes bytes;
    try {
        // Nested too deep or a number too large is no form either.
        bytes = type->encode(sdb::ParseJson(text));
    } catch (const sdb::Json::parse_error& e) {
        // The two failures are told apart for the user: text that is no JSON at all, and JSON that
        // does not fit the type.
        return Failure{kBadInput, "standard input is not JSON: " + OneLine(e.what())};
    } catch (const sdb::JsonError& e) {
        return Failure{kBadInput, "not the JSON form of " + typeName + ": " + OneLine(e.what())};
    }
    if (hex) {
        out << ToHex(bytes);
    } else {
        // The bytes go out without a closing newline, because Decode would count one as a byte
        // that follows the value.
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    return std::nullopt;
}

// The view, the type and the fields the view asks for are checked before standard input is read.
// Then the input is decoded as exactly one value, and printing starts only after that has
// succeeded.
std::optional<Failure> Decode(const std::string& typeName, bool hex, const ViewOptions& options,
                              std::istream& in, std::ostream& out) {
    View view;
    if (auto failure = MakeView(options, out, view)) {
        return failure;
    }
    const Type* type = FindType(typeName);
    if (type == nullptr) {
        return UnknownType(typeName);
    }
    if (auto failure = CheckFields(view, *type)) {
        return failure;
    }
    std::string text;
    if (auto failure = ReadAll(in, text)) {
        return failure;
    }
    // Without --hex the input is taken as it came, a trailing newline included. With it, FromHex
    // clears this copy and fills in the parsed bytes.
    Bytes bytes(text.begin(), text.end());
    if (hex) {
        if (auto failure = FromHex(text, bytes)) {
            return failure;
        }
    }
    std::size_t used = 0;
    Output output;
    try {
        output = type->decode(bytes, used);
    } catch (const ipc2::StreamUnderflow&) {
        return Failure{kBadInput, "the " + std::to_string(bytes.size()) +
                                      " bytes end inside a value of " + typeName};
    }
    // The input must be one value and nothing more. If a type takes 4 bytes and 5 came, `used` is
    // 4 and the message says that 1 bytes follow; ignoring them would hide a wrong TYPE.
    if (used != bytes.size()) {
        return Failure{kBadInput, std::to_string(bytes.size() - used) +
                                      " bytes follow the value of " + typeName + " (it takes " +
                                      std::to_string(used) + ")"};
    }
    PrintValue(output, *type, view, out);
    return std::nullopt;
}
}  // namespace

void AddOpsCommand(CLI::App& app, CommandContext& context) {
    auto* ops = app.add_subcommand(
        "ops", "Every operation of both interfaces with its parameters and result");
    // The parser writes the flag while it reads the command line and the callback reads it later,
    // after this function has returned. The callback's copy of the shared pointer keeps the flag
    // alive until then.
    auto json = std::make_shared<bool>(false);
    ops->add_flag("--json", *json, "Print them as a JSON array");
    Document(*ops,
             {"", {"specdbi ops", "specdbi ops --json"}, {{kSuccess, ""}, {kUsageError, ""}}});
    context.Add(ops, [json](CommandIo& io) {
        ListOperations(*json, io.out);
        return kSuccess;
    });
}

void AddTypesCommand(CLI::App& app, CommandContext& context) {
    auto* types = app.add_subcommand(
        "types", "The enumerations, records, lists and value sets; with NAME, that one in full");
    struct Options {
        std::optional<std::string> name;
        bool json = false;
    };
    auto o = std::make_shared<Options>();
    types->add_option("NAME", o->name, "A type of the interface");
    types->add_flag("--json", o->json,
                    "Print them as a JSON array (with NAME, that type as a JSON object)");
    Document(*types, {"",
                      {"specdbi types EiItem", "specdbi types Scope --json"},
                      {{kSuccess, ""}, {kUsageError, "an unknown type (the nearest are named)"}}});
    context.Add(types,
                [o](CommandIo& io) { return Report(ListTypes(o->name, o->json, io.out), io.err); });
}

void AddEncodeCommand(CLI::App& app, CommandContext& context) {
    auto* encode = app.add_subcommand(
        "encode", "Reads one value's JSON form on standard input and writes its wire bytes");
    struct Options {
        std::string type;
        bool hex = false;
    };
    auto o = std::make_shared<Options>();
    encode->add_option("TYPE", o->type, "The value's type")->required();
    encode->add_flag("--hex", o->hex, "Write two hexadecimal digits a byte instead of bytes");
    Document(*encode, {"",
                       {"echo '{\"technical_mri\":\"10.2.1\",\"service_mri\":\"1.1.1\"}' | specdbi "
                        "encode MriTuple --hex"},
                       {{kSuccess, ""},
                        {kBadInput, "standard input holds no JSON form of the type"},
                        {kUsageError, ""}}});
    context.Add(encode, [o](CommandIo& io) {
        return Report(Encode(o->type, o->hex, io.in, io.out), io.err);
    });
}

void AddDecodeCommand(CLI::App& app, CommandContext& context) {
    auto* decode = app.add_subcommand(
        "decode", "Reads one value's wire bytes on standard input and prints the value");
    struct Options {
        std::string type;
        bool hex = false;
        ViewOptions view;
    };
    auto o = std::make_shared<Options>();
    decode->add_option("TYPE", o->type, "The value's type")->required();
    decode->add_flag("--hex", o->hex,
                     "Read two hexadecimal digits a byte (either case, whitespace ignored)");
    // --json is kept in the same ViewOptions that AddViewOptions fills, so Decode hands both to
    // MakeView together.
    decode->add_flag("--json", o->view.json,
                     "Print the JSON form instead of the text form (as --format json)");
    AddViewOptions(*decode, o->view);
    Document(*decode, {"",
                       {"echo 09000000 | specdbi decode Scope --hex"},
                       {{kSuccess, ""},
                        {kBadInput, "standard input holds no wire form of the type"},
                        {kUsageError, ""}}});
    context.Add(decode, [o](CommandIo& io) {
        return Report(Decode(o->type, o->hex, o->view, io.in, io.out), io.err);
    });
}

}  // namespace specdbi_cli
