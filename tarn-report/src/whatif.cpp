#include "tarn/report/whatif.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

namespace tarn_report {

std::int64_t WhatIfAgainst::run_error_cycles(const CardReplay& predicted) const noexcept {
  return static_cast<std::int64_t>(predicted.predicted_run_cycles) -
         static_cast<std::int64_t>(replay.measured_run_cycles);
}

std::size_t WhatIf::gating_changes() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(replay.syncs.begin(), replay.syncs.end(), [](const ReplaySync& s) { return s.gating_changed; }));
}

std::size_t WhatIf::syncs_with_residual() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(replay.syncs.begin(), replay.syncs.end(), [](const ReplaySync& s) { return s.residual_cycles; }));
}

std::uint64_t WhatIf::largest_sync_residual_cycles() const noexcept {
  std::uint64_t largest = 0;
  for (const ReplaySync& sync : replay.syncs) largest = std::max(largest, sync.residual_cycles);
  return largest;
}

bool WhatIf::fits() const noexcept {
  return replay.run_residual_cycles() == 0 && replay.largest_tile_residual_cycles() == 0 && syncs_with_residual() == 0;
}

tarn::Result<void> check_comparable(const RunView& run, const RunView& against, std::string_view run_name,
                                    std::string_view against_name) {
  const std::string a(run_name);
  const std::string b(against_name);
  if (run.samples.clock_hz() != against.samples.clock_hz()) {
    return tarn::fail("captures differ in clock: " + a + " at " + std::to_string(run.samples.clock_hz()) + " Hz, " + b +
                      " at " + std::to_string(against.samples.clock_hz()) + " Hz");
  }
  if (run.card.tile_count() != against.card.tile_count()) {
    return tarn::fail("captures differ in tile count: " + a + " has " + std::to_string(run.card.tile_count()) +
                      " tiles, " + b + " has " + std::to_string(against.card.tile_count()));
  }
  const std::size_t tiles = std::min(run.layout.tiles.size(), against.layout.tiles.size());
  for (std::size_t t = 0; t < tiles; ++t) {
    const auto first = run.layout.tiles[t].physical_tile;
    const auto second = against.layout.tiles[t].physical_tile;
    if (first != second) {
      return tarn::fail("captures differ in card layout: tile " + std::to_string(t) + " is physical tile " +
                        std::to_string(first) + " in " + a + " and " + std::to_string(second) + " in " + b);
    }
  }
  return {};
}

tarn::Result<WhatIf> what_if(const ReplayIndex& run, std::span<const ReplayChange> changes,
                             const ReplayIndex* against) {
  auto replay = replay_card(run, changes);
  if (!replay) return std::unexpected(replay.error());
  WhatIf out{.changes = {}, .replay = std::move(*replay), .against = std::nullopt};
  for (const ReplayChange& change : changes) out.changes.push_back(change.text);
  if (against == nullptr) return out;

  if (against->tile_count() != run.tile_count()) tarn::internal_error("what_if: runs of different tile counts");
  auto measured = replay_card(*against, {});
  if (!measured) return std::unexpected(measured.error());
  if (measured->time_base != out.replay.time_base) tarn::internal_error("what_if: runs of different clocks");
  WhatIfAgainst after{.replay = std::move(*measured), .syncs = {}, .unmatched_syncs = 0};
  // Both by phase, then epoch: one walk pairs them.
  const auto& mine = out.replay.syncs;
  const auto& theirs = after.replay.syncs;
  after.syncs.assign(mine.size(), std::nullopt);
  std::size_t j = 0;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    const auto key = std::tie(mine[i].phase, mine[i].epoch);
    while (j < theirs.size() && std::tie(theirs[j].phase, theirs[j].epoch) < key) {
      ++after.unmatched_syncs;
      ++j;
    }
    if (j < theirs.size() && std::tie(theirs[j].phase, theirs[j].epoch) == key) after.syncs[i] = j++;
  }
  after.unmatched_syncs += theirs.size() - j;
  out.against = std::move(after);
  return out;
}

}  // namespace tarn_report
