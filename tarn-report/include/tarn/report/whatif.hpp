// What a change would do to a run, and, once the change is made and the
// run measured again, how far the prediction held: the replay of
// replay.hpp, put together for `tarn whatif` and capture.whatif() in
// Python. Its renderings are apart: whatif_text.hpp (whatif.txt),
// whatif_json.hpp (whatif.json) and the tables of whatif_tables.hpp.
//
//   auto index = tarn_report::index_replay(card.card, card.layout, samples);
//   auto change = tarn_report::parse_replay_change("gemm_f32_accumulate:1/2");
//   auto predicted = tarn_report::what_if(*index, std::span(&*change, 1));
//   // and against a run measured after making the change:
//   if (auto comparable = tarn_report::check_comparable(run, after, "run", "after"); !comparable) ...
//   auto checked = tarn_report::what_if(*index, std::span(&*change, 1), &*after_index);
//
// The new run is read as the replay reads any run: its tiles' measured
// spans, and its synchronisations' gating tiles and departures as its own
// replay without a change puts them (where its counters fit the model,
// its measured departures; its own residual says where they do not). Its
// tiles are matched with the run's by position, its synchronisations by
// (phase, epoch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/report/card_diff.hpp"
#include "tarn/report/replay.hpp"
#include "tarn/report/replay_change.hpp"

namespace tarn_report {

// The run measured after making the change, beside the prediction.
struct WhatIfAgainst {
  CardReplay replay;  // the new run replayed without a change
  // By synchronisation of the run: the new run's of the same (phase,
  // epoch), none where it has none.
  std::vector<std::optional<std::size_t>> syncs;
  std::size_t unmatched_syncs{};  // the new run's synchronisations that the run does not have

  // The prediction less the new run's measured length.
  [[nodiscard]] std::int64_t run_error_cycles(const CardReplay& predicted) const noexcept;
  friend bool operator==(const WhatIfAgainst&, const WhatIfAgainst&) = default;
};

struct WhatIf {
  std::vector<std::string> changes;  // the changes' texts, in order
  CardReplay replay;                 // the run replayed with them
  std::optional<WhatIfAgainst> against;

  // Synchronisations whose gating tile the change moves.
  [[nodiscard]] std::size_t gating_changes() const noexcept;
  // Synchronisations whose replay without a change misses a measured
  // departure, and the largest such miss.
  [[nodiscard]] std::size_t syncs_with_residual() const noexcept;
  [[nodiscard]] std::uint64_t largest_sync_residual_cycles() const noexcept;
  // Whether the replay without a change gives back the measured run: its
  // length, every tile's span and every departure.
  [[nodiscard]] bool fits() const noexcept;
  friend bool operator==(const WhatIf&, const WhatIf&) = default;
};

// Whether two runs can be compared: one clock, one tile count, one layout
// of the card. Errors (invalid input), the runs named by `run_name` and
// `against_name`, as `tarn diff` words them:
//   "captures differ in clock: RUN at N Hz, AGAINST at M Hz"
//   "captures differ in tile count: RUN has N tiles, AGAINST has M"
//   "captures differ in card layout: tile T is physical tile A in RUN and B in AGAINST"
[[nodiscard]] tarn::Result<void> check_comparable(const RunView& run, const RunView& against, std::string_view run_name,
                                                  std::string_view against_name);

// The run of `run` replayed with `changes`, and, where `against` (the
// index of a run that check_comparable accepts) is given, the new run
// beside it. Errors are replay_card's: each names its change by its text.
// Runs of different tile counts or clocks stop with an internal error.
[[nodiscard]] tarn::Result<WhatIf> what_if(const ReplayIndex& run, std::span<const ReplayChange> changes,
                                           const ReplayIndex* against = nullptr);

}  // namespace tarn_report
