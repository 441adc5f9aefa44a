#include "stats_table.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iomanip>

namespace specdbi_cli {

namespace {

// The operation's column, then the numbers' in the rows' order.
constexpr std::size_t kColumns = 8;
constexpr std::array<const char*, kColumns> kHeaders = {
    "operation", "count", "failed", "p50 µs", "p99 µs", "max µs", "bytes in", "bytes out"};
constexpr std::array<std::size_t, kColumns> kUsualWidths = {28, 9, 9, 9, 9, 9, 12, 12};
constexpr std::size_t kGap = 2;

std::array<std::string, kColumns> Cells(const StatsRow& row) {
    return {row.operation,
            std::to_string(row.count),
            std::to_string(row.failures),
            std::to_string(row.p50Us),
            std::to_string(row.p99Us),
            std::to_string(row.maxUs),
            std::to_string(row.bytesIn),
            std::to_string(row.bytesOut)};
}

void PrintLine(const std::array<std::string, kColumns>& cells,
               const std::array<std::size_t, kColumns>& widths, std::ostream& out) {
    out << std::left << std::setw(static_cast<int>(widths[0])) << cells[0] << std::right;
    for (std::size_t i = 1; i < kColumns; ++i) {
        out << std::setw(static_cast<int>(widths[i])) << cells[i];
    }
    out << "\n";
}

}  // namespace

void PrintStatsTable(const std::vector<StatsRow>& rows, std::ostream& out) {
    // Widths count bytes, as the stream's padding does.
    std::array<std::size_t, kColumns> widths = kUsualWidths;
    for (const StatsRow& row : rows) {
        const auto cells = Cells(row);
        for (std::size_t i = 0; i < kColumns; ++i) {
            widths[i] = std::max(widths[i], cells[i].size() + kGap);
        }
    }
    std::array<std::string, kColumns> headers;
    std::copy(kHeaders.begin(), kHeaders.end(), headers.begin());
    PrintLine(headers, widths, out);
    for (const StatsRow& row : rows) {
        PrintLine(Cells(row), widths, out);
    }
}

}  // namespace specdbi_cli
