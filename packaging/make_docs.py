"""Writes the man pages and the bash completion of the specdbi programs.

  make_docs.py man --catalogue JSON --source PAGE.in --environment ENV.txt
                   --sources DIR... --out PAGE.gz
  make_docs.py completion --catalogue JSON --out FILE

The catalogue is what `specdbi --catalogue-json` prints: its commands with
their options, its exit statuses, every operation and type. A page's source
text (packaging/man/*.in) holds what only a person can write, with markers
that are replaced from the catalogue:

  # TITLE              a section (.SH)
  @SYNOPSIS@           every command's usage, one line each
  @OPTIONS@            the options of the program itself
  @COMMANDS@           every command with its options, arguments and exit statuses
  @EXIT STATUS@        the exit statuses
  @EXAMPLES@           every command's examples
  @ENVIRONMENT who@    the variables of ENV.txt that `who` reads
  @OPERATIONS@         the session queries with their signatures
  `text`               bold (commands, options, literal text)
  <word>               italic (a placeholder)
  an indented line     kept as it is (an example)

Every IPC2_* and VEMTRACE_* variable named in the C++ sources under the
--sources folders must be in ENV.txt: a new one fails the build until it is
documented. A command without examples or exit statuses is named on
standard error (and fails tests/docs): each command gives them where it
registers itself (tools/cli/command_docs.h).

The completion offers, besides commands, options, operations, types and
enumerators: file names for an argument or option whose value is a FILE (or
PEM file), folders for a DIR, the servers `specdbi list --names` finds for
`--server`, operations for `--operation`, and the fields of the operation's
result for `--fields`. Only the Python standard library is used.
"""

import argparse
import gzip
import json
import os
import re
import sys


def roff_text(text):
    """Plain text for roff: backslashes escaped, " - " as the dash of NAME."""
    return text.replace("\\", "\\e").replace(" - ", " \\- ")


def inline(text):
    """`code` bold, <word> italic, minus signs of options as \\-."""
    text = roff_text(text)
    out = []
    for n, piece in enumerate(re.split(r"`([^`]*)`", text)):
        if n % 2:
            out.append("\\fB" + piece.replace("-", "\\-") + "\\fR")
        else:
            out.append(re.sub(r"<([A-Za-z_.]+)>", r"\\fI\1\\fR", piece))
    line = "".join(out)
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line


def paragraphs(lines, broken=False):
    """Source lines to roff: blank lines part paragraphs, indented lines are
    examples, lines that start with a dot are roff requests; `broken`: each
    line a line of its own (a synopsis)."""
    out, example = [], False
    for line in lines:
        if line.startswith("."):
            out.append(line)
            continue
        if line.startswith("    "):
            if not example:
                out.append(".PP\n.nf\n.RS 4")
                example = True
            out.append(inline(line[4:]))
            continue
        if example:
            out.append(".RE\n.fi")
            example = False
        if not line.strip():
            out.append(".PP")
        else:
            out.append(inline(line.strip()))
            if broken:
                out.append(".br")
    if example:
        out.append(".RE\n.fi")
    return out


def option_head(option):
    names = ", ".join("\\fB" + n.replace("-", "\\-") + "\\fR" for n in option["names"])
    if option["value"]:
        names += " \\fI" + option["value"] + "\\fR"
    return names


def check_commands(catalogue):
    """Why the catalogue's commands cannot be documented whole, one line each."""
    faults = []
    for command in catalogue["commands"]:
        if not command.get("examples"):
            faults.append("the command %s gives no examples" % command["name"])
        if not command.get("exit_statuses"):
            faults.append("the command %s gives no exit statuses" % command["name"])
    return faults


def usage_tail(command):
    """What follows `specdbi NAME` in a synopsis, in the page's source form."""
    if command.get("synopsis"):
        return command["synopsis"]
    tail = []
    options = [o for o in command["options"] if "--help" not in o["names"]]
    if len(options) <= 3:
        # A few are shown themselves, as `specdbi decode` [`--hex`] [`--json`] <TYPE>.
        for option in options:
            name = "`" + option["names"][-1] + "`"
            tail.append("[%s <%s>]" % (name, option["value"]) if option["value"] else
                        "[%s]" % name)
    else:
        tail.append("[<options>]")
    for positional in command["positionals"]:
        name = "<" + positional["name"] + ">"
        tail.append(name if positional["required"] else "[" + name + "]")
    return " ".join(tail)


def synopsis(catalogue):
    out = []
    for command in catalogue["commands"]:
        out.append(inline(("`specdbi %s` %s" % (command["name"], usage_tail(command))).strip()))
        out.append(".br")
    return out


def examples(catalogue):
    out = [".PP\n.nf\n.RS 4"]
    for command in catalogue["commands"]:
        for example in command.get("examples", []):
            out.append(inline(example))
    out.append(".RE\n.fi")
    return out


def command_statuses(catalogue, command):
    """The exit statuses of one command: its own words where it has them."""
    meanings = {s["status"]: s["meaning"] for s in catalogue["exit_statuses"]}
    parts = []
    for status in command.get("exit_statuses", []):
        meaning = status["meaning"] or meanings.get(status["status"], "")
        parts.append("`%d` %s" % (status["status"], meaning))
    return "Exit status: " + "; ".join(parts) + "."


def commands(catalogue):
    out = []
    for command in catalogue["commands"]:
        usage = ["\\fBspecdbi " + command["name"] + "\\fR"]
        for option in command["options"]:
            if "--help" in option["names"]:
                continue
            usage.append("[" + option_head(option) + "]")
        for positional in command["positionals"]:
            name = "\\fI" + positional["name"] + "\\fR"
            usage.append(name if positional["required"] else "[" + name + "]")
        if command.get("synopsis"):
            # Its own words, for arguments the command line parser does not see (call's).
            usage = [inline("`specdbi %s` %s" % (command["name"], command["synopsis"]))]
        out.append(".TP\n" + " ".join(usage))
        out.append(inline(command["description"]) + ".")
        for positional in command["positionals"]:
            out.append(".RS\n.TP\n\\fI" + positional["name"] + "\\fR\n" +
                       inline(positional["description"]) + ".\n.RE")
        for option in command["options"]:
            if "--help" in option["names"]:
                continue
            text = inline(option["description"])
            if option["default"]:
                text += " (default: " + inline(option["default"]) + ")"
            out.append(".RS\n.TP\n" + option_head(option) + "\n" + text + ".\n.RE")
        footer = command["footer"].strip()
        if footer and footer != catalogue["program"]["footer"].strip():
            out.append(".RS\n.PP\n" + inline(footer) + "\n.RE")
        if command.get("exit_statuses"):
            out.append(".RS\n.PP\n" + inline(command_statuses(catalogue, command)) + "\n.RE")
    return out


def program_options(catalogue):
    out = []
    for option in catalogue["program"]["options"]:
        out.append(".TP\n" + option_head(option) + "\n" + inline(option["description"]) + ".")
    return out


def exit_statuses(catalogue):
    out = []
    for status in catalogue["exit_statuses"]:
        out.append(".TP\n.B %d\n%s." % (status["status"], inline(status["meaning"])))
    return out


def operations(catalogue):
    out = []
    for op in catalogue["operations"]:
        if not op["callable"]:
            continue
        params = ", ".join(p["type"] + " " + p["name"] for p in op["parameters"])
        out.append(".TP\n\\fB%s\\fR(%s) \\-> %s" % (op["name"], roff_text(params), op["result"]))
        args = " ".join("<" + p["name"] + ">" for p in op["parameters"])
        out.append(inline("`specdbi call %s` %s" % (op["name"], args)))
    return out


def read_environment(path):
    """[(name, [who...], [lines])] from ENV.txt: a line `NAME who,who`, then its
    indented text."""
    variables = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if not line.startswith(" "):
                name, who = line.split()
                variables.append((name, who.split(","), []))
            else:
                variables[-1][2].append(line.strip())
    return variables


def check_environment(variables, folders):
    """The IPC2_* and VEMTRACE_* names that the sources read and ENV.txt lacks."""
    documented = [name.split("<", 1)[0] for name, _, _ in variables]
    missing = set()
    for folder in folders:
        for root, _, names in os.walk(folder):
            for n in names:
                if not n.endswith((".cpp", ".h")):
                    continue
                with open(os.path.join(root, n), encoding="utf-8") as f:
                    for found in re.findall(r'"((?:IPC2|VEMTRACE)_[A-Z0-9_]*)', f.read()):
                        if found not in documented:
                            missing.add(found)
    return sorted(missing)


def environment(variables, who):
    out = []
    for name, readers, lines in variables:
        if who in readers:
            out.append(".TP\n.B " + roff_text(name).replace("-", "\\-"))
            out.append(inline(" ".join(lines)))
    return out


def man(args):
    with open(args.catalogue, encoding="utf-8") as f:
        catalogue = json.load(f)
    variables = read_environment(args.environment)
    missing = check_environment(variables, args.sources)
    if missing:
        print(f"{args.environment}: not documented: {', '.join(missing)}", file=sys.stderr)
        return 1
    # Said, not failed: tests/docs fails on it, while the page is still made.
    for fault in check_commands(catalogue):
        print(f"{args.catalogue}: {fault} (see tools/cli/command_docs.h)", file=sys.stderr)
    name, section = os.path.basename(args.source)[: -len(".in")].rsplit(".", 1)
    out = ['.\\" Generated by packaging/make_docs.py from %s and the tool\'s catalogue.'
           % os.path.basename(args.source),
           '.TH %s %s "" "specdbi %s" "specdbi"' % (name.upper(), section,
                                                   catalogue["version"])]
    body, section = [], ""
    with open(args.source, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("# "):
                out.extend(paragraphs(body, section == "SYNOPSIS"))
                body, section = [], line[2:].upper()
                out.append(".SH " + section)
                continue
            marker = re.fullmatch(r"@([A-Z ]+?)(?: ([a-z]+))?@", line.strip())
            if marker:
                out.extend(paragraphs(body, section == "SYNOPSIS"))
                body = []
                kind, who = marker.groups()
                out.extend({"COMMANDS": lambda: commands(catalogue),
                            "SYNOPSIS": lambda: synopsis(catalogue),
                            "EXAMPLES": lambda: examples(catalogue),
                            "EXIT STATUS": lambda: exit_statuses(catalogue),
                            "OPTIONS": lambda: program_options(catalogue),
                            "OPERATIONS": lambda: operations(catalogue),
                            "ENVIRONMENT": lambda: environment(variables, who)}[kind]())
                continue
            line = line.replace("@VERSION@", catalogue["version"])
            line = line.replace("@DEFAULT_DEADLINE_MS@", str(catalogue["default_deadline_ms"]))
            body.append(line)
    out.extend(paragraphs(body, section == "SYNOPSIS"))
    text = "\n".join(l for l in out if l) + "\n"
    # No name or time in the gzip header, so the same text gives the same bytes.
    data = gzip.compress(text.encode("utf-8"), compresslevel=9, mtime=0)
    with open(args.out, "wb") as f:
        f.write(data)
    return 0


COMPLETION = """# bash completion for specdbi. Generated by packaging/make_docs.py from the
# tool's catalogue: commands, options, operations, types, enumerators and
# fields; file names, folders and the servers that `specdbi list` finds.

_specdbi_options() {
    case "$1" in
%(options)s
    esac
}

# Options that take a value.
_specdbi_valued() {
    case "$1" in
        %(valued)s) return 0 ;;
    esac
    return 1
}

# What an option's value is, where it can be completed: file, dir, server,
# operation or fields.
_specdbi_kind() {
    case "$1" in
%(kinds)s
    esac
}

# Commands whose arguments are files.
_specdbi_takes_file() {
    case "$1" in
        %(file_commands)s) return 0 ;;
    esac
    return 1
}

# The parameter types of a session query, in order.
_specdbi_parameters() {
    case "$1" in
%(parameters)s
    esac
}

# The fields of a session query's result (of its elements, for a list).
_specdbi_fields() {
    case "$1" in
%(fields)s
    esac
}

# The enumerators an argument of a type may be; a value set's are listed
# after "list:", as it takes several separated by commas.
_specdbi_values() {
    case "$1" in
%(values)s
    esac
}

# The names of the servers that answer, as the tool on the command line
# finds them (in the folder its --runtime-dir names, if it does).
_specdbi_servers() {
    local i folder=()
    for ((i = 2; i < COMP_CWORD; i++)); do
        if [ "${COMP_WORDS[i]}" = --runtime-dir ]; then
            folder=(--runtime-dir "${COMP_WORDS[i + 1]}")
        fi
    done
    command "${COMP_WORDS[0]}" list --names "${folder[@]}" 2>/dev/null
}

# Several values separated by commas: the words completed after the last comma.
_specdbi_list() {
    local head=""
    [[ $cur == *,* ]] && head=${cur%%,*},
    COMPREPLY=($(compgen -P "$head" -W "$1" -- "${cur##*,}"))
}

_specdbi() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local command=${COMP_WORDS[1]:-} i word operation="" arguments=0 separated=0
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "%(commands)s --help --version" -- "$cur"))
        return
    fi
    # The words before this one: the operation, and how many of its arguments.
    for ((i = 2; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [ $separated = 0 ] && [ "$word" = -- ]; then
            separated=1
        elif [ $separated = 0 ] && [[ $word == -* ]]; then
            _specdbi_valued "$word" && i=$((i + 1))
        elif [ -z "$operation" ]; then
            operation=$word
        else
            arguments=$((arguments + 1))
        fi
    done
    if [ "$prev" = --trust-uid ]; then
        COMPREPLY=($(compgen -u -- "$cur"))
        return
    fi
    if _specdbi_valued "$prev" && [ "$COMP_CWORD" -gt 2 ]; then
        case "$(_specdbi_kind "$prev")" in
            file)
                compopt -o filenames 2>/dev/null
                COMPREPLY=($(compgen -f -- "$cur"))
                ;;
            dir)
                compopt -o filenames 2>/dev/null
                COMPREPLY=($(compgen -d -- "$cur"))
                ;;
            server) COMPREPLY=($(compgen -W "$(_specdbi_servers)" -- "$cur")) ;;
            operation) COMPREPLY=($(compgen -W "%(callable)s" -- "$cur")) ;;
            fields) _specdbi_list "$(_specdbi_fields "$operation")" ;;
        esac
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_specdbi_options "$command")" -- "$cur"))
        return
    fi
    case "$command" in
        types | encode | decode)
            COMPREPLY=($(compgen -W "%(types)s" -- "$cur"))
            ;;
        %(operation_commands)s)
            if [ -z "$operation" ]; then
                COMPREPLY=($(compgen -W "%(callable)s" -- "$cur"))
                return
            fi
            local types=($(_specdbi_parameters "$operation"))
            local values=$(_specdbi_values "${types[arguments]:-}")
            if [[ $values == list:* ]]; then
                _specdbi_list "${values#list:}"
            elif [ -n "$values" ]; then
                COMPREPLY=($(compgen -W "$values" -- "$cur"))
            fi
            ;;
        *)
            if _specdbi_takes_file "$command"; then
                compopt -o filenames 2>/dev/null
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            ;;
    esac
}
complete -F _specdbi specdbi
"""

# The value names of options whose values are paths.
FILE_VALUES = ("FILE", "PEM")
DIR_VALUES = ("DIR",)
# Options whose values the catalogue or the tool itself can offer.
NAMED_KINDS = {"--server": "server", "--operation": "operation", "--fields": "fields"}


def option_kind(option):
    """How the value of an option is completed, or None."""
    for name in option["names"]:
        if name in NAMED_KINDS:
            return NAMED_KINDS[name]
    if option["value"] in FILE_VALUES:
        return "file"
    if option["value"] in DIR_VALUES:
        return "dir"
    return None


def completion(args):
    with open(args.catalogue, encoding="utf-8") as f:
        catalogue = json.load(f)
    types = {t["name"]: t for t in catalogue["types"]}

    def enumerators(name):
        t = types.get(name)
        return " ".join(e["name"] for e in t["enumerators"]) if t and t["kind"] == "enum" else ""

    def fields(name):
        t = types.get(name)
        if t and t["kind"] in ("list", "valueset"):
            t = types.get(t["element"])
        return " ".join(f["name"] for f in t["fields"]) if t and t["kind"] == "record" else ""

    options, valued, kinds = [], set(), {}
    file_commands, operation_commands = [], []
    for command in catalogue["commands"] + [catalogue["program"]]:
        names = [n for o in command["options"] for n in o["names"] if n.startswith("--")]
        if command is not catalogue["program"]:
            options.append('        %s) echo "%s" ;;' % (command["name"], " ".join(names)))
            positionals = [p["name"] for p in command["positionals"]]
            if any(p in FILE_VALUES for p in positionals):
                file_commands.append(command["name"])
            if "OPERATION" in positionals:
                operation_commands.append(command["name"])
        for option in command["options"]:
            if not option["value"]:
                continue
            valued.update(option["names"])
            kind = option_kind(option)
            if kind:
                kinds.update((n, kind) for n in option["names"])
    parameters, callable_, results = [], [], []
    for op in catalogue["operations"]:
        if op["callable"]:
            callable_.append(op["name"])
            parameters.append('        %s) echo "%s" ;;' % (
                op["name"], " ".join(p["type"] for p in op["parameters"])))
            if fields(op["result"]):
                results.append('        %s) echo "%s" ;;' % (op["name"], fields(op["result"])))
    values = []
    for t in catalogue["types"]:
        if t["kind"] == "enum":
            values.append('        %s) echo "%s" ;;' % (t["name"], enumerators(t["name"])))
        elif t["kind"] == "valueset" and enumerators(t["element"]):
            values.append('        %s) echo "list:%s" ;;' % (t["name"], enumerators(t["element"])))
    text = COMPLETION % {
        "options": "\n".join(options),
        "valued": " | ".join(sorted(valued)),
        "kinds": "\n".join('        %s) echo %s ;;' % (n, k) for n, k in sorted(kinds.items())),
        "file_commands": " | ".join(file_commands) or "''",
        "parameters": "\n".join(parameters),
        "fields": "\n".join(results),
        "values": "\n".join(values),
        "commands": " ".join(c["name"] for c in catalogue["commands"]),
        "operation_commands": " | ".join(operation_commands) or "call",
        "types": " ".join(t["name"] for t in catalogue["types"]),
        "callable": " ".join(callable_),
    }
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="make_docs.py")
    sub = parser.add_subparsers(dest="what", required=True)
    page = sub.add_parser("man")
    page.add_argument("--catalogue", required=True)
    page.add_argument("--source", required=True)
    page.add_argument("--environment", required=True)
    page.add_argument("--sources", nargs="+", default=[])
    page.add_argument("--out", required=True)
    script = sub.add_parser("completion")
    script.add_argument("--catalogue", required=True)
    script.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    return man(args) if args.what == "man" else completion(args)


if __name__ == "__main__":
    sys.exit(main())
