// What would help most: every group of steps, operation and kind of step
// of a card, with what its run would save were those steps 10 % faster,
// twice as fast, or balanced across tiles; and every tile, with what the
// run would save were its steps the median tile's. All replayed (replay.hpp)
// from one index.
//
//   auto index = tarn_report::index_replay(card.card, card.layout, samples);
//   auto opportunities = tarn_report::replay_opportunities(*index, {.threads = 0});
//   for (const auto& row : opportunities->steps) ...  // the most saving first
//
// Savings are against the replay without a change, in cycles; below 0 the
// change costs time (a tile faster than the median, say).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/report/replay.hpp"
#include "tarn/report/replay_change.hpp"
#include "tarn/report/timeline.hpp"

namespace tarn_report {

// What a row's steps are: one group of the kernel summary (kind, operation,
// kernel), every step that runs a kernel, every step of an operation, or
// every step of a kind (every exchange, say). A kernel, operation or kind
// whose steps are those of a row before it is left out, as it would only
// repeat that row.
enum class OpportunityScope : std::uint8_t { Group, Kernel, Operation, Kind };

struct StepOpportunity {
  OpportunityScope scope{};
  StepSelector steps;                         // as the scope names them; a change of these steps replays the row
  std::uint64_t card_cycles{};                // of the steps over the card, as measured
  std::int64_t tenth_faster_saving_cycles{};  // the steps take 0.9 of their cycles
  std::int64_t twice_faster_saving_cycles{};  // the steps take half their cycles
  std::int64_t balanced_saving_cycles{};      // balance: on every stretch, each group at its mean over the tiles

  [[nodiscard]] std::int64_t best_saving_cycles() const noexcept;
  friend bool operator==(const StepOpportunity&, const StepOpportunity&) = default;
};

// TILE=median.
struct TileOpportunity {
  std::size_t tile{};
  std::int64_t saving_cycles{};
  std::uint64_t baseline_span_cycles{};  // the tile's span, replayed without a change
  friend bool operator==(const TileOpportunity&, const TileOpportunity&) = default;
};

struct ReplayOpportunities {
  TimeBase time_base;
  std::uint64_t baseline_run_cycles{};
  // The best of the three savings first, then the saving of 10 % faster,
  // then by scope (groups first), then by kind, operation and kernel.
  std::vector<StepOpportunity> steps;
  // By saving, the most first, then by tile.
  std::vector<TileOpportunity> tiles;
  friend bool operator==(const ReplayOpportunities&, const ReplayOpportunities&) = default;
};

// Every row, on options.threads threads, the same for any thread count.
// The step rows cost three replays each; a tile's row costs its own
// stretches and the card's synchronisations, not a whole replay.
[[nodiscard]] tarn::Result<ReplayOpportunities> replay_opportunities(const ReplayIndex& index,
                                                                     const ReplayOptions& options = {});

}  // namespace tarn_report
