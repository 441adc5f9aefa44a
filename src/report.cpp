// Fatal reports and entry traces through the trace service.

#include "report.h"

#include <vemtrace/vemtrace.h>

#include <cstddef>
#include <string>
#include <vector>

namespace trevik::iface::specdbi::detail {

namespace {

constexpr const char* kComponent = "SPECDBI";
constexpr int kFatalKind = 1;
constexpr int kFatalCode = 11504;
constexpr int kFailureTraceLevel = 1;
constexpr int kEntryTraceLevel = 2;

// The number of %s in `format` when it has no other conversion; -1 otherwise.
int TextConversions(std::string_view format) {
    int count = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            ++i;
        } else if (i + 1 < format.size() && format[i + 1] == 's') {
            ++count;
            ++i;
        } else {
            return -1;
        }
    }
    return count;
}

// The trace service takes its format through a variable here. Every format
// that reaches these calls was checked by ReportFatal to hold exactly one %s
// per argument; none is text from outside.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
std::uint32_t Fatal(const char* format) {
    return vem_sds_fatal(kFatalKind, kFatalCode, format);
}
std::uint32_t Fatal(const char* format, const char* first) {
    return vem_sds_fatal(kFatalKind, kFatalCode, format, first);
}
std::uint32_t Fatal(const char* format, const char* first, const char* second) {
    return vem_sds_fatal(kFatalKind, kFatalCode, format, first, second);
}
std::uint32_t EmptyTrace() {
    static constexpr const char* kEmpty = "";
    return vem_trc_msg(kEmpty);
}
#pragma GCC diagnostic pop

}  // namespace

std::string ReportArgument(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\0') {
            out += "\\x00";
        } else {
            out += c;
        }
    }
    return out;
}

std::string LiteralFormat(std::string_view words) {
    std::string format;
    format.reserve(words.size());
    for (const char c : words) {
        format += c;
        if (c == '%') {
            format += '%';
        }
    }
    return format;
}

void ReportFatal(const char* unit, int line, const char* function, std::string_view format,
                 std::initializer_list<std::string_view> arguments) {
    std::vector<std::string> texts;
    texts.reserve(arguments.size());
    for (const std::string_view argument : arguments) {
        texts.push_back(ReportArgument(argument));
    }
    std::string terminated(format);  // the trace service wants terminated texts
    std::uint32_t handle = 0;
    if (TextConversions(format) != static_cast<int>(texts.size()) || texts.size() > 2) {
        handle = Fatal(LiteralFormat(format).c_str());
    } else if (texts.empty()) {
        handle = Fatal(terminated.c_str());
    } else if (texts.size() == 1) {
        handle = Fatal(terminated.c_str(), texts[0].c_str());
    } else {
        handle = Fatal(terminated.c_str(), texts[0].c_str(), texts[1].c_str());
    }
    vem_sds_log(unit, line, function, kComponent, handle);
}

void TraceFailure(const char* unit, int line, const char* function, const std::string& message) {
    if (trace_enabled(kFailureTraceLevel) != 0) {
        vem_trc_log(unit, line, function, kComponent, vem_trc_msg("%s", message.c_str()));
    }
}

void TraceEntry(const char* unit, int line, const char* function) {
    if (trace_enabled(kEntryTraceLevel) != 0) {
        vem_trc_log(unit, line, function, kComponent, EmptyTrace());
    }
}

}  // namespace trevik::iface::specdbi::detail
