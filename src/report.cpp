// Fatal reports and entry traces through the trace service.

#include "report.h"

#include <vemtrace/vemtrace.h>
#include <string>

namespace trevik::iface::specdbi::detail {

namespace {
constexpr const char* kComponent = "SPECDBI";
constexpr int kFatalKind = 1;
constexpr int kFatalCode = 11504;
constexpr int kEntryTraceLevel = 2;
}  // namespace

void ReportFatal(const char* unit, int line, const char* function, std::string_view message) {
    const std::string text(message);  // the trace service wants a terminated text
    vem_sds_log(unit, line, function, kComponent,
                vem_sds_fatal(kFatalKind, kFatalCode, "%s", text.c_str()));
}

void TraceEntry(const char* unit, int line, const char* function) {
    if (trace_enabled(kEntryTraceLevel) != 0) {
        vem_trc_log(unit, line, function, kComponent, vem_trc_msg("%s", ""));
    }
}

}  // namespace trevik::iface::specdbi::detail
