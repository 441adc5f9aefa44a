// Trace and fatal-report service.
//
// A message is built first (vem_trc_msg for a trace, vem_sds_fatal for a fatal
// report), which yields a handle; the matching *_log call then emits it with the
// reporting unit, line, function and component tag. Entries go to standard
// error, one line each, unless a vemtrace::Capture is alive, in which case they
// are recorded there instead. A fatal report returns to its caller.
#pragma once

#include <cstdint>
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
    int kind;             // fatal reports: the kind passed to vem_sds_fatal; traces: 0
    int code;             // fatal reports: the code passed to vem_sds_fatal; traces: 0
    std::string message;  // the format with its arguments applied
    std::string unit;     // source unit
    int line;
    std::string function;   // qualified function name
    std::string component;  // component tag
    std::string format;     // the format as passed, before its arguments were applied
};

// trace_enabled(l) is nonzero exactly when 1 <= l <= level; 0 (the default): all off.
void SetLevel(int level);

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
