// The table of operations that `specdbi stats` prints.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace specdbi_cli {

struct StatsRow {
    std::string operation;
    std::uint64_t count = 0;
    std::uint64_t failures = 0;
    std::uint64_t p50Us = 0;
    std::uint64_t p99Us = 0;
    std::uint64_t maxUs = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
};

// A header line and a line per row. Each column is as wide as its usual
// width, or wider where a value needs it, so that neighbours stay apart by at
// least two spaces however large a number grows.
void PrintStatsTable(const std::vector<StatsRow>& rows, std::ostream& out);

}  // namespace specdbi_cli
