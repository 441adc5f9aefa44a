// The runtime's reports and traces (component "IPC2").
#pragma once

#include <string>

namespace trevik::proglibs::ipc2::detail {

// Fatal report of the runtime (component "IPC2"); text from a peer is only
// ever an argument.
void ReportRuntime(int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Warning of the runtime (component "IPC2"): a peer refused, dropped or
// evicted, which is no failure of this process. Written whatever the trace
// level; text from a peer is only ever an argument.
void WarnRuntime(int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Trace of the runtime at level 1.
void TraceRuntime(int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A trace line of the runtime at `level`.
void TraceRuntimeAt(int level, int line, const char* function, const std::string& text);
// The trace level of the server's lines on connections and failed calls.
inline constexpr int kServerTraceLevel = 1;

// Reports that the server `name` cannot be registered, and why, then throws
// RegisterFailed saying the same.
[[noreturn]] void FailRegistration(const std::string& name, const std::string& why);

}  // namespace trevik::proglibs::ipc2::detail
