#include "tarn/report/whatif_text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "table_text.hpp"
#include "tarn/base/text.hpp"
#include "tarn/report/readable.hpp"
#include "tarn/report/whatif_tables.hpp"
#include "text_safety.hpp"

namespace tarn_report {
namespace {

constexpr std::size_t kRowsShown = 20;

std::uint64_t magnitude(std::int64_t value) {
  return value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
}

std::int64_t difference(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
}

double ratio(double part, double whole) { return whole == 0 ? 0.0 : part / whole; }

// The rows of `count` by `size` (largest first, the first of equals
// first), those whose size is 0 left out, at most `most`.
template <class Size>
std::vector<std::size_t> largest(std::size_t count, std::size_t most, Size&& size) {
  std::vector<std::size_t> rows(count);
  std::iota(rows.begin(), rows.end(), std::size_t{0});
  std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return size(a) > size(b); });
  std::size_t kept = 0;
  while (kept < rows.size() && kept < most && size(rows[kept]) > 0) ++kept;
  rows.resize(kept);
  return rows;
}

void more(std::string& out, std::size_t shown, std::size_t all, std::string_view what) {
  if (all > shown) {
    out.append("... and ").append(tarn::text::decimal(all - shown)).append(" more ").append(what);
    out.append(" (whatif.json holds them all)\n");
  }
}

}  // namespace

std::string whatif_summary(const WhatIf& what_if) {
  const CardReplay& replay = what_if.replay;
  const std::uint64_t hz = replay.time_base.clock_hz;
  const auto time = [hz](double cycles) { return readable_time(cycles, hz); };
  std::string out;
  if (what_if.changes.empty()) {
    out.append("What if: no change (the run replayed as it is)\n");
  } else {
    out.append(what_if.changes.size() == 1 ? "What if: " : "What if, in this order:");
    for (const auto& text : what_if.changes) {
      if (what_if.changes.size() > 1) out.append("\n  ");
      detail::append_display_text(out, text);
    }
    out.append("\n");
  }
  const double measured = static_cast<double>(replay.measured_run_cycles);
  const double replayed = static_cast<double>(replay.baseline_run_cycles);
  const double predicted = static_cast<double>(replay.predicted_run_cycles);
  out.append("\nRun: ").append(time(measured)).append(" measured, ");
  out.append(time(replayed)).append(" replayed without a change, ");
  out.append(time(predicted)).append(" predicted (").append(readable_change(replayed, predicted));
  const std::int64_t saving = replay.saving_cycles();
  out.append(saving >= 0 ? ": saves " : ": costs ").append(time(static_cast<double>(magnitude(saving)))).append(").\n");

  if (what_if.fits()) {
    out.append(
        "The model fits: replayed without a change, the run gives back its measured length, every tile's span and "
        "every synchronisation's departure to the cycle.\n");
  } else {
    const std::int64_t residual = replay.run_residual_cycles();
    out.append("RESIDUAL: replayed without a change, the run does not give back the measured run. ");
    if (residual == 0) {
      out.append("Its length comes back");
    } else {
      out.append("The replay is ").append(time(static_cast<double>(magnitude(residual))));
      out.append(residual > 0 ? " shorter" : " longer").append(" than measured");
    }
    out.append("; a tile's span differs by up to ")
        .append(time(static_cast<double>(replay.largest_tile_residual_cycles())));
    out.append(", and ").append(tarn::text::decimal(what_if.syncs_with_residual())).append(" of ");
    out.append(tarn::text::decimal(replay.syncs.size())).append(" synchronisations' departures by up to ");
    out.append(time(static_cast<double>(what_if.largest_sync_residual_cycles())));
    out.append(". The model leaves that much unexplained; the prediction is reckoned against the replay.\n");
  }
  out.append("Synchronisations whose gating tile the change moves: ")
      .append(tarn::text::decimal(what_if.gating_changes()))
      .append(" of ")
      .append(tarn::text::decimal(replay.syncs.size()))
      .append(".\n");

  if (what_if.against) {
    const WhatIfAgainst& after = *what_if.against;
    const double actual = static_cast<double>(after.replay.measured_run_cycles);
    const std::int64_t error = after.run_error_cycles(replay);
    out.append("\nMeasured after the change: ").append(time(actual)).append("; the prediction is ");
    if (error == 0) {
      out.append("exact");
    } else {
      out.append(time(static_cast<double>(magnitude(error)))).append(error < 0 ? " short" : " long");
      out.append(" (").append(readable_change(actual, predicted)).append(")");
    }
    out.append(".\n");
    std::uint64_t worst_tile = 0;
    double worst_share = 0;
    std::size_t worst_at = 0;
    for (std::size_t t = 0; t < replay.tiles.size(); ++t) {
      const std::uint64_t span = after.replay.tiles[t].measured_span_cycles;
      const std::uint64_t miss = magnitude(difference(replay.tiles[t].predicted_span_cycles, span));
      worst_share = std::max(worst_share, ratio(static_cast<double>(miss), static_cast<double>(span)));
      if (miss > worst_tile) {
        worst_tile = miss;
        worst_at = t;
      }
    }
    out.append("Tiles: every predicted span within ").append(readable_share(worst_share));
    out.append(" of the measured one");
    if (worst_tile > 0) {
      out.append(" (the largest miss ").append(time(static_cast<double>(worst_tile)));
      out.append(", tile ").append(tarn::text::decimal(worst_at)).append(")");
    }
    std::size_t matched = 0;
    std::size_t as_predicted = 0;
    std::uint64_t worst_departure = 0;
    for (std::size_t s = 0; s < replay.syncs.size(); ++s) {
      const ReplaySync* sync = table::whatif_detail::matched(what_if, s);
      if (sync == nullptr) continue;
      ++matched;
      if (sync->measured_gating_tile == replay.syncs[s].predicted_gating_tile) ++as_predicted;
      worst_departure =
          std::max(worst_departure,
                   magnitude(difference(replay.syncs[s].predicted_departure_cycles, sync->baseline_departure_cycles)));
    }
    out.append(".\nSynchronisations: ").append(tarn::text::decimal(as_predicted)).append(" of ");
    out.append(tarn::text::decimal(matched)).append(" gating tiles as predicted, every departure within ");
    out.append(time(static_cast<double>(worst_departure)));
    const std::size_t missing = replay.syncs.size() - matched;
    if (missing > 0) out.append("; ").append(tarn::text::decimal(missing)).append(" not in the new run");
    if (after.unmatched_syncs > 0) {
      out.append("; ").append(tarn::text::decimal(after.unmatched_syncs)).append(" of the new run's not in the run");
    }
    out.append(".\n");
    if (const std::int64_t residual = after.replay.run_residual_cycles(); residual != 0) {
      out.append("The new run's own replay leaves ").append(time(static_cast<double>(magnitude(residual))));
      out.append(" of its length unexplained.\n");
    }
  }
  return out;
}

std::string whatif_text(const WhatIf& what_if) {
  const CardReplay& replay = what_if.replay;
  const std::uint64_t hz = replay.time_base.clock_hz;
  const auto time = [hz](double cycles) { return readable_time(cycles, hz); };
  std::string out = whatif_summary(what_if);

  const auto moved = largest(replay.syncs.size(), kRowsShown,
                             [&](std::size_t s) { return replay.syncs[s].gating_changed ? std::uint64_t{1} : 0; });
  if (!moved.empty()) {
    // In phase and epoch order.
    std::vector<std::size_t> rows = moved;
    std::sort(rows.begin(), rows.end());
    out.append("\nSynchronisations whose gating tile the change moves\n\n");
    out.append(detail::table_text(table::kWhatIfSyncs, what_if, rows, "-"));
    more(out, rows.size(), what_if.gating_changes(), "synchronisations");
  }

  const auto changed = largest(replay.tiles.size(), kRowsShown, [&](std::size_t t) {
    return magnitude(difference(replay.tiles[t].predicted_span_cycles, replay.tiles[t].baseline_span_cycles));
  });
  if (!changed.empty()) {
    std::size_t all = 0;
    for (const ReplayTile& tile : replay.tiles) all += tile.predicted_span_cycles != tile.baseline_span_cycles;
    out.append("\nTiles whose span changes most\n\n");
    out.append(detail::table_text(table::kWhatIfTiles, what_if, changed));
    more(out, changed.size(), all, "tiles");
  }

  const auto& groups = replay.critical_path.kernels;
  std::vector<std::size_t> path_rows;
  for (std::size_t r = 0; r < groups.size() && path_rows.size() < 10; ++r) {
    if (groups[r].path_cycles > 0) path_rows.push_back(r);
  }
  if (replay.critical_path.gap_cycles > 0) path_rows.push_back(groups.size());
  out.append("\nThe critical path after the change: ")
      .append(time(static_cast<double>(replay.critical_path.length_cycles)));
  out.append("\n\n");
  out.append(detail::table_text(table::kWhatIfPath, what_if, path_rows));

  if (what_if.against) {
    const WhatIfAgainst& after = *what_if.against;
    const auto missed = largest(replay.tiles.size(), kRowsShown, [&](std::size_t t) {
      return magnitude(difference(replay.tiles[t].predicted_span_cycles, after.replay.tiles[t].measured_span_cycles));
    });
    if (!missed.empty()) {
      out.append("\nTiles predicted least well\n\n");
      out.append(detail::table_text(table::kWhatIfAgainstTiles, what_if, missed));
    }
    // Gating tiles not as predicted first, then the largest departure errors.
    const auto off = largest(replay.syncs.size(), kRowsShown, [&](std::size_t s) -> std::uint64_t {
      const ReplaySync* sync = table::whatif_detail::matched(what_if, s);
      if (sync == nullptr) return UINT64_MAX;
      const std::uint64_t miss =
          magnitude(difference(replay.syncs[s].predicted_departure_cycles, sync->baseline_departure_cycles));
      return sync->measured_gating_tile != replay.syncs[s].predicted_gating_tile ? UINT64_MAX / 2 + miss / 2 : miss / 2;
    });
    if (!off.empty()) {
      out.append("\nSynchronisations predicted least well\n\n");
      out.append(detail::table_text(table::kWhatIfAgainstSyncs, what_if, off, "-"));
    }
  }
  return out;
}

}  // namespace tarn_report
