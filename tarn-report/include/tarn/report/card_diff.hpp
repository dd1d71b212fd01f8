// Two runs of a card compared: per kernel, per tile and per
// synchronisation, with a verdict that a CI gate can use.
//
//   const tarn_report::RunView base{base_card.card, base_card.layout, base_samples};
//   const tarn_report::RunView next{new_card.card, new_card.layout, new_samples};
//   auto diff = tarn_report::diff_cards(base, next, {.threshold_percent = 10, .min_cycles = 1000});
//   if (diff && diff->regressions() > 0) return 3;
//
// Its renderings are apart: diff_text.hpp, diff_csv.hpp, diff_json.hpp,
// and the tables of diff_tables.hpp.
//
// Steps are matched by structure: on each tile, the k-th step with a given
// (kind, operation, kernel) in the base matches the k-th such step in the
// new run. Steps that find no partner are counted and listed, never forced
// into a pair, and every figure below is of matched steps only. Each tile's
// counters are compared with that tile's own only.
//
// A diff kernel is what a slowdown is named by: a compute step's kernel, or
// for the other kinds the step's operation. Synchronisation steps are
// waits, not work: they are compared per synchronisation and never flagged.
//
// Noise: a side may hold several runs of the same program (repeats). A
// side's figure is then the median over its runs of each run's figure (the
// lower middle one for an even count), and a change is flagged only when
// its size exceeds options.threshold_percent of the base figure, and
// options.min_cycles, and the spread of the base runs (the largest minus
// the smallest of their figures; 0 for one run). Growth is a regression,
// shrinking an improvement. A kernel is checked over the card (its median
// step) and on every tile (the tile's cycles in it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/report/sides.hpp"
#include "tarn/report/timeline.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/card_samples.hpp"

namespace tarn_report {

// One run: its card, where the card's tiles sit, and its decoded samples.
struct RunView {
  const tarn_runtime::CardProfile& card;
  const tarn_runtime::CardProfileLayout& layout;
  const tarn_runtime::CardSamples& samples;
};

struct DiffOptions {
  double threshold_percent{10.0};  // a change must be larger than this share of the base figure
  std::uint64_t min_cycles{1000};  // ... and than this many cycles
  std::size_t threads{0};          // 0: the hardware's count
  friend bool operator==(const DiffOptions&, const DiffOptions&) = default;
};

enum class Change : std::uint8_t { None, Regression, Improvement };

// "none", "regression" or "improvement".
[[nodiscard]] std::string_view to_string(Change change) noexcept;

// A kernel's matched steps on one side.
struct KernelFigures {
  std::uint64_t count{};
  std::uint64_t total_cycles{};
  double median_cycles{};
  double p90_cycles{};  // the nearest-rank 90th percentile
  friend bool operator==(const KernelFigures&, const KernelFigures&) = default;
};

// A kernel's cycles on one tile, where they changed beyond the thresholds.
struct TileKernelChange {
  std::size_t tile{};
  std::uint32_t physical_tile{};
  Sides<std::uint64_t> cycles;
  std::uint64_t base_spread_cycles{};
  Change change{};
  friend bool operator==(const TileKernelChange&, const TileKernelChange&) = default;
};

struct KernelDiff {
  tarn_package::ProfileStepKind kind{};
  std::string name;  // the kernel; the operation for steps without one
  Sides<KernelFigures> figures;
  double base_spread_cycles{};  // of the base runs' medians
  Change change{};              // over the card, by the median step
  // The tiles where it changed beyond the thresholds, by tile.
  std::vector<TileKernelChange> tiles;

  [[nodiscard]] double delta_cycles() const noexcept { return figures.next.median_cycles - figures.base.median_cycles; }
  // New median over base median; 0 where the base median is 0.
  [[nodiscard]] double ratio() const noexcept;
  [[nodiscard]] bool regressed() const noexcept;  // over the card or on a tile
  [[nodiscard]] bool improved() const noexcept;
  friend bool operator==(const KernelDiff&, const KernelDiff&) = default;
};

// A tile's figures (see TileAttribution) on both sides.
struct TileDiff {
  std::uint32_t physical_tile{};
  Sides<std::uint64_t> busy_cycles;
  Sides<std::uint64_t> wait_cycles;
  Sides<std::uint64_t> span_cycles;
  [[nodiscard]] std::int64_t busy_delta() const noexcept;
  [[nodiscard]] std::int64_t wait_delta() const noexcept;
  [[nodiscard]] std::int64_t span_delta() const noexcept;
  friend bool operator==(const TileDiff&, const TileDiff&) = default;
};

// A synchronisation (phase, epoch) met on either side.
struct SyncDiff {
  std::uint32_t phase{};
  std::uint32_t epoch{};
  Sides<std::optional<std::size_t>> gating_tile;  // of each side's first run; none where it is not met
  Sides<std::uint64_t> total_wait_cycles;
  [[nodiscard]] std::int64_t wait_delta() const noexcept;
  friend bool operator==(const SyncDiff&, const SyncDiff&) = default;
};

// A group of the kernel summary on the critical path of each side.
struct PathKernelDiff {
  tarn_package::ProfileStepKind kind{};
  std::string operation;
  std::string kernel;
  Sides<std::uint64_t> path_cycles;
  friend bool operator==(const PathKernelDiff&, const PathKernelDiff&) = default;
};

struct PathDiff {
  Sides<std::uint64_t> length_cycles;
  Sides<std::uint64_t> run_cycles;
  // By the larger of the two path cycles, largest first, then by kind,
  // operation and kernel; groups on neither path are left out.
  std::vector<PathKernelDiff> kernels;
  friend bool operator==(const PathDiff&, const PathDiff&) = default;
};

// Steps of one (kind, operation, kernel) on a tile whose counts differ
// between the first base run and the first new run.
struct UnmatchedSteps {
  std::size_t tile{};
  tarn_package::ProfileStepKind kind{};
  std::string operation;
  std::string kernel;
  Sides<std::uint64_t> count;
  friend bool operator==(const UnmatchedSteps&, const UnmatchedSteps&) = default;
};

struct CardDiff {
  TimeBase time_base;
  DiffOptions options;
  Sides<std::size_t> runs;
  std::uint64_t matched_steps{};          // on each tile of the first runs
  Sides<std::uint64_t> unmatched_steps;   // of the first runs, that found no partner
  std::vector<UnmatchedSteps> unmatched;  // by tile, then kind, operation, kernel
  // Regressions first, the largest relative change first; then
  // improvements, the largest first; then the rest by base total cycles,
  // largest first; ties by kind and name.
  std::vector<KernelDiff> kernels;
  std::vector<TileDiff> tiles;  // by card tile
  std::vector<SyncDiff> syncs;  // by phase, then epoch
  PathDiff critical_path;

  [[nodiscard]] std::size_t regressions() const noexcept;   // kernels regressed
  [[nodiscard]] std::size_t improvements() const noexcept;  // kernels improved
  friend bool operator==(const CardDiff&, const CardDiff&) = default;
};

// Compares the base runs with the new runs. Refuses (invalid input) sides
// without a run, runs whose clocks, tile counts or card layouts (each
// tile's physical tile) differ, naming the runs and the difference, and a
// threshold that is negative or not a number; fails as attribute_card for
// a clock of 0 Hz. The same for any thread count; linear in the cards.
[[nodiscard]] tarn::Result<CardDiff> diff_cards(std::span<const RunView> base, std::span<const RunView> next,
                                                const DiffOptions& options = {});
[[nodiscard]] tarn::Result<CardDiff> diff_cards(const RunView& base, const RunView& next,
                                                const DiffOptions& options = {});

}  // namespace tarn_report
