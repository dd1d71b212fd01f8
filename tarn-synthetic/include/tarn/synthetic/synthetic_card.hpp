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
//
// A card too large to hold every tile's program at once is made in pieces:
// the graph alone, then the programs of a range of tiles at a time, whose
// profiles a RunSimulation takes in tile order before it hands out the host
// result a range of tiles at a time.
//
//   const auto card = tarn_synthetic_card::synthetic_card(1472, 1667);
//   tarn_synthetic_card::RunSimulation run(std::vector<std::size_t>(1472, card.tile_step_count()));
//   for (each range [first, last) in order) run.add_tiles(profile_card(index, synthetic_programs(card, first, last),
//   ...)); for (each range in order) use(run.host_result_piece(last - first));
//
// A run may differ from the demo's (RunVariation): another seed for its
// random step times, and kernels made slower on chosen tiles and layers, so
// that an analysis of the run can be checked against what was slowed.
//
//   const auto variation = tarn_synthetic_card::imbalance_variation(7, 64, 8);
//   auto run = tarn_synthetic_card::simulate_card_run(program, 0, tarn_synthetic_card::kFirstCounter, variation);
//   for (const auto& slowdown : variation.slowdowns) ...  // these tiles reach the layers' second synchronisation last
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/compiler/lowered.hpp"
#include "tarn/compiler/samples/commands.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/card_samples.hpp"
#include "tarn/runtime/executable_graph.hpp"
#include "tarn/runtime/profile_layout.hpp"

namespace tarn_synthetic_card {

// The kernels of the card's compute steps, its GEMMs' and its GeLUs', and
// the commands it is built from.
using tarn_compiler::samples::gemm_specialization;
using tarn_compiler::samples::kGeluKernel;
using tarn_compiler::samples::kGemmKernel;
using tarn_compiler::samples::lowered_command;

// End of the runtime image in every tile's memory.
inline constexpr std::uint32_t kRuntimeEnd = 0x5C000;

// Profile steps per layer and tile at step granularity: two exchanges of
// two steps each (synchronisation, exchange), a GEMM and a GeLU (or an idle
// step on the tiles without one).
inline constexpr std::size_t kStepsPerLayer = 6;

// Where the simulated cycle counters start on every tile: close enough to
// 2^32 that they wrap during the demo's run.
inline constexpr std::uint32_t kFirstCounter = 0xFFFC0000u;

struct SyntheticProgram {
  tarn_runtime::ExecutableGraph graph;
  std::vector<tarn_compiler::LoweredTileProgram> programs;  // one per logical tile
};

// Where one tile's program finds its tensors.
struct TileAddresses {
  std::array<std::uint32_t, 4> weights{};  // the block of layer l's weights is weights[l % 4]
  std::uint32_t gathered{};
  std::uint32_t accumulator{};
  std::uint32_t staged{};
  std::array<std::uint32_t, 2> activations{};  // layer l's GeLU writes activations[l % 2]
};

// The card's executable graph, and what its tiles' programs are made of.
struct SyntheticCard {
  tarn_runtime::ExecutableGraph graph;
  std::size_t layers{};
  std::vector<TileAddresses> tiles;  // by logical tile

  [[nodiscard]] std::size_t tile_count() const noexcept { return tiles.size(); }
  // Every tile's profile steps at step granularity.
  [[nodiscard]] std::size_t tile_step_count() const noexcept { return layers * kStepsPerLayer; }
};

// Each layer is an exchange (every tile sends a block to its neighbour), a
// GEMM on every tile, an exchange, and a GeLU on all but one tile in 23.
// Every tile holds weight shards (host inputs), a GEMM accumulator, the
// activations that the GeLUs write and exchange staging buffers, with
// addresses reused between tensors whose lives do not meet; the amount of
// weights varies over the card, and one tile keeps a large scratch buffer.
// At most 1472 tiles.
[[nodiscard]] SyntheticCard synthetic_card(std::size_t tiles, std::size_t layers);

// The lowered programs of the card's tiles [first, last), in order: each
// step lowers the graph's own command. `last` is cut to the tile count.
[[nodiscard]] std::vector<tarn_compiler::LoweredTileProgram> synthetic_programs(const SyntheticCard& card,
                                                                                std::size_t first, std::size_t last);

// The graph and every tile's program at once.
[[nodiscard]] SyntheticProgram synthetic_program(std::size_t tiles, std::size_t layers);

// The seed of the run's random step times unless a variation says another.
inline constexpr std::uint64_t kRunSeed = 2024;

// A kernel's compute steps made slower (or faster, by a factor below 1) on
// some tiles in some layers: the step's work cycles (its random draw about
// the kernel's typical cycles) times numerator / denominator, rounded down.
struct Slowdown {
  std::string kernel;  // a compute step's kernel: kGemmKernel or kGeluKernel
  std::uint32_t numerator = 2;
  std::uint32_t denominator = 1;
  std::vector<std::size_t> tiles;   // logical tiles; empty: every tile
  std::vector<std::size_t> layers;  // layer l is a tile's profile steps [6l, 6l + 6); empty: every layer

  friend bool operator==(const Slowdown&, const Slowdown&) = default;
};

// How a run differs from the demo's. The default is the demo's run itself,
// byte for byte.
struct RunVariation {
  std::uint64_t seed = kRunSeed;  // of the random step times
  std::vector<Slowdown> slowdowns;

  friend bool operator==(const RunVariation&, const RunVariation&) = default;
};

// Limits of a variation: a step is at most 64 times slower (far within one
// wrap of the 32-bit counters) and at most 64 times faster, and a run holds
// at most 15 distinct factors (a step keeps its factor's number in the high
// bits of its one byte).
inline constexpr std::uint32_t kMostSlowdown = 64;
inline constexpr std::size_t kMostSlowdownFactors = 15;

// What check_variation finds wrong with a variation: an error (invalid
// input) whose message names the slowdowns at fault by their numbers, and
// those numbers as data, so that a caller can name them in its own terms
// (the tarn command names the options that asked for them) without reading
// the text. It passes on as the tarn::Error it is.
class VariationFault : public tarn::Error {
 public:
  // `reason` is what follows the slowdowns' names in the message:
  // VariationFault({2}, ": tile 40 is past the run's 40 tiles") reads
  // "slowdown 2: tile 40 is past the run's 40 tiles", and
  // VariationFault({0, 3}, " both slow ...") "slowdowns 0 and 3 both slow
  // ..."; with no slowdown at fault, `reason` is the whole message.
  VariationFault(std::vector<std::size_t> slowdowns, std::string reason);

  // Numbers into the variation's slowdowns: one, the two that slow one
  // step (in ascending order), or none.
  [[nodiscard]] const std::vector<std::size_t>& slowdowns() const noexcept { return slowdowns_; }
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

 private:
  std::vector<std::size_t> slowdowns_;
  std::string reason_;
};

// Whether `variation` fits a run of `tiles` tiles and `layers` layers;
// faults, the first one found, slowdowns numbered from 0 (their messages;
// the slowdowns at fault and the reason after their names):
//   "slowdown N names no kernel"                                  {N}, " names no kernel"
//   "slowdown N: factor A/B is not from 1/64 to 64"               {N}, ": factor ..."
//   "slowdown N: tile T is past the run's C tiles"                {N}, ": tile ..."
//   "slowdown N: layer L is past the run's C layers"              {N}, ": layer ..."
//   "slowdowns N and M both slow kernel K on tile T in layer L"   {N, M}, " both slow ..."
//   "more than 15 distinct slowdown factors"                      {}, the whole message
// (a step is slowed by one slowdown at most, so that what slowed it is
// never in doubt).
[[nodiscard]] std::expected<void, VariationFault> check_variation(const RunVariation& variation, std::size_t tiles,
                                                                  std::size_t layers);

// The factor of imbalance_variation's slowdowns: twice as slow is past the
// natural spread of the GEMMs over the card (up to about 1.3 times, with
// +-10% noise), so the slowed tiles arrive last with cycles to spare.
inline constexpr std::uint32_t kImbalanceFactor = 2;

// A run whose late tiles are known: in about one layer in four (at least
// one when there are tiles and layers), one to three tiles, all chosen from
// `seed`, run their GEMM kImbalanceFactor times slower, so they reach the
// synchronisation right after it (profile step 6l + 3) after every other
// tile, and wait there less than any other. One slowdown per slowed layer,
// in ascending layer order: kernel kGemmKernel, factor kImbalanceFactor/1,
// that layer alone and its tiles in ascending order. The seed of the step
// times is kRunSeed. The same arguments give the same variation; `tiles`
// is cut to the card's 1472, as synthetic_card cuts it.
[[nodiscard]] RunVariation imbalance_variation(std::uint64_t seed, std::size_t tiles, std::size_t layers);

struct ProfiledRun {
  tarn_runtime::ProfileLayout layout;
  std::vector<std::uint8_t> host_result;
};

// Profiles every tile's program at step granularity and simulates a run:
// the cycle counters start at `first_counter` on every tile, GEMMs take
// longer towards the middle rows of the card, every tile leaves a
// synchronisation at the same cycle, and the counter values are written
// little-endian into the host result. Most tiles share boundary values between neighbouring steps;
// every eighth tile stores a separate start and end per step. The
// variation's seed draws the step times, and its slowdowns slow their steps
// (an internal error where check_variation fails).
[[nodiscard]] ProfiledRun simulate_profiled_run(const SyntheticProgram& program,
                                                std::uint32_t first_counter = kFirstCounter,
                                                const RunVariation& variation = {});

// A simulated run, made a range of tiles at a time: each tile's profile
// steps go in, in tile order, and once all are in, the host result comes
// out a range of tiles at a time. The counters are those that
// simulate_profiled_run describes (the same bytes, whatever the ranges):
// synchronisations end together across the card, so no tile's counters are
// known before every tile's steps are. It keeps one byte a step.
class RunSimulation {
 public:
  // Tile t is logical tile t, with step_counts[t] profile steps at step
  // granularity; where each tile's counters lie follows from those counts.
  // A variation that check_variation refuses for these tiles (and as many
  // layers as the longest tile has) stops with an internal error.
  explicit RunSimulation(std::span<const std::size_t> step_counts, std::uint32_t first_counter = kFirstCounter,
                         RunVariation variation = {});

  // Every tile's place, known from the start.
  [[nodiscard]] const tarn_runtime::CardProfileLayout& layout() const noexcept { return layout_; }
  [[nodiscard]] std::size_t host_result_size() const noexcept { return host_result_size_; }

  // The steps of the next tiles: every tile of `card` in order, or one
  // tile as records. A tile whose step count is not the one stated, or a
  // tile beyond them, stops with an internal error.
  void add_tiles(const tarn_runtime::CardProfile& card);
  void add_tile(std::span<const tarn_package::ProfileStep> steps);

  // The next bytes of the host result, up to the end of the next `tiles`
  // tiles' counters: the first piece begins at the start of the host
  // result, and the pieces of all tiles, in order, make it whole. Stops
  // with an internal error before every tile's steps are in, or past the
  // last tile.
  [[nodiscard]] std::vector<std::uint8_t> host_result_piece(std::size_t tiles);

 private:
  struct Tile {
    std::size_t first_step{};  // into costs_
    std::size_t steps{};
  };
  struct Factor {
    std::uint32_t numerator{1};
    std::uint32_t denominator{1};
  };
  template <class StepOf>
  void add(std::size_t steps, StepOf&& step_of);
  void run_clocks();
  [[nodiscard]] std::uint64_t step_end(std::uint8_t cost, const tarn_runtime::CardTileLayout& tile, std::uint64_t start,
                                       std::uint64_t barrier, std::uint64_t draw) const;

  std::uint32_t first_counter_;
  std::uint64_t seed_;
  std::vector<Slowdown> slowdowns_;          // their tiles and layers sorted
  std::vector<std::uint8_t> factor_of_;      // by slowdown: its factor's number in factors_, from 1
  std::vector<Factor> factors_;              // distinct, in lowest terms; number n is factors_[n - 1]
  std::vector<std::size_t> tile_slowdowns_;  // those that slow some step of the tile being added
  tarn_runtime::CardProfileLayout layout_;
  std::size_t host_result_size_{};
  std::vector<Tile> tiles_;
  std::vector<std::uint8_t> costs_;  // one a step, by tile
  std::size_t tiles_added_{};
  // By step number over the card, from the clocks' run: where
  // synchronisations end, the random draws made before that step, and
  // those made at that step by the tiles already handed out.
  std::vector<std::uint64_t> barriers_;
  std::vector<std::uint64_t> draws_before_;
  std::vector<std::uint64_t> drawn_at_;
  std::vector<std::uint64_t> last_ends_;  // by tile: where its last step ended, which the second run must meet
  bool clocks_run_{false};
  std::size_t tiles_out_{};
  std::size_t bytes_out_{};
};

struct CardRun {
  tarn_runtime::CardProfile card;
  tarn_runtime::CardProfileLayout layout;
  std::vector<std::uint8_t> host_result;
};

// The same run on the card path: every tile profiled at step granularity
// by profile_card on `threads` threads (0: all cores), with the same layout
// and the same counter values as simulate_profiled_run.
[[nodiscard]] CardRun simulate_card_run(const SyntheticProgram& program, std::size_t threads = 0,
                                        std::uint32_t first_counter = kFirstCounter,
                                        const RunVariation& variation = {});

// The clock of the demo's counters.
inline constexpr std::uint64_t kDemoClockHz = 1'330'000'000;

// A card run with its counters decoded at the demo's clock, what the
// report stages read.
struct DecodedCardRun {
  CardRun run;
  tarn_runtime::CardSamples samples;
};
[[nodiscard]] DecodedCardRun simulate_decoded_run(const SyntheticProgram& program, const RunVariation& variation = {},
                                                  std::size_t threads = 0);

}  // namespace tarn_synthetic_card
