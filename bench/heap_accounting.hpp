// Heap accounting for a benchmark program: linked in, it sees every malloc
// family call (operator new ends there) and keeps the bytes in use and
// their high mark.
//
//   const auto before = tarn_bench::start_heap_peak();
//   work();
//   const auto beyond = tarn_bench::heap_peak() - before;  // the work's peak
#pragma once

#include <cstdint>

namespace tarn_bench {

// Bytes in use now.
[[nodiscard]] std::int64_t heap_bytes();
// Starts a new high mark at the bytes in use now, and returns them.
std::int64_t start_heap_peak();
// The high mark since start_heap_peak.
[[nodiscard]] std::int64_t heap_peak();

}  // namespace tarn_bench
