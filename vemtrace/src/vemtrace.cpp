// Trace and fatal-report service: pending messages by handle, the level switch
// and the capture stack.

#include "vemtrace/vemtrace.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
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

// The printed form of a text: control bytes become escapes, so an entry stays
// one line even when its arguments came from a peer that put line breaks in
// them (and could otherwise forge entries of its own).
std::string Printable(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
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

  private:
    std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::unordered_map<std::uint32_t, Pending> pending_;
    std::vector<Capture*> captures_;
};

namespace {

void Emit(bool fatal, const char* unit, int line, const char* function, const char* component,
          std::uint32_t handle) {
    Pending pending = CaptureStack::Instance().Take(handle);
    Entry entry{fatal,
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
    std::string text = "[" + Printable(entry.component) + "] ";
    text += fatal ? "FATAL " + std::to_string(entry.kind) + "/" + std::to_string(entry.code)
                  : std::string("TRACE");
    text += " " + Printable(entry.unit) + ":" + std::to_string(entry.line) + " " +
            Printable(entry.function) + ": " + Printable(entry.message) + "\n";
    std::fputs(text.c_str(), stderr);  // one call per entry, so lines do not interleave
}

}  // namespace

void SetLevel(int level) {
    g_level.store(level);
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
    vemtrace::Emit(false, unit, line, function, component, handle);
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
    vemtrace::Emit(true, unit, line, function, component, handle);
}

}  // extern "C"
