// Trace and fatal-report service.
//
// A message is built first (vem_trc_msg for a trace, vem_sds_fatal for a fatal
// report), which yields a handle; the matching *_log call then emits it with the
// reporting unit, line, function and component tag. A warning (vemtrace::Warn)
// is built and emitted in one call. Entries go to standard error, one line
// each, or to the host's sink (SetSink), unless a vemtrace::Capture is alive,
// in which case they are recorded there instead. A fatal report returns to its
// caller.
//
// Captures and sinks get each message as it was built. The line on standard
// error shows it escaped for a terminal, once: a backslash as \\, a control
// byte as \n, \r, \t or \xNN, and a byte above 0x7f that is not part of a
// printable UTF-8 character as \xNN; a line break in a message never starts a
// line.
//
// The environment, read once before the first trace or SetLevel (and again by
// ReadEnvironment):
//   VEMTRACE_LEVEL   the trace level, a decimal number as SetLevel takes it
//   VEMTRACE_STAMP   what each line on standard error starts with: "time" (UTC,
//                    to the millisecond), "thread" (the kernel's thread id), or
//                    both ("time,thread")
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {

// Nonzero exactly when 1 <= level <= the level set with vemtrace::SetLevel.
int trace_enabled(int level);

// Builds a trace message printf-style; a null format gives the empty message.
std::uint32_t vem_trc_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Emits the trace built under `handle`; an unknown handle emits an empty message.
void vem_trc_log(const char* unit, int line, const char* function, const char* component,
                 std::uint32_t handle);

// Builds a fatal report printf-style; a null format gives the empty message.
std::uint32_t vem_sds_fatal(int kind, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Emits the fatal report built under `handle`; an unknown handle emits an empty
// message with kind and code 0.
void vem_sds_log(const char* unit, int line, const char* function, const char* component,
                 std::uint32_t handle);

}  // extern "C"

namespace vemtrace {

struct Entry {
    bool fatal;           // true for vem_sds_log, false for vem_trc_log
    bool warning;         // true for Warn (a peer refused, dropped or evicted): never fatal
    int kind;             // fatal reports: the kind passed to vem_sds_fatal; traces: 0
    int code;             // fatal reports: the code passed to vem_sds_fatal; traces: 0
    std::string message;  // the format with its arguments applied
    std::string unit;     // source unit
    int line;
    std::string function;   // qualified function name
    std::string component;  // component tag
    std::string format;     // the format as passed, before its arguments were applied
};

// A warning: something a peer did, or was refused, that an operator may want
// to know of, and that is no failure of this process (a peer refused, dropped
// or evicted). Written whatever the trace level, one line each, as
// "[COMPONENT] WARNING unit:line function: message" on standard error;
// recorded by a Capture with warning true and fatal false, kind and code 0. A
// null format gives the empty message.
void Warn(const char* unit, int line, const char* function, const char* component,
          const char* format, ...) __attribute__((format(printf, 5, 6)));

// trace_enabled(l) is nonzero exactly when 1 <= l <= level; 0 (the default): all off.
void SetLevel(int level);

// Receives every entry that no Capture records, in place of the line on
// standard error; for a host that keeps its own log. It runs on the thread
// that emits the entry, outside the service's lock, and may be called from
// several threads at once. An entry emitted from inside the sink goes to
// standard error.
using Sink = std::function<void(const Entry& entry)>;
// Installs `sink`, replacing the one before; an empty one restores standard
// error. A sink may still be running on another thread when this returns.
void SetSink(Sink sink);

// Reads VEMTRACE_LEVEL and VEMTRACE_STAMP again. A level that is not a
// number is refused with one line on standard error and leaves the level as
// it was; an unset or empty variable leaves it too.
void ReadEnvironment();

// While one lives, every entry is recorded here and not printed. Captures nest:
// the most recently created live capture records, from whichever thread the
// entry comes.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Entry> Entries() const;

  private:
    friend class CaptureStack;
    std::vector<Entry> entries_;  // guarded by the service's lock
};

}  // namespace vemtrace
