/*
 * Renders an attribution as a plain-text report. A summary paragraph comes first, then up to three
 * tables: costly synchronisations, gating steps and the critical path by kernel, each left out
 * when it has nothing to show. All sections append to one string, and the cycle counts formatted
 * here share one lambda bound to the clock rate. Kernel, label and operation names in the first
 * two tables go through append_display_text.
 */
#include "tarn/report/attribution_text.hpp"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <vector>

#include "table_text.hpp"
#include "tarn/base/text.hpp"
#include "tarn/report/attribution_tables.hpp"
#include "tarn/report/readable.hpp"
#include "text_safety.hpp"
#include "text_table.hpp"

namespace tarn_report {
namespace {

// A whole of 0 gives 0.0, so a run of 0 cycles yields a share instead of a division by zero.
double ratio(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

std::string display(std::string_view text) {
  std::string out;
  detail::append_display_text(out, text);
  return out;
}

std::string step_text(const NamedStep& step) {
  std::string out(tarn_package::to_string(step.kind));
  out.append(" ");
  detail::append_display_text(out, step.operation);
  return out;
}

}  // namespace

std::string attribution_text(const CardAttribution& attribution) {
  const std::uint64_t hz = attribution.time_base.clock_hz;
  const auto time = [hz](std::uint64_t cycles) { return readable_time(static_cast<double>(cycles), hz); };
  const CriticalPath& path = attribution.critical_path;
  std::string out;
  out.append(readable_count(static_cast<double>(attribution.samples)))
      .append(" samples on ")
      .append(readable_count(static_cast<double>(attribution.tiles.size())))
      .append(" tiles at ")
      .append(readable_count(static_cast<double>(hz)))
      .append("Hz; the longest tile ran ")
      .append(time(path.run_cycles))
      .append(".\nTiles waited at synchronisations for ")
      .append(readable_share(attribution.wait_share()))
      .append(" of their time (")
      .append(time(attribution.wait_cycles()))
      .append(" summed over tiles) at ")
      .append(readable_count(static_cast<double>(attribution.syncs.size())))
      .append(" synchronisations.\nThe critical path is ")
      .append(time(path.length_cycles))
      .append(" long (")
      .append(readable_share(ratio(path.length_cycles, path.run_cycles)))
      .append(" of the longest tile's run).\n");
  // Counted first so that the sentence about left-out tiles appears only when there are some.
  std::size_t unpaired = 0;
  for (const TileAttribution& tile : attribution.tiles) unpaired += tile.paired ? 0 : 1;
  if (unpaired > 0) {
    out.append(readable_count(static_cast<double>(unpaired)))
        .append(" tiles whose synchronisations cannot be paired with the others' are left out of them.\n");
  }

  constexpr std::size_t kTop = 10;
  std::vector<const SyncAttribution*> costly;
  for (const SyncAttribution& sync : attribution.syncs) {
    // Keeping only synchronisations with a gating tile is what lets the rows below dereference
    // gating_tile unchecked.
    if (sync.gating_tile) costly.push_back(&sync);
  }
  // Capped by the list's size so that the sort's middle iterator stays in range: 3 candidates give
  // 3, 25 give 10.
  const std::size_t shown = std::min(kTop, costly.size());
  std::partial_sort(costly.begin(), costly.begin() + static_cast<std::ptrdiff_t>(shown), costly.end(),
                    [](const SyncAttribution* a, const SyncAttribution* b) {
                      // Longest total wait first. Equal waits fall back to phase, then epoch,
                      // because partial_sort does not keep the order of equal elements and the
                      // report would otherwise depend on it.
                      if (a->total_wait_cycles != b->total_wait_cycles)
                        return a->total_wait_cycles > b->total_wait_cycles;
                      return std::tie(a->phase, a->epoch) < std::tie(b->phase, b->epoch);
                    });
  // Past the first `shown` entries the order is unspecified, so they are dropped before any row is
  // built.
  costly.resize(shown);
  if (!costly.empty()) {
    out.append("\nSynchronisations that cost the most wait\n\n");
    std::vector<std::vector<std::string>> rows;
    for (const SyncAttribution* sync : costly) {
      // Stands in when the gating step is unknown: kernel and label then come from this default
      // step, while the late step cell shows "-".
      const NamedStep none;
      const NamedStep& step = sync->gating_step ? *sync->gating_step : none;
      rows.push_back({tarn::text::decimal(sync->phase), tarn::text::decimal(sync->epoch), time(sync->total_wait_cycles),
                      time(sync->spread_cycles()), tarn::text::decimal(*sync->gating_tile),
                      sync->gating_step ? step_text(step) : std::string("-"), display(step.kernel),
                      display(step.label)});
    }
    out.append(detail::layout_table({{"phase", true},
                                     {"epoch", true},
                                     {"total wait", true},
                                     {"spread", true},
                                     {"gating tile", true},
                                     {"late step", false},
                                     {"kernel", false},
                                     {"label", false}},
                                    rows));
  }
  if (!attribution.gating_kernels.empty()) {
    out.append("\nSteps that gate most often\n\n");
    std::vector<std::vector<std::string>> rows;
    // Takes the first ten in the order the attribution holds them; nothing is sorted here.
    for (std::size_t i = 0; i < std::min(kTop, attribution.gating_kernels.size()); ++i) {
      const GatingKernel& gating = attribution.gating_kernels[i];
      rows.push_back({step_text(gating.step), display(gating.step.kernel), tarn::text::decimal(gating.syncs),
                      time(gating.total_wait_cycles), tarn::text::decimal(gating.tile), display(gating.step.label)});
    }
    out.append(detail::layout_table(
        {{"step", false}, {"kernel", false}, {"gates", true}, {"wait", true}, {"tile", true}, {"label", false}}, rows));
  }
  if (path.length_cycles > 0) {
    out.append("\nThe critical path by kernel\n\n");
    // The groups on the path, then its gaps: critical-path.csv's rows.
    std::vector<std::size_t> rows;
    // Rows are indexes into path.kernels. Stopping at the first group with no path cycles relies
    // on the groups that have some coming before it.
    for (std::size_t k = 0; k < path.kernels.size(); ++k) {
      if (rows.size() == kTop || path.kernels[k].path_cycles == 0) break;
      rows.push_back(k);
    }
    // The index one past the last kernel selects the gaps row, which is not counted against kTop.
    // With path cycles 50, 20 and 0 plus a gap, the rows are 0, 1 and 3.
    if (path.gap_cycles > 0) rows.push_back(path.kernels.size());
    out.append(detail::table_text(table::kCriticalPath, attribution, rows));
  }
  return out;
}

}  // namespace tarn_report
