// A synthetic card-scale program for the demo and the benchmarks: a few
// transformer-like layers running on all 1472 tiles, as the executable
// graph that the runtime's allocator memory profile reads, and as the
// decoded profile of a run.
//
// The profile report is made directly from records: it stands in for the
// runtime's own path (profile_steps over each tile's lowered program, a
// layout, counter bytes, ProfileLayout::decode) until that path exists, and
// is kept apart from the demo's report writing so that it can be swapped.
#pragma once

#include "tarn/package/profile_report.hpp"
#include "tarn/runtime/executable_graph.hpp"

#include <cstddef>
#include <cstdint>

namespace tarn_report_demo {

// End of the runtime image in every tile's memory.
inline constexpr std::uint32_t RUNTIME_END = 0x5C000;

struct ProfileShape {
  std::size_t tiles = 1472;
  std::size_t steps_per_tile = 1000;
  std::uint64_t clock_hz = 1'330'000'000;
  // Counter value at the first timestamp: close enough to 2^32 that the
  // counters wrap during the run.
  std::uint32_t first_counter = 0xFF000000u;
};

// Each tile runs layers of: synchronisation, exchange, GEMM, synchronisation,
// exchange, GeLU; a few tiles idle through the GeLU. Synchronisation steps
// end together on every tile; the other steps vary from tile to tile.
[[nodiscard]] tarn_package::ProfileReport synthetic_profile_report(const ProfileShape& shape);

// Layers of: an exchange, a GEMM on every tile, an exchange, a GeLU on all
// but one tile in 23. Every tile holds weight shards (host inputs), a GEMM
// accumulator, activations that the GeLUs write and exchange staging
// buffers, with addresses reused between tensors whose lives do not meet;
// the amount of weights varies over the card. At most 1472 tiles.
[[nodiscard]] tarn_runtime::ExecutableGraph synthetic_graph(std::size_t tiles);

}  // namespace tarn_report_demo
