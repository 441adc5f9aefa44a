// The hand-written part of the records: the report of an unset optional field.
// The record classes themselves are generated (specdbistructimpl_gen.cpp).

#include "record_algorithms.h"
#include "report.h"

namespace trevik::iface::specdbi::detail {

void ReportUnsetOptional(int line, const char* getter) {
    ReportFatal(kUnitStructImpl, line, getter, "Optional not assigned");
}

}  // namespace trevik::iface::specdbi::detail
