/*
 * Turns a server's statistics into aligned text tables, one-line descriptions and JSON.
 * PrintOperations splits the operations into those the catalogue knows and the rest, names them
 * through MethodName and hands each list to PrintStatsTable, which measures the rows before it
 * prints the first line. The JSON functions walk the same data but keep one list, with a flag in
 * place of the second table. Nothing is kept between calls, so they can be made in any order.
 */
#include "stats_table.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iomanip>

#include <specdbi/specdbi.h>

#include "catalogue.h"
#include "tool.h"

namespace specdbi_cli {

namespace {

// The operation's column, then the numbers' in the rows' order.
constexpr std::size_t kColumns = 8;
constexpr std::array<const char*, kColumns> kHeaders = {
    "operation", "count", "failed", "p50 µs", "p99 µs", "max µs", "bytes in", "bytes out"};
// With the gap of two, a column of 9 holds numbers up to seven digits and one of 12 up to ten
// digits before PrintStatsTable widens it.
constexpr std::array<std::size_t, kColumns> kUsualWidths = {28, 9, 9, 9, 9, 9, 12, 12};
constexpr std::size_t kGap = 2;

// Whether a method id is none of the interface's operations: the root
// query, a release, one the catalogue does not know.
bool Runtime(std::int32_t methodId) {
    return OperationOf(methodId) == nullptr;
}

// The order must match kHeaders and kUsualWidths, because cells, headers and widths are paired by
// index alone.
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
    // A width set with setw lasts for one insertion, so each cell sets its own, while left and
    // right stay in force on the stream.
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
            // The gap is part of the width: a count of 12345678 needs 8 + 2 = 10 and widens its
            // column from 9 to 10. Headers are not measured, so a longer one needs a larger usual
            // width.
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

// The catalogue is asked first, so the fixed names below apply only to ids that no operation has.
std::string MethodName(std::int32_t id) {
    if (const Operation* operation = OperationOf(id)) {
        return operation->name;
    }
    if (id == 0) {
        return "rootquery";
    }
    if (id == ipc2::kOtherMethodIds) {
        return "other method ids";
    }
    // Either interface's id counts as a release. The number stays in the name so that two
    // different ids remain apart in the table.
    if (id == sdb::ISpecdbi::kReferenceCountId || id == sdb::IServerSession::kReferenceCountId) {
        return "release (method " + std::to_string(id) + ")";
    }
    return "method " + std::to_string(id);
}

void PrintOperations(const std::vector<ipc2::WatchOperationStats>& operations, std::ostream& out) {
    std::vector<StatsRow> rows;
    std::vector<StatsRow> runtime;
    // The server's order is kept within both lists. OperationsJson writes the same Runtime test as
    // "runtime", so text and JSON agree on the split.
    for (const auto& op : operations) {
        (Runtime(op.methodId) ? runtime : rows)
            .push_back({MethodName(op.methodId), op.count, op.failures, op.p50Us, op.p99Us,
                        op.maxUs, op.bytesIn, op.bytesOut});
    }
    PrintStatsTable(rows, out);
    // The first table appears even without rows, as a bare header line; this one only when it has
    // some.
    if (!runtime.empty()) {
        out << "not of the interface: root queries, releases and unknown methods\n";
        PrintStatsTable(runtime, out);
    }
}

// Peer, program and client texts pass through OneLine, so a line break in one of them cannot split
// the line.
std::string ConnectionLine(const ipc2::WatchConnectionStats& c) {
    return "connection " + std::to_string(c.id) + "  " + WithProgram(c.peer, c.program) +
           "  client \"" + OneLine(c.client) + "\"  since " + DateText(c.sinceUs) + "  " +
           std::to_string(c.calls) + " calls, " + std::to_string(c.inFlight) + " in flight";
}

sdb::Json OperationsJson(const std::vector<ipc2::WatchOperationStats>& operations) {
    sdb::Json list = sdb::Json::array();
    for (const auto& op : operations) {
        // The buckets with calls, each with the durations it holds.
        sdb::Json latency = sdb::Json::array();
        for (const ipc2::LatencyCount& bucket : op.latency) {
            // The bounds are written beside the bucket number so that a reader of the JSON need
            // not know how durations are divided into buckets.
            const ipc2::LatencyBounds bounds = ipc2::LatencyBucketBounds(bucket.bucket);
            latency.push_back({{"bucket", bucket.bucket},
                               {"from_us", bounds.lowestUs},
                               {"to_us", bounds.highestUs},
                               {"calls", bucket.calls}});
        }
        list.push_back({{"operation", MethodName(op.methodId)},
                        {"method_id", op.methodId},
                        {"runtime", Runtime(op.methodId)},
                        {"count", op.count},
                        {"failures", op.failures},
                        {"p50_us", op.p50Us},
                        {"p99_us", op.p99Us},
                        {"max_us", op.maxUs},
                        {"bytes_in", op.bytesIn},
                        {"bytes_out", op.bytesOut},
                        {"latency", latency}});
    }
    return list;
}

sdb::Json ConnectionsJson(const std::vector<ipc2::WatchConnectionStats>& connections) {
    sdb::Json list = sdb::Json::array();
    for (const auto& c : connections) {
        list.push_back({{"connection", c.id},
                        {"peer", WithProgram(c.peer, c.program)},
                        {"program", c.program},
                        {"client", c.client},
                        {"since", DateText(c.sinceUs)},
                        {"calls", c.calls},
                        {"in_flight", c.inFlight}});
    }
    return list;
}

}  // namespace specdbi_cli
