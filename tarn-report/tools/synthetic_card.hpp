// A synthetic card-scale program for the demo: the decoded profile and the
// allocator memory profile that the runtime core would hand out for a few
// transformer-like layers running on all 1472 tiles.
//
// These builders make the records directly. They stand in for the runtime's
// own path (profile_steps over each tile's lowered program, a layout,
// counter bytes, ProfileLayout::decode, allocator_memory_profile) and are
// kept apart from the demo's report writing so that they can be swapped
// for it.
#pragma once

#include "tarn/package/memory_profile.hpp"
#include "tarn/package/profile_report.hpp"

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

// Every tile holds its weights (bound to the host), GEMM accumulators,
// activations and exchange staging buffers; the amount varies over the card.
[[nodiscard]] tarn_package::memory_profile::MemoryProfile synthetic_memory_profile(std::size_t tiles);

}  // namespace tarn_report_demo
