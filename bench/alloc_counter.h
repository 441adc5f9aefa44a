// Counts the heap allocations of the whole program, so that a benchmark can
// report how many allocations one operation makes.
//
// alloc_counter.cpp replaces the global operator new and delete; linking it in
// is all it takes. The counts are process-wide: read them around code that
// runs on one thread.
#pragma once

#include <cstdint>

namespace specdbi_bench {

// Allocations (calls of any operator new) and bytes requested since the
// program started.
std::uint64_t AllocationsSoFar() noexcept;
std::uint64_t AllocatedBytesSoFar() noexcept;

// Counts what happens between its construction and each reading.
class AllocationScope {
  public:
    AllocationScope() noexcept : allocations_(AllocationsSoFar()), bytes_(AllocatedBytesSoFar()) {}
    std::uint64_t Allocations() const noexcept { return AllocationsSoFar() - allocations_; }
    std::uint64_t Bytes() const noexcept { return AllocatedBytesSoFar() - bytes_; }

  private:
    std::uint64_t allocations_;
    std::uint64_t bytes_;
};

}  // namespace specdbi_bench
