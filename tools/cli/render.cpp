// How the tool prints a value of the interface; see render.h.
#include "render.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>

namespace specdbi_cli {

namespace {

// In the order of Format's enumerators: MakeView casts an index in this array to a Format, so a
// new form must go to the same place in both.
constexpr const char* kFormats[] = {"text", "pretty", "json", "table"};

std::string Dump(const sdb::Json& value) {
    // Texts are bytes; one that is not UTF-8 is shown with replacement
    // characters rather than refused.
    return value.dump(-1, ' ', false, sdb::Json::error_handler_t::replace);
}

// Columns a text takes: its UTF-8 characters, each counted one wide.
std::size_t Columns(const std::string& text) {
    // A byte of the form 10xxxxxx continues a character and is not counted. "µs" is three bytes
    // but two columns.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

// The bytes of the first `columns` characters of `text`.
std::size_t BytesOfColumns(const std::string& text, std::size_t columns) {
    // Stops at the first byte of the character after the last one wanted, so a cut never splits a
    // character. For "µs" and 1 it passes both bytes of "µ" and returns 2. A shorter text gives
    // its whole size.
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xc0) != 0x80 && seen++ == columns) {
            break;
        }
    }
    return at;
}

// `text` cut to `columns`, an ellipsis marking the cut.
std::string Cut(const std::string& text, std::size_t columns) {
    if (Columns(text) <= columns) {
        return text;
    }
    if (columns == 0) {
        return "";
    }
    // One column is kept for the ellipsis: "abcdef" cut to 4 becomes "abc…", which is again 4
    // columns.
    return text.substr(0, BytesOfColumns(text, columns - 1)) + "…";
}

std::string Plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string CountText(std::size_t n) {
    return "(" + Plural(n, "record", "records") + ")";
}

// The record whose fields --fields names: the type, or a list's element.
const Type* RecordOf(const Type& type) {
    // The result may point at the argument itself, so `type` must outlive it. Null means there are
    // no fields to pick: a plain value, a list of plain values or of lists, or an element type the
    // catalogue does not find.
    if (IsRecord(type)) {
        return &type;
    }
    if (IsList(type)) {
        const Type* element = FindType(type.element);
        return element != nullptr && IsRecord(*element) ? element : nullptr;
    }
    return nullptr;
}

// The fields of `record` to show: the view's, or all.
std::vector<const Field*> Shown(const Type& record, const std::vector<std::string>& chosen) {
    std::vector<const Field*> fields;
    if (chosen.empty()) {
        for (const Field& field : record.fields) {
            fields.push_back(&field);
        }
        return fields;
    }
    // The outer loop goes over the chosen names, so the order is the user's and a name given twice
    // shows twice. A name the record lacks adds nothing here; CheckFields is what reports it.
    for (const std::string& name : chosen) {
        for (const Field& field : record.fields) {
            if (name == field.name) {
                fields.push_back(&field);
            }
        }
    }
    return fields;
}

// Declared ahead because AddLabelled and AddLines call each other to go down into nested values.
void AddLines(std::vector<std::string>& lines, const sdb::Json& value, const Type* type,
              std::size_t indent, const std::vector<std::string>& chosen, std::size_t width);

// The lines of one element or field: `label` and its value beside it, or
// below it, indented, for a record or a list.
void AddLabelled(std::vector<std::string>& lines, const std::string& label, const sdb::Json& value,
                 const Type* type, std::size_t indent, std::size_t width) {
    if (type != nullptr && IsRecord(*type) && value.is_object()) {
        lines.push_back(std::string(indent, ' ') + label);
        // No chosen fields are passed on: --fields picks from the outer record only, and a record
        // nested in it shows whole.
        AddLines(lines, value, type, indent + 2, {}, width);
        return;
    }
    // An empty list is left to the last case, where ValueText puts "(0 records)" beside the label.
    // A value whose JSON does not match its type goes there too.
    if (type != nullptr && IsList(*type) && value.is_array() && !value.empty()) {
        lines.push_back(std::string(indent, ' ') + label + " " + CountText(value.size()));
        AddLines(lines, value, type, indent + 2, {}, width);
        return;
    }
    AddWrapped(lines, indent, label + " ", type != nullptr ? ValueText(value, *type) : Dump(value),
               width);
}

void AddLines(std::vector<std::string>& lines, const sdb::Json& value, const Type* type,
              std::size_t indent, const std::vector<std::string>& chosen, std::size_t width) {
    // The JSON is checked as well as the type, so a value of another shape falls through to the
    // one-line form at the end and is not searched for fields.
    if (type != nullptr && IsRecord(*type) && value.is_object()) {
        for (const Field* field : Shown(*type, chosen)) {
            const auto found = value.find(field->name);
            const std::string label = std::string(field->name) + ":";
            // A field absent from the JSON still gets its line, with the same "(none)" that
            // ValueText gives a null.
            if (found == value.end()) {
                AddWrapped(lines, indent, label + " ", "(none)", width);
            } else {
                AddLabelled(lines, label, *found, FindType(field->type), indent, width);
            }
        }
        return;
    }
    if (type != nullptr && IsList(*type) && value.is_array()) {
        if (value.empty()) {
            lines.push_back(std::string(indent, ' ') + CountText(0));
            return;
        }
        const Type* element = FindType(type->element);
        for (std::size_t i = 0; i < value.size(); ++i) {
            const std::string label = "[" + std::to_string(i) + "]";
            // Records in the list are handled here and not by AddLabelled, which would drop
            // `chosen`: this is how --fields reaches each element of a list.
            if (element != nullptr && IsRecord(*element) && value[i].is_object()) {
                lines.push_back(std::string(indent, ' ') + label);
                AddLines(lines, value[i], element, indent + 2, chosen, width);
            } else {
                AddLabelled(lines, label, value[i], element, indent, width);
            }
        }
        return;
    }
    AddWrapped(lines, indent, "", type != nullptr ? ValueText(value, *type) : Dump(value), width);
}

// A value in a column of `table` or of --fields' text form: a text as it is
// ("" when empty), the rest as the pretty form's one line.
std::string CellText(const sdb::Json& value, const Type* type) {
    // Texts go unquoted here, unlike in ValueText. An empty one is written as two quotes, so that
    // it can be told from the "(none)" of an absent field.
    if (value.is_string() && type != nullptr && std::string(type->name) == "string") {
        const std::string text = OneLine(value.get<std::string>());
        return text.empty() ? "\"\"" : text;
    }
    return type != nullptr ? ValueText(value, *type) : Dump(value);
}

// The records a table or --fields' text form shows: the value itself, or
// each element of a list.
std::vector<const sdb::Json*> Rows(const sdb::Json& value) {
    // The pointers lead into `value`, which must outlive them. An empty list gives no rows, while
    // a value that is no list is one row.
    std::vector<const sdb::Json*> rows;
    if (value.is_array()) {
        for (const sdb::Json& element : value) {
            rows.push_back(&element);
        }
    } else {
        rows.push_back(&value);
    }
    return rows;
}

std::vector<std::vector<std::string>> Cells(const sdb::Json& value,
                                            const std::vector<const Field*>& fields) {
    std::vector<std::vector<std::string>> cells;
    for (const sdb::Json* row : Rows(value)) {
        std::vector<std::string> line;
        for (const Field* field : fields) {
            // Both iterators come from the same row, since the JSON library refuses to compare
            // iterators of different values. Every line gets one cell a field, and PrintTable
            // counts on that when it indexes its widths.
            const auto found = row->is_object() ? row->find(field->name) : row->end();
            line.push_back(row->is_object() && found != row->end()
                               ? CellText(*found, FindType(field->type))
                               : "(none)");
        }
        cells.push_back(std::move(line));
    }
    return cells;
}

// Measures every cell before printing any, as the columns can be aligned only once the widest cell
// of each is known.
void PrintTable(const sdb::Json& value, const Type& record, const View& view, std::ostream& out) {
    std::vector<const Field*> fields = Shown(record, view.fields);
    auto cells = Cells(value, fields);
    std::vector<std::size_t> widths;
    for (const Field* field : fields) {
        widths.push_back(Columns(field->name));
    }
    for (const auto& row : cells) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], Columns(row[i]));
        }
    }
    // Within the terminal: the widest column gives way first, down to a few
    // characters each; the columns that still do not fit are left out, and
    // a last line says how many.
    constexpr std::size_t kNarrowest = 10;
    constexpr std::size_t kGap = 2;
    // The gap stands between columns, not after the last: widths 5 and 3 take 5 + 2 + 3 = 10.
    const auto total = [&](const std::vector<std::size_t>& w) {
        std::size_t sum = 0;
        for (const std::size_t one : w) {
            sum += one + kGap;
        }
        return sum > kGap ? sum - kGap : sum;
    };
    std::size_t left = 0;
    if (view.width > 0) {
        // The least each column can shrink to: 10, or its own width when that is less. Widths 40,
        // 12, 6 and 20 give 10, 10, 6 and 10.
        std::vector<std::size_t> narrowest;
        for (const std::size_t w : widths) {
            narrowest.push_back(std::min(w, kNarrowest));
        }
        // Columns go from the right until the least widths fit, and the first always stays. With
        // the widths above and a terminal of 30, 36 + 6 = 42 is too wide; without the last column
        // it is 26 + 4 = 30, so one field is left out.
        while (narrowest.size() > 1 && total(narrowest) > view.width) {
            narrowest.pop_back();
            ++left;
        }
        // Widths, fields and every row are shortened together, because the printing below uses one
        // index for all of them.
        widths.resize(narrowest.size());
        fields.resize(narrowest.size());
        for (auto& row : cells) {
            row.resize(narrowest.size());
        }
        // Takes one column at a time from the widest. Widths 40, 12 and 6 in a terminal of 40 end
        // as 18, 12 and 6: only the long one is cut, and 36 + 4 fits.
        while (total(widths) > view.width) {
            auto widest = std::max_element(widths.begin(), widths.end());
            // Ends the loop when nothing may shrink further, as with a single column in a terminal
            // narrower than that column's least width.
            if (*widest <= kNarrowest) {
                break;
            }
            --*widest;
        }
    }
    const auto print = [&](const std::vector<std::string>& row) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Cut comes before the padding, so the cell is at most widths[i] wide and the unsigned
            // subtraction below cannot wrap round. The last column gets no padding, hence no
            // trailing spaces.
            const std::string cell = Cut(row[i], widths[i]);
            line += cell;
            if (i + 1 < row.size()) {
                line += std::string(widths[i] - Columns(cell) + kGap, ' ');
            }
        }
        out << line << "\n";
    };
    std::vector<std::string> header;
    for (const Field* field : fields) {
        header.emplace_back(field->name);
    }
    print(header);
    for (const auto& row : cells) {
        print(row);
    }
    if (cells.empty()) {
        out << CountText(0) << "\n";
    }
    if (left > 0) {
        out << "(" << Plural(left, "more field", "more fields")
            << " not shown: --fields picks the ones to show)\n";
    }
}

// The JSON form with only the chosen fields of each record.
sdb::Json Picked(const sdb::Json& value, const std::vector<std::string>& chosen) {
    // A field the record lacks is left out of the result, where the text forms print "(none)". An
    // element that is no object passes unchanged.
    const auto pick = [&](const sdb::Json& record) {
        if (!record.is_object()) {
            return record;
        }
        sdb::Json picked = sdb::Json::object();
        for (const std::string& name : chosen) {
            if (const auto found = record.find(name); found != record.end()) {
                picked[name] = *found;
            }
        }
        return picked;
    };
    if (!value.is_array()) {
        return pick(value);
    }
    sdb::Json list = sdb::Json::array();
    for (const sdb::Json& element : value) {
        list.push_back(pick(element));
    }
    return list;
}

// Called once the name is known to be missing; it gathers the record's names so that Nearest can
// suggest one.
std::optional<Failure> UnknownField(const std::string& name, const Type& record) {
    std::vector<std::string> names;
    for (const Field& field : record.fields) {
        names.emplace_back(field.name);
    }
    return Failure{kUsageError, "--fields: " + std::string(record.name) + " has no field " +
                                    OneLine(name) + Nearest(name, names) + " (specdbi types " +
                                    record.name + " lists them)"};
}

}  // namespace

// Lengths are counted in columns but cuts are made in bytes, with BytesOfColumns going from one to
// the other.
void AddWrapped(std::vector<std::string>& lines, std::size_t indent, const std::string& label,
                const std::string& text, std::size_t width) {
    const std::string head = std::string(indent, ' ') + label;
    if (width == 0 || Columns(head) + Columns(text) <= width) {
        lines.push_back(head + text);
        return;
    }
    // Later lines start under the text. When that would leave them fewer than 20 columns, they
    // start 4 past the indent, or further left if need be. With width 40, indent 2 and a 30-column
    // head, the hang is 6 and later lines have room for 34.
    std::size_t hang = Columns(head);
    if (hang + 20 > width) {
        hang = std::min(indent + 4, width > 20 ? width - 20 : 0);
    }
    // Never under 20, so in a very narrow terminal lines run over the edge rather than shrink to
    // slivers. The inner min keeps the unsigned subtraction from wrapping round.
    const std::size_t room = std::max<std::size_t>(width - std::min(hang, width), 20);
    std::string rest = text;
    std::string prefix = head;
    std::size_t first = width > Columns(head) ? width - Columns(head) : 0;
    if (first < 10) {
        // Too little room beside the label: the text starts below it.
        lines.push_back(head);
        prefix = std::string(hang, ' ');
        first = room;
    }
    std::size_t fits = first;
    while (!rest.empty()) {
        if (Columns(rest) <= fits) {
            lines.push_back(prefix + rest);
            break;
        }
        // At least one byte is taken, so the loop always moves on and `cut - 1` is valid.
        std::size_t cut = std::max<std::size_t>(BytesOfColumns(rest, fits), 1);
        // The space a line breaks at ends it, unseen.
        const std::size_t space = rest.rfind(' ', cut - 1);
        std::size_t keep = cut;
        // A space in the first half is ignored, as breaking there would waste most of the line;
        // the word is split instead. "alpha beta gamma" with 12 columns has its space at 10, past
        // 6: "alpha beta" is kept, the space dropped, and "gamma" goes on the next line.
        if (space != std::string::npos && space > cut / 2) {
            keep = space;
            cut = space + 1;
        }
        lines.push_back(prefix + rest.substr(0, keep));
        rest.erase(0, cut);
        prefix = std::string(hang, ' ');
        fits = room;
    }
}

// Only stores the words given. MakeView checks them, so its messages can name the nearest format.
void AddViewOptions(CLI::App& command, ViewOptions& options) {
    command
        .add_option("--format", options.format,
                    "Print the text form (the default when standard output is no terminal), "
                    "the pretty form (one field a line: the default on a terminal), JSON, or a "
                    "table of a list of records")
        ->type_name("text|pretty|json|table");
    command
        .add_option("--fields", options.fields,
                    "Show only these fields of each record, in this order (names separated by "
                    "commas)")
        ->type_name("A,B,...");
}

bool IsTerminal(const std::ostream& out) {
    // The stream's address is compared first, so output collected in another stream counts as no
    // terminal even when the process runs in one.
    return &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
}

std::size_t TerminalWidth() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    // Used only when the terminal does not tell its size. The whole text must be a number from 20
    // to 10000; "80x" or "5" is passed over for the 80 below.
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
        std::size_t value = 0;
        const char* const end = columns + std::char_traits<char>::length(columns);
        const auto [stop, error] = std::from_chars(columns, end, value);
        if (error == std::errc() && stop == end && value >= 20 && value <= 10000) {
            return value;
        }
    }
    return 80;
}

std::optional<Failure> MakeView(const ViewOptions& options, const std::ostream& out, View& view) {
    const bool terminal = IsTerminal(out);
    view = View{};
    // The default, which --format may replace below.
    view.format = options.json ? Format::kJson : terminal ? Format::kPretty : Format::kText;
    if (options.format) {
        const std::string& name = *options.format;
        const auto found = std::find(std::begin(kFormats), std::end(kFormats), name);
        if (found == std::end(kFormats)) {
            return Failure{kUsageError,
                           "unknown format " + OneLine(name) +
                               Nearest(name, {std::begin(kFormats), std::end(kFormats)}) +
                               " (--format takes text, pretty, json or table)"};
        }
        const auto format = static_cast<Format>(found - std::begin(kFormats));
        // --json together with --format json is accepted, as both ask for the same form.
        if (options.json && format != Format::kJson) {
            return Failure{kUsageError, "--json and --format " + name + " ask for two forms"};
        }
        view.format = format;
    }
    if (options.fields) {
        const std::string& text = *options.fields;
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = text.find(',', start);
            // After the last comma `comma` is npos, and the huge count then means the rest of the
            // text. Spaces around a name are dropped, so "a, b" gives "a" and "b".
            std::string name = text.substr(start, comma - start);
            name.erase(0, name.find_first_not_of(' '));
            name.erase(name.find_last_not_of(' ') + 1);
            // Catches an empty --fields, a doubled comma and a comma at the end.
            if (name.empty()) {
                return Failure{kUsageError,
                               "--fields takes field names separated by commas, not \"" +
                                   OneLine(text) + "\""};
            }
            view.fields.push_back(std::move(name));
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    }
    // The width follows the stream and not the format: a table sent to a pipe is never narrowed.
    view.width = terminal ? TerminalWidth() : 0;
    return std::nullopt;
}

std::optional<Failure> CheckFields(const View& view, const Type& type) {
    if (view.fields.empty()) {
        return std::nullopt;
    }
    // The fields may be those of the list's element; a type with neither is refused, since the
    // choice would have no effect.
    const Type* record = RecordOf(type);
    if (record == nullptr) {
        return Failure{kUsageError, std::string("--fields picks fields of records; ") + type.name +
                                        " is no record nor a list of them"};
    }
    for (const std::string& name : view.fields) {
        if (std::none_of(record->fields.begin(), record->fields.end(),
                         [&](const Field& field) { return name == field.name; })) {
            return UnknownField(name, *record);
        }
    }
    return std::nullopt;
}

std::optional<Failure> CheckFieldsOfAnyRecord(const View& view) {
    std::vector<std::string> names;
    for (const Type& type : Types()) {
        for (const Field& field : type.fields) {
            names.emplace_back(field.name);
        }
    }
    // Many records share a name ("name", "id"): each is offered once.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : view.fields) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            return Failure{kUsageError, "--fields: no record has a field " + OneLine(name) +
                                            Nearest(name, names) +
                                            " (specdbi types lists the records)"};
        }
    }
    return std::nullopt;
}

void PrintValue(const Output& output, const Type& type, const View& view, std::ostream& out) {
    const Type* record = RecordOf(type);
    // Fields chosen for a type that has no record are ignored here rather than refused;
    // CheckFields does the refusing.
    const bool picking = !view.fields.empty() && record != nullptr;
    switch (view.format) {
        case Format::kJson:
            out << (picking ? Picked(output.json, view.fields) : output.json)
                       .dump(2, ' ', false, sdb::Json::error_handler_t::replace)
                << "\n";
            return;
        case Format::kText:
            // Chosen fields are taken from the JSON, since output.lines holds the text form
            // already made up and cannot be split into fields.
            if (picking) {
                // One line a record, the fields apart by tabs: for cut and awk.
                for (const auto& row : Cells(output.json, Shown(*record, view.fields))) {
                    std::string line;
                    for (const std::string& cell : row) {
                        line += (line.empty() ? "" : "\t") + cell;
                    }
                    out << line << "\n";
                }
                return;
            }
            for (const std::string& line : output.lines) {
                out << line << "\n";
            }
            return;
        case Format::kTable:
            // A table needs a record for its columns; any other type leaves the switch and prints
            // in the pretty form.
            if (record != nullptr) {
                PrintTable(output.json, *record, view, out);
                return;
            }
            break;
        case Format::kPretty:
            break;
    }
    for (const std::string& line : PrettyLines(output.json, type, view)) {
        out << line << "\n";
    }
}

std::vector<std::string> PrettyLines(const sdb::Json& value, const Type& type, const View& view) {
    std::vector<std::string> lines;
    AddLines(lines, value, &type, 0,
             RecordOf(type) != nullptr ? view.fields : std::vector<std::string>{}, view.width);
    return lines;
}

std::string ValueText(const sdb::Json& value, const Type& type) {
    if (value.is_null()) {
        return "(none)";
    }
    if (IsRecord(type)) {
        // A record is not opened on one line: the braces only tell an empty one from one with
        // content.
        return value.is_object() && value.empty() ? "{}" : "{…}";
    }
    if (IsList(type) && value.is_array()) {
        const Type* element = FindType(type.element);
        // Lists of plain values are written out, as in "[1, 2]", and nested lists by recursion.
        // Records, and elements of a type not found, are only counted.
        if (value.empty() || element == nullptr || IsRecord(*element)) {
            return CountText(value.size());
        }
        std::string text;
        for (const sdb::Json& item : value) {
            text += (text.empty() ? "" : ", ") + ValueText(item, *element);
        }
        return "[" + text + "]";
    }
    if (value.is_string()) {
        // An enumerator by its name; a text quoted, its control bytes escaped.
        return std::string(type.kind) == "enum" ? OneLine(value.get<std::string>()) : Dump(value);
    }
    return Dump(value);
}

}  // namespace specdbi_cli
