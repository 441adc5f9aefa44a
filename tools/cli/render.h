// How the tool prints a value of the interface: its text form (exact, for
// scripts: what a pipe gets by default), its pretty form (one field a line,
// nested records indented, list elements numbered: what a terminal gets by
// default), its JSON form, or a table (a list of records as aligned
// columns). The pretty and table forms are made from the catalogue's fields
// and types, so a field added to the interface shows without a change here.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "catalogue.h"
#include "tool.h"

namespace CLI {
class App;
}

namespace specdbi_cli {

enum class Format { kText, kPretty, kJson, kTable };

// How one command prints what it prints.
struct View {
    Format format = Format::kText;
    // The fields of a record (of each element of a list of records) to show,
    // in this order; empty: every field.
    std::vector<std::string> fields;
    // The terminal's columns, which the pretty and table forms keep within;
    // 0 for no bound (not a terminal).
    std::size_t width = 0;
};

// --format and --fields as given, and the command's own --json flag (an
// alias of --format json).
struct ViewOptions {
    std::optional<std::string> format;
    std::optional<std::string> fields;
    bool json = false;
};

// Adds --format FORMAT and --fields A,B,... to `command`.
void AddViewOptions(CLI::App& command, ViewOptions& options);

// Whether `out` is the process's standard output and that is a terminal.
bool IsTerminal(const std::ostream& out);
// The terminal's columns (TIOCGWINSZ, else $COLUMNS, else 80).
std::size_t TerminalWidth();

// The view the options ask for: without a format, pretty on a terminal and
// text otherwise. A usage error for an unknown format (the nearest named) or
// --json with another format.
std::optional<Failure> MakeView(const ViewOptions& options, const std::ostream& out, View& view);

// A usage error when a chosen field is no field of the record `type` (or of
// a list's element record), naming the nearest.
std::optional<Failure> CheckFields(const View& view, const Type& type);
// The same against every record of the catalogue, for a command whose values
// are of many types (monitor, replay, inspect).
std::optional<Failure> CheckFieldsOfAnyRecord(const View& view);

// Prints a value of `type` (its text and JSON forms in `output`) as the
// view asks; each line ends with a newline.
void PrintValue(const Output& output, const Type& type, const View& view, std::ostream& out);

// The pretty form of a JSON value of `type`, a line each, without newlines;
// the view's fields and width apply.
std::vector<std::string> PrettyLines(const sdb::Json& value, const Type& type, const View& view);

// `head` and `text` on one line, or on several that keep within `width` (0:
// no bound): the text goes on under itself, broken at a space where one is
// near.
void AddWrapped(std::vector<std::string>& lines, std::size_t indent, const std::string& head,
                const std::string& text, std::size_t width);

// One value as the pretty form shows it on one line: a text quoted ("" when
// empty), true or false, an enumerator's name, a record as "{…}", a list as
// "(3 records)".
std::string ValueText(const sdb::Json& value, const Type& type);

}  // namespace specdbi_cli
