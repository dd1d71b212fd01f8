// Where a card's time went: per tile, the share of its span in each kind of
// step and in gaps; per card synchronisation, the tile that arrived last
// (gating the others) and the step that made it late; and the critical
// path, the gating tiles' steps stretch by stretch.
//
//   auto samples = tarn_runtime::decode_card(card.card, card.layout, host_result, clock_hz);
//   auto attribution = tarn_report::attribute_card(card.card, card.layout, *samples, {.threads = 0});
//   std::cout << tarn_report::attribution_text(*attribution);   // attribution_text.hpp
//
// Only a tile's own counters are ever compared with one another: tiles need
// no shared clock. A synchronisation is the set of synchronisation steps
// with one (phase, epoch) across the card, and every tile leaves it at the
// same moment; so the tile with the shortest wait (its synchronisation
// step's cycles) arrived last, and the differences of waits are how long
// the others waited for it. The result is the same for any thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/report/timeline.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/card_samples.hpp"

namespace tarn_report {

struct AttributionOptions {
  std::size_t threads{0};  // 0: the hardware's count
};

// One tile's span, from its first placed sample's start to its last placed
// sample's end on its own unwrapped timeline (see TileTimeline), split into
// the cycles of its steps by kind and the gaps between them: the parts add
// up to the span. Samples that cannot be placed are counted and left out.
struct TileAttribution {
  std::uint32_t physical_tile{};
  std::uint64_t samples{};
  std::uint64_t unplaced_samples{};
  std::uint64_t span_cycles{};
  std::array<std::uint64_t, 4> kind_cycles{};  // by ProfileStepKind: exchange, compute, synchronisation wait, idle
  std::uint64_t gap_cycles{};
  // False when the tile's synchronisation steps cannot be paired with the
  // others' (a (phase, epoch) met twice, or out of the card's order): the
  // tile then takes part in no synchronisation's figures.
  bool paired{true};

  [[nodiscard]] std::uint64_t cycles(tarn_package::ProfileStepKind kind) const noexcept {
    return kind_cycles[static_cast<std::size_t>(kind) & 3];
  }
  // Compute and exchange.
  [[nodiscard]] std::uint64_t busy_cycles() const noexcept;
  // `part` over the span; 0 for an empty span.
  [[nodiscard]] double share(std::uint64_t part) const noexcept;
  friend bool operator==(const TileAttribution&, const TileAttribution&) = default;
};

// A step named for people: what it ran, and its "label" metadata (empty
// where it has none).
struct NamedStep {
  tarn_package::ProfileStepKind kind{};
  std::string operation;
  std::string kernel;
  std::string label;
  friend bool operator==(const NamedStep&, const NamedStep&) = default;
};

struct SyncAttribution {
  std::uint32_t phase{};
  std::uint32_t epoch{};
  std::size_t tiles{};           // took part, paired
  std::size_t unpaired_tiles{};  // took part, on a tile that cannot be paired
  // The tile (card position) with the shortest wait, the lowest on a tie;
  // none when no tile taking part is paired.
  std::optional<std::size_t> gating_tile;
  // The gating tile's last step before its synchronisation step that is
  // not itself one, with its local index; none where there is no such step.
  std::optional<NamedStep> gating_step;
  std::optional<std::uint32_t> gating_step_index;
  std::uint32_t min_wait_cycles{};
  std::uint32_t max_wait_cycles{};
  std::uint64_t total_wait_cycles{};  // over the tiles taking part, paired

  [[nodiscard]] std::uint32_t spread_cycles() const noexcept { return max_wait_cycles - min_wait_cycles; }
  friend bool operator==(const SyncAttribution&, const SyncAttribution&) = default;
};

// A kernel (a group of the kernel summary: kind, operation, kernel) on the
// critical path.
struct PathKernel {
  tarn_package::ProfileStepKind kind{};
  std::string operation;
  std::string kernel;
  std::uint64_t path_steps{};
  std::uint64_t path_cycles{};
  std::uint64_t card_cycles{};  // of every sample of the group over the card
  friend bool operator==(const PathKernel&, const PathKernel&) = default;
};

// The stretches of the run, each taken on the tile that set its length:
// up to each synchronisation, the gating tile's steps from its previous
// synchronisation step's end (or its first step) to its synchronisation
// step's end, the barrier's own latency included; after the last, the
// tile whose steps after it last longest (the lowest on a tie). Without
// synchronisations, the tile with the longest span.
struct CriticalPath {
  std::uint64_t length_cycles{};  // the stretches together
  std::uint64_t run_cycles{};     // the longest tile span
  std::uint64_t gap_cycles{};     // between the path's steps
  std::uint64_t card_cycles{};    // every sample of the card
  // Every group of the card: by path cycles, largest first, then by card
  // cycles, largest first, then by kind, operation and kernel.
  std::vector<PathKernel> kernels;
  friend bool operator==(const CriticalPath&, const CriticalPath&) = default;
};

// A step that gates synchronisations, grouped as the kernel summary groups.
struct GatingKernel {
  NamedStep step;  // the label of its costliest synchronisation's gating step
  std::size_t syncs{};
  std::uint64_t total_wait_cycles{};  // of the synchronisations it gates
  std::size_t tile{};                 // the gating tile of its costliest synchronisation
  friend bool operator==(const GatingKernel&, const GatingKernel&) = default;
};

struct CardAttribution {
  TimeBase time_base;
  std::uint64_t samples{};
  std::vector<TileAttribution> tiles;  // by card tile
  std::vector<SyncAttribution> syncs;  // by phase, then epoch
  CriticalPath critical_path;
  // Gating the most synchronisations first, then the most wait, then by
  // kind, operation and kernel.
  std::vector<GatingKernel> gating_kernels;

  // Over every tile: synchronisation wait cycles, and spans.
  [[nodiscard]] std::uint64_t wait_cycles() const noexcept;
  [[nodiscard]] std::uint64_t span_cycles() const noexcept;
  // wait_cycles over span_cycles; 0 for empty spans.
  [[nodiscard]] double wait_share() const noexcept;
  friend bool operator==(const CardAttribution&, const CardAttribution&) = default;
};

// The attribution of a card's compact profile and its decoded samples, in
// parallel over tiles on options.threads threads, linear in the card. Fails
// only when the samples' clock is 0 Hz; stops with an internal error when
// the samples or the layout do not match the card.
[[nodiscard]] tarn::Result<CardAttribution> attribute_card(const tarn_runtime::CardProfile& card,
                                                           const tarn_runtime::CardProfileLayout& layout,
                                                           const tarn_runtime::CardSamples& samples,
                                                           const AttributionOptions& options = {});

}  // namespace tarn_report
