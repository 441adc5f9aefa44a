/*
 * Expands printf-style arguments into finished text and hands it to vemtrace as a fatal report, a
 * warning or a trace line, under one unit and component name. The variadic functions share Format
 * for this. FailRegistration goes through ReportRuntime and then throws, so control does not
 * return to its caller.
 */
#include "report.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include <vemtrace/vemtrace.h>

#include "ipc2/errors.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

constexpr const char* kUnit = "ipc2";
constexpr const char* kComponent = "IPC2";
constexpr int kFatalKind = 1;
constexpr int kFatalCode = 2001;
constexpr const char* kRegister = "trevik::proglibs::ipc2::Connector::RegisterServerImpl";

// Measures, then writes: "%d" with 42 gives length 2, a buffer of 3 bytes with the NUL, and text
// cut back to 2. Empty output and a formatting error both give an empty string.
std::string Format(const char* format, va_list args) {
    va_list copy;
    // The measuring pass uses up its va_list; args must stay fresh for the second pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

}  // namespace

void ReportRuntime(int line, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    // The text goes in through "%s", so a percent sign in it is not read as a conversion.
    vem_sds_log(kUnit, line, function, kComponent,
                vem_sds_fatal(kFatalKind, kFatalCode, "%s", text.c_str()));
}

void WarnRuntime(int line, const char* function, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    vemtrace::Warn(kUnit, line, function, kComponent, "%s", text.c_str());
}

void TraceRuntime(int line, const char* function, const char* format, ...) {
    // Tested first, so that a trace nobody wants costs no formatting.
    if (trace_enabled(1) == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    vem_trc_log(kUnit, line, function, kComponent, vem_trc_msg("%s", text.c_str()));
}

void TraceRuntimeAt(int level, int line, const char* function, const std::string& text) {
    if (trace_enabled(level) != 0) {
        vem_trc_log(kUnit, line, function, kComponent, vem_trc_msg("%s", text.c_str()));
    }
}

[[noreturn]] void FailRegistration(const std::string& name, const std::string& why) {
    ReportRuntime(__LINE__, kRegister, "Cannot register the server \"%s\": %s", name.c_str(),
                  why.c_str());
    throw RegisterFailed("Cannot register the server \"" + name + "\": " + why);
}

}  // namespace trevik::proglibs::ipc2::detail
