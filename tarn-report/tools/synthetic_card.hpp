// A synthetic card-scale program for the demo and the benchmarks: layers of
// exchanges, GEMMs and GeLUs on all 1472 tiles, as the executable graph and
// lowered tile programs that a compiler would hand the runtime, and a
// simulated run of its profiled form: the layout of the counter values and
// the host result that the device would leave behind.
//
//   auto program = tarn_synthetic_card::synthetic_program(1472, 20);
//   auto run = tarn_synthetic_card::simulate_profiled_run(program);
//   auto report = tarn_runtime::ProfileLayout::decode(run.layout, std::as_bytes(std::span(run.host_result)), hz);
//   auto memory = tarn_runtime::allocator_memory_profile(program.graph);
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarn/compiler/lowered.hpp"
#include "tarn/runtime/card_profile.hpp"
#include "tarn/runtime/executable_graph.hpp"
#include "tarn/runtime/profile_layout.hpp"

namespace tarn_synthetic_card {

// End of the runtime image in every tile's memory.
inline constexpr std::uint32_t kRuntimeEnd = 0x5C000;

// Profile steps per layer and tile at step granularity: two exchanges of
// two steps each (synchronisation, exchange), a GEMM and a GeLU (or an idle
// step on the tiles without one).
inline constexpr std::size_t kStepsPerLayer = 6;

struct SyntheticProgram {
  tarn_runtime::ExecutableGraph graph;
  std::vector<tarn_compiler::LoweredTileProgram> programs;  // one per logical tile
};

// Each layer is an exchange (every tile sends a block to its neighbour), a
// GEMM on every tile, an exchange, and a GeLU on all but one tile in 23.
// Every tile holds weight shards (host inputs), a GEMM accumulator, the
// activations that the GeLUs write and exchange staging buffers, with
// addresses reused between tensors whose lives do not meet; the amount of
// weights varies over the card, and one tile keeps a large scratch buffer.
// At most 1472 tiles.
[[nodiscard]] SyntheticProgram synthetic_program(std::size_t tiles, std::size_t layers);

struct ProfiledRun {
  tarn_runtime::ProfileLayout layout;
  std::vector<std::uint8_t> host_result;
};

// Profiles every tile's program at step granularity and simulates a run:
// the cycle counters start at `first_counter` on every tile (close enough
// to 2^32 that they wrap during the demo's run), GEMMs take longer towards
// the middle rows of the card, every tile leaves a synchronisation at the
// same cycle, and the counter values are written little-endian into the
// host result. Most tiles share boundary values between neighbouring steps;
// every eighth tile stores a separate start and end per step.
[[nodiscard]] ProfiledRun simulate_profiled_run(const SyntheticProgram& program,
                                                std::uint32_t first_counter = 0xFFFC0000u);

struct CardRun {
  tarn_runtime::CardProfile card;
  tarn_runtime::CardProfileLayout layout;
  std::vector<std::uint8_t> host_result;
};

// The same run on the card path: every tile profiled at step granularity
// by profile_card on `threads` threads (0: all cores), with the same layout
// and the same counter values as simulate_profiled_run.
[[nodiscard]] CardRun simulate_card_run(const SyntheticProgram& program, std::size_t threads = 0,
                                        std::uint32_t first_counter = 0xFFFC0000u);

}  // namespace tarn_synthetic_card
