// A card's run replayed from its own counters with changed step times:
// how long the run would take, tile by tile and synchronisation by
// synchronisation, had some steps been faster, slower or balanced.
//
//   auto index = tarn_report::index_replay(card.card, card.layout, samples, {.threads = 0});
//   auto change = tarn_report::parse_replay_change("gemm_f32_accumulate:1/2");
//   auto replay = tarn_report::replay_card(*index, std::span(&*change, 1));
//   // replay->baseline_run_cycles - replay->predicted_run_cycles: what halving the GEMMs saves
//
// The model. A card runs in stretches between synchronisations, and its
// exchanges are compiled, so that only the waits depend on other tiles:
// - A synchronisation is one (phase, epoch) across the card, as the
//   attribution takes it (attribution.hpp): the tiles taking part are those
//   whose synchronisation steps pair; a tile that cannot be paired takes
//   part in none, and runs on its own like a tile without synchronisations.
// - Each tile arrives (its synchronisation step starts) after its own steps
//   since the last synchronisation it took part in, or since its start.
// - Every tile taking part leaves when the last one arrives, plus the
//   barrier's own latency: the gating tile's wait (the shortest), as
//   measured, whichever tile arrives last in the replay.
// - Steps keep their measured cycles unless a change says otherwise; the
//   gaps between steps are kept too. A sample that cannot be placed on its
//   tile's timeline takes no time.
// - Tiles share no clock, so the replay puts them on one timeline (its
//   frame): each tile starts where its first synchronisation's departure
//   puts it, the departure being where the tiles placed before leave that
//   synchronisation (the latest of them), or, where every tile taking part
//   is new, where the one that took longest to leave it on its own clock
//   leaves it from a start at 0. Tiles started together so start together;
//   tiles that did not keep their offsets.
// - A tile's span is from its start to the end of its last step; the run's
//   length is the longest span, as the attribution's critical path takes it.
//
// Replayed with no change, the run gives back every tile's measured
// timeline where the card's counters fit the model. Where they do not
// (tiles that disagree on how long passed between two departures), the
// difference is the residual, reported and never hidden: per
// synchronisation, the largest difference over its tiles between the
// measured departure (the tile's start plus its own cycles to the end of
// its synchronisation step) and the replayed one; per tile, its measured
// span less its replayed span; for the run, the measured length less the
// replayed one. Savings are reckoned against the replay without a change,
// so that the residual does not count as one.
//
// Changes (replay_change.hpp) apply in three rounds: first every scaling,
// in the order given, each rounding to whole cycles (so two scalings of one
// step compound); then balancing, over the scaled cycles; last, each
// TILE=median tile takes on every stretch the cycles of that stretch's
// median tile (chosen by measured cycles) after the other changes.
//
// The index holds what every replay reads, made once in parallel over
// tiles: about 8 bytes per stretch and 6 per step of a group in a stretch.
// A replay then costs the card's stretches, not its steps, plus the
// entries of the groups it changes; its critical path walks the steps of
// the tiles on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/report/attribution.hpp"
#include "tarn/report/replay_change.hpp"
#include "tarn/report/timeline.hpp"
#include "tarn/runtime/card_profile.hpp"

namespace tarn_report {

namespace replay_detail {
struct IndexData;
}

struct ReplayOptions {
  std::size_t threads{0};  // 0: the hardware's count
};

// What every replay of one card reads. It refers to the card and samples
// it was made of, which must outlive it. Copies share it.
class ReplayIndex {
 public:
  [[nodiscard]] std::size_t tile_count() const noexcept;
  [[nodiscard]] std::size_t step_count() const noexcept;
  [[nodiscard]] std::size_t sync_count() const noexcept;
  // Stretches over all tiles: one up to each synchronisation a tile takes
  // part in, and one after its last (or its whole span).
  [[nodiscard]] std::size_t stretch_count() const noexcept;
  // Bytes the index holds beyond the card and its samples.
  [[nodiscard]] std::size_t memory_bytes() const noexcept;
  [[nodiscard]] const replay_detail::IndexData& data() const noexcept { return *data_; }

 private:
  friend tarn::Result<ReplayIndex> index_replay(const tarn_runtime::CardProfile&,
                                                const tarn_runtime::CardProfileLayout&,
                                                const tarn_runtime::CardSamples&, const ReplayOptions&);
  std::shared_ptr<const replay_detail::IndexData> data_;
};

// The index of a card's compact profile and its decoded samples, on
// options.threads threads, the same for any thread count. Fails only when
// the samples' clock is 0 Hz; stops with an internal error when the samples
// or the layout do not match the card.
[[nodiscard]] tarn::Result<ReplayIndex> index_replay(const tarn_runtime::CardProfile& card,
                                                     const tarn_runtime::CardProfileLayout& layout,
                                                     const tarn_runtime::CardSamples& samples,
                                                     const ReplayOptions& options = {});

struct ReplayTile {
  std::uint64_t measured_span_cycles{};
  std::uint64_t baseline_span_cycles{};  // replayed without a change
  std::uint64_t predicted_span_cycles{};
  // Where it starts in the replay's frame, and whether it takes part in
  // any synchronisation.
  std::uint64_t start_cycles{};
  bool synchronised{};
  friend bool operator==(const ReplayTile&, const ReplayTile&) = default;
};

struct ReplaySync {
  std::uint32_t phase{};
  std::uint32_t epoch{};
  std::size_t tiles{};  // taking part, paired
  // The attribution's gating tile (the shortest wait), and the tile that
  // arrives last in the replay (the lowest of equals); none without tiles.
  std::optional<std::size_t> measured_gating_tile;
  std::optional<std::size_t> predicted_gating_tile;
  bool gating_changed{};
  std::uint32_t latency_cycles{};  // the measured gating tile's wait
  // Departures in the replay's frame, without and with the change.
  std::uint64_t baseline_departure_cycles{};
  std::uint64_t predicted_departure_cycles{};
  // Waits over the tiles taking part: measured, and predicted.
  std::uint64_t measured_wait_cycles{};
  std::uint64_t predicted_wait_cycles{};
  // The largest |measured - replayed departure| over its tiles, replayed
  // without a change: 0 where the model fits.
  std::uint64_t residual_cycles{};
  friend bool operator==(const ReplaySync&, const ReplaySync&) = default;
};

struct CardReplay {
  TimeBase time_base;
  // The longest tile span: measured, replayed without a change, and with it.
  std::uint64_t measured_run_cycles{};
  std::uint64_t baseline_run_cycles{};
  std::uint64_t predicted_run_cycles{};
  std::vector<ReplayTile> tiles;  // by card tile
  std::vector<ReplaySync> syncs;  // by phase, then epoch
  // After the change, as the attribution takes it: stretch by stretch the
  // tile arriving last, its steps (a median tile's: the median tile's) with
  // their changed cycles, its gaps, and the barrier's latency as its
  // synchronisation step; card_cycles are the changed cycles over the card,
  // a synchronisation's change of wait counted to its gating tile's group.
  CriticalPath critical_path;

  // baseline - predicted: what the change saves (below 0: what it costs).
  [[nodiscard]] std::int64_t saving_cycles() const noexcept;
  // measured - baseline: what the model leaves unexplained of the run.
  [[nodiscard]] std::int64_t run_residual_cycles() const noexcept;
  // The largest |measured - baseline span| over the tiles.
  [[nodiscard]] std::uint64_t largest_tile_residual_cycles() const noexcept;
  friend bool operator==(const CardReplay&, const CardReplay&) = default;
};

// The run replayed with `changes` (none: the baseline itself). Errors
// (invalid input), each beginning with the change's text (where it has
// one), the steps named as the change names them:
//   "TEXT: no step has kernel \"K\"" (operation \"O\", kind K)
//   "TEXT: only synchronisation steps have operation \"O\"; their waits are what the replay works out"
//   "TEXT: synchronisation waits are what the replay works out; they cannot be changed"
//   "TEXT: tile T is past the card's N tiles"
[[nodiscard]] tarn::Result<CardReplay> replay_card(const ReplayIndex& index, std::span<const ReplayChange> changes);

}  // namespace tarn_report
