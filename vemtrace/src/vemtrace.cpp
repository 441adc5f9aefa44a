// Trace and fatal-report service: pending messages by handle, the level switch
// and the capture stack.

#include "vemtrace/vemtrace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vemtrace {

namespace {

struct Pending {
    int kind = 0;
    int code = 0;
    std::string message;
    std::string format;
};

std::atomic<int> g_level{0};
std::atomic<bool> g_stampTime{false};
std::atomic<bool> g_stampThread{false};

// Parses a whole decimal number; false for anything else.
bool ParseLevel(const char* text, int& level) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max()) {
        return false;
    }
    level = static_cast<int>(value);
    return true;
}

void ReadEnvironmentNow() {
    if (const char* text = std::getenv("VEMTRACE_LEVEL"); text != nullptr && *text != '\0') {
        int level = 0;
        if (ParseLevel(text, level)) {
            g_level.store(level);
        } else {
            std::fputs(
                "vemtrace: VEMTRACE_LEVEL is not a number; the trace level stays as it was\n",
                stderr);
        }
    }
    bool time = false;
    bool thread = false;
    if (const char* text = std::getenv("VEMTRACE_STAMP"); text != nullptr) {
        std::string_view rest(text);
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view word = rest.substr(0, comma);
            time = time || word == "time";
            thread = thread || word == "thread";
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    g_stampTime.store(time);
    g_stampThread.store(thread);
}

// The environment is read once, before the first use of the level or the
// stamps, so that a SetLevel made by the host afterwards wins over it.
void EnsureEnvironmentRead() {
    static const bool read = (ReadEnvironmentNow(), true);
    (void)read;
}

std::string TimeStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ ", static_cast<int>(millis));
    return text;
}

// Set while this thread runs the sink, so that an entry the sink itself
// makes goes to standard error instead of back into it.
thread_local bool t_inSink = false;

std::string FormatV(const char* format, va_list args) {
    if (format == nullptr) {
        return {};
    }
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    // The string owns length + 1 bytes, its terminator included.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

const char* OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// The length of the UTF-8 sequence of a printable character at the start of
// `rest`, or 0: a byte that starts no well-formed sequence (a stray byte of
// another 8-bit encoding), and the C1 control characters U+0080 to U+009F,
// which some terminals obey as escape sequences.
std::size_t PrintableSequence(std::string_view rest) {
    const auto lead = static_cast<unsigned char>(rest[0]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07u;
    } else {
        return 0;
    }
    if (rest.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(rest[i]);
        if ((next & 0xc0u) != 0x80u) {
            return 0;
        }
        point = (point << 6) | (next & 0x3fu);
    }
    static constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kShortest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff) ||
        point <= 0x9f) {
        return 0;
    }
    return length;
}

// The printed form of a text, for a terminal: a backslash becomes \\, a
// control byte an escape (\n, \r, \t, \xNN), and so does every byte above
// 0x7f that is not part of a printable UTF-8 character. An entry thus stays
// one line even when its arguments came from a peer that put line breaks in
// them (and could otherwise forge entries of its own), and what the text held
// can be read back from the line. Every byte is escaped once, here only.
std::string Printable(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            if (const std::size_t length = PrintableSequence(std::string_view(text).substr(i))) {
                out.append(text, i, length);
                i += length;
                continue;
            }
        }
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte >= 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
        ++i;
    }
    return out;
}

}  // namespace

// Everything mutable of the service, under one lock: the pending messages and
// the live captures (innermost last).
class CaptureStack {
  public:
    static CaptureStack& Instance() {
        // Never destroyed, so traces made during static destruction still work.
        static CaptureStack* instance = new CaptureStack;
        return *instance;
    }

    std::uint32_t Add(Pending pending) {
        std::lock_guard lock(mutex_);
        std::uint32_t handle = next_++;
        if (handle == 0) {  // 0 is never handed out, also after wrapping
            handle = next_++;
        }
        pending_[handle] = std::move(pending);
        return handle;
    }

    Pending Take(std::uint32_t handle) {
        std::lock_guard lock(mutex_);
        const auto it = pending_.find(handle);
        if (it == pending_.end()) {
            return {};
        }
        Pending pending = std::move(it->second);
        pending_.erase(it);
        return pending;
    }

    // Records into the innermost capture; false when there is none.
    bool Record(Entry& entry) {
        std::lock_guard lock(mutex_);
        if (captures_.empty()) {
            return false;
        }
        captures_.back()->entries_.push_back(std::move(entry));
        return true;
    }

    void Push(Capture* capture) {
        std::lock_guard lock(mutex_);
        captures_.push_back(capture);
    }

    // Captures on different threads may end in any order.
    void Remove(const Capture* capture) {
        std::lock_guard lock(mutex_);
        captures_.erase(std::remove(captures_.begin(), captures_.end(), capture), captures_.end());
    }

    std::vector<Entry> EntriesOf(const Capture* capture) {
        std::lock_guard lock(mutex_);
        return capture->entries_;
    }

    void SetSink(std::shared_ptr<const Sink> sink) {
        std::shared_ptr<const Sink> before;  // released outside the lock
        std::lock_guard lock(mutex_);
        before = std::exchange(sink_, std::move(sink));
    }

    std::shared_ptr<const Sink> CurrentSink() {
        std::lock_guard lock(mutex_);
        return sink_;
    }

  private:
    std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::unordered_map<std::uint32_t, Pending> pending_;
    std::vector<Capture*> captures_;
    std::shared_ptr<const Sink> sink_;
};

namespace {

enum class Severity { kTrace, kWarning, kFatal };

void Emit(Severity severity, const char* unit, int line, const char* function,
          const char* component, Pending pending) {
    const bool fatal = severity == Severity::kFatal;
    Entry entry{fatal,
                severity == Severity::kWarning,
                fatal ? pending.kind : 0,
                fatal ? pending.code : 0,
                std::move(pending.message),
                OrEmpty(unit),
                line,
                OrEmpty(function),
                OrEmpty(component),
                std::move(pending.format)};
    if (CaptureStack::Instance().Record(entry)) {
        return;
    }
    if (!t_inSink) {
        if (const auto sink = CaptureStack::Instance().CurrentSink()) {
            t_inSink = true;
            try {
                (*sink)(entry);
            } catch (...) {
                // A failing sink must not turn a trace into a failure of the caller.
            }
            t_inSink = false;
            return;
        }
    }
    EnsureEnvironmentRead();
    std::string text;
    if (g_stampTime.load()) {
        text += TimeStamp();
    }
    if (g_stampThread.load()) {
        text += std::to_string(static_cast<long>(::syscall(SYS_gettid))) + " ";
    }
    text.append("[").append(Printable(entry.component)).append("] ");
    if (fatal) {
        text.append("FATAL ")
            .append(std::to_string(entry.kind))
            .append("/")
            .append(std::to_string(entry.code));
    } else if (entry.warning) {
        text.append("WARNING");
    } else {
        text.append("TRACE");
    }
    text.append(" ").append(Printable(entry.unit)).append(":").append(std::to_string(entry.line));
    text.append(" ").append(Printable(entry.function)).append(": ");
    text.append(Printable(entry.message)).append("\n");
    std::fputs(text.c_str(), stderr);  // one call per entry, so lines do not interleave
}

}  // namespace

void Warn(const char* unit, int line, const char* function, const char* component,
          const char* format, ...) {
    va_list args;
    va_start(args, format);
    Pending pending{0, 0, FormatV(format, args), OrEmpty(format)};
    va_end(args);
    Emit(Severity::kWarning, unit, line, function, component, std::move(pending));
}

void SetLevel(int level) {
    EnsureEnvironmentRead();
    g_level.store(level);
}

void SetSink(Sink sink) {
    CaptureStack::Instance().SetSink(sink ? std::make_shared<const Sink>(std::move(sink))
                                          : nullptr);
}

void ReadEnvironment() {
    EnsureEnvironmentRead();
    ReadEnvironmentNow();
}

Capture::Capture() {
    CaptureStack::Instance().Push(this);
}

Capture::~Capture() {
    CaptureStack::Instance().Remove(this);
}

std::vector<Entry> Capture::Entries() const {
    return CaptureStack::Instance().EntriesOf(this);
}

}  // namespace vemtrace

extern "C" {

int trace_enabled(int level) {
    vemtrace::EnsureEnvironmentRead();
    return (level >= 1 && level <= vemtrace::g_level.load()) ? 1 : 0;
}

std::uint32_t vem_trc_msg(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vemtrace::Pending pending{0, 0, vemtrace::FormatV(format, args), vemtrace::OrEmpty(format)};
    va_end(args);
    return vemtrace::CaptureStack::Instance().Add(std::move(pending));
}

void vem_trc_log(const char* unit, int line, const char* function, const char* component,
                 std::uint32_t handle) {
    vemtrace::Emit(vemtrace::Severity::kTrace, unit, line, function, component,
                   vemtrace::CaptureStack::Instance().Take(handle));
}

std::uint32_t vem_sds_fatal(int kind, int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vemtrace::Pending pending{kind, code, vemtrace::FormatV(format, args),
                              vemtrace::OrEmpty(format)};
    va_end(args);
    return vemtrace::CaptureStack::Instance().Add(std::move(pending));
}

void vem_sds_log(const char* unit, int line, const char* function, const char* component,
                 std::uint32_t handle) {
    vemtrace::Emit(vemtrace::Severity::kFatal, unit, line, function, component,
                   vemtrace::CaptureStack::Instance().Take(handle));
}

}  // extern "C"
