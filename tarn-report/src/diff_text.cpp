/*
 * Writes the comparison as plain text for a terminal: a verdict line, a summary of the runs and
 * the critical path, then up to four tables, each left out with its heading when it has no rows.
 * The kernel and path tables are built cell by cell into the shared rows vector, which is emptied
 * between the two. The tables of unmatched steps and synchronisations come from common definitions
 * instead, and diff_text only passes the indices of the rows to show. Row limits are fixed here,
 * and only flagged kernels may exceed theirs.
 */
#include "tarn/report/diff_text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

#include "json_number.hpp"
#include "table_text.hpp"
#include "tarn/base/text.hpp"
#include "tarn/report/diff_tables.hpp"
#include "tarn/report/readable.hpp"
#include "text_safety.hpp"
#include "text_table.hpp"

namespace tarn_report {
namespace {

std::string display(std::string_view text) {
  std::string out;
  detail::append_display_text(out, text);
  return out;
}

// Lists the tiles changed in one direction, at most the given number, and counts the rest. With a
// limit of 2, matching tiles 3, 5, 9 and 12 give "3 5 and 2 more". The result is empty when no
// tile matches, which the caller uses to drop the phrase.
std::string tile_list(const KernelDiff& kernel, Change change, std::size_t most) {
  std::string out;
  std::size_t listed = 0;
  std::size_t left = 0;
  for (const auto& tile : kernel.tiles) {
    if (tile.change != change) continue;
    // Goes on instead of leaving the loop, because the remaining matches still have to be counted.
    if (listed == most) {
      ++left;
      continue;
    }
    if (listed++ > 0) out.append(" ");
    tarn::text::append_decimal(out, tile.tile);
  }
  if (left > 0) out.append(" and ").append(std::to_string(left)).append(" more");
  return out;
}

}  // namespace

std::string diff_text(const CardDiff& diff) {
  const std::uint64_t hz = diff.time_base.clock_hz;
  const auto time = [hz](double cycles) { return readable_time(cycles, hz); };
  std::string out;
  const std::size_t regressions = diff.regressions();
  const std::size_t improvements = diff.improvements();
  // The first word depends on regressions alone, so a report with only improvements starts with
  // "OK: ". The counts and the thresholds behind them follow on the same line.
  out.append(regressions > 0 ? "REGRESSION: " : "OK: ")
      .append(std::to_string(regressions))
      .append(regressions == 1 ? " kernel regressed, " : " kernels regressed, ")
      .append(std::to_string(improvements))
      .append(improvements == 1 ? " improved" : " improved")
      .append(" (changes above ")
      .append(detail::json_number(diff.options.threshold_percent))
      .append(" % and ")
      .append(std::to_string(diff.options.min_cycles))
      .append(" cycles");
  // The spread is part of the test only when there are several base runs; one run has none.
  if (diff.runs.base > 1) out.append(" and the spread of ").append(std::to_string(diff.runs.base)).append(" base runs");
  out.append(")\n");
  out.append(std::to_string(diff.runs.base))
      .append(diff.runs.base == 1 ? " base run, " : " base runs, ")
      .append(std::to_string(diff.runs.next))
      .append(diff.runs.next == 1 ? " new run; " : " new runs; ")
      .append(readable_count(static_cast<double>(diff.matched_steps)))
      .append(" steps matched, ")
      .append(readable_count(static_cast<double>(diff.unmatched_steps.base)))
      .append(" only in the base, ")
      .append(readable_count(static_cast<double>(diff.unmatched_steps.next)))
      .append(" only in the new run.\n");
  const PathDiff& path = diff.critical_path;
  out.append("Run: ")
      .append(time(static_cast<double>(path.run_cycles.base)))
      .append(" -> ")
      .append(time(static_cast<double>(path.run_cycles.next)))
      .append(" (")
      .append(readable_change(static_cast<double>(path.run_cycles.base), static_cast<double>(path.run_cycles.next)))
      .append("); critical path ")
      .append(time(static_cast<double>(path.length_cycles.base)))
      .append(" -> ")
      .append(time(static_cast<double>(path.length_cycles.next)))
      .append(".\n");

  std::vector<std::vector<std::string>> rows;
  for (const KernelDiff& kernel : diff.kernels) {
    const bool flagged = kernel.regressed() || kernel.improved();
    // Ends at the first unflagged kernel once 20 rows exist. With 5 flagged kernels, up to 15
    // others fill the table; with 25 flagged, all 25 are shown and no others. This needs flagged
    // kernels to come first in diff.kernels, since one behind the break would be lost.
    if (!flagged && rows.size() >= 20) break;
    std::string verdict = kernel.regressed() ? "regression" : kernel.improved() ? "improvement" : "";
    // Overrides the choice above, which would otherwise report only the regression.
    if (kernel.regressed() && kernel.improved()) verdict = "both";
    std::string where;
    if (kernel.change != Change::None) where = "card";
    const std::string regressed_tiles = tile_list(kernel, Change::Regression, 8);
    const std::string improved_tiles = tile_list(kernel, Change::Improvement, 8);
    // The separator is added only after earlier text, so a kernel flagged over the card and on
    // single tiles reads "card; slower on 3 5; faster on 9".
    if (!regressed_tiles.empty()) where.append(where.empty() ? "" : "; ").append("slower on ").append(regressed_tiles);
    if (!improved_tiles.empty()) where.append(where.empty() ? "" : "; ").append("faster on ").append(improved_tiles);
    // The twelve cells must keep the order of the twelve headings passed to layout_table below.
    // The total is subtracted as doubles, because the unsigned counts would wrap when the new run
    // is faster.
    rows.push_back({verdict, std::string(tarn_package::to_string(kernel.kind)), display(kernel.name),
                    readable_count(static_cast<double>(kernel.figures.base.count)),
                    readable_count(static_cast<double>(kernel.figures.next.count)),
                    time(kernel.figures.base.median_cycles), time(kernel.figures.next.median_cycles),
                    readable_change(kernel.figures.base.median_cycles, kernel.figures.next.median_cycles),
                    time(kernel.figures.base.p90_cycles), time(kernel.figures.next.p90_cycles),
                    readable_time_change(static_cast<double>(kernel.figures.next.total_cycles) -
                                             static_cast<double>(kernel.figures.base.total_cycles),
                                         hz),
                    where});
  }
  if (!rows.empty()) {
    out.append("\nKernels\n\n");
    out.append(detail::layout_table({{"change", false},
                                     {"kind", false},
                                     {"kernel", false},
                                     {"base n", true},
                                     {"new n", true},
                                     {"base median", true},
                                     {"new median", true},
                                     {"delta", true},
                                     {"base p90", true},
                                     {"new p90", true},
                                     {"total delta", true},
                                     {"where", false}},
                                    rows));
  }

  if (!diff.unmatched.empty()) {
    out.append("\nUnmatched steps\n\n");
    // Picks rows by index, here simply the first 20 in stored order. With 33 groups the table has
    // 20 rows and the line after it reports 13 more.
    std::vector<std::size_t> shown(std::min<std::size_t>(diff.unmatched.size(), 20));
    std::iota(shown.begin(), shown.end(), std::size_t{0});
    out.append(detail::table_text(table::kDiffUnmatched, diff, shown));
    if (diff.unmatched.size() > shown.size())
      out.append("... and ").append(std::to_string(diff.unmatched.size() - shown.size())).append(" more\n");
  }

  // The ten synchronisations whose wait changed most, the first of equals first.
  std::vector<std::size_t> syncs(diff.syncs.size());
  // Indices are sorted and not the synchronisations, since the comparison is const and table_text
  // selects its rows by index.
  std::iota(syncs.begin(), syncs.end(), std::size_t{0});
  // Compares by size regardless of direction, converting before negating because the most negative
  // 64-bit value cannot be negated as an integer.
  const auto change_size = [&](std::size_t s) {
    const std::int64_t delta = diff.syncs[s].wait_delta();
    return delta < 0 ? -static_cast<double>(delta) : static_cast<double>(delta);
  };
  std::stable_sort(syncs.begin(), syncs.end(),
                   [&](std::size_t a, std::size_t b) { return change_size(a) > change_size(b); });
  std::vector<std::size_t> changed;
  for (const std::size_t s : syncs) {
    // The order is descending by size, so the first zero change means that all later ones are zero
    // too and the loop can stop.
    if (changed.size() == 10 || diff.syncs[s].wait_delta() == 0) break;
    changed.push_back(s);
  }
  if (!changed.empty()) {
    out.append("\nSynchronisations whose wait changed most\n\n");
    out.append(detail::table_text(table::kDiffSyncs, diff, changed, "-"));
  }

  // The kernel rows must go before the vector is reused: they have twelve cells, while the path
  // table has six columns.
  rows.clear();
  for (const auto& kernel : path.kernels) {
    // Takes the first ten groups in the order of path.kernels; nothing is sorted here.
    if (rows.size() == 10) break;
    rows.push_back(
        {std::string(tarn_package::to_string(kernel.kind)), display(kernel.operation), display(kernel.kernel),
         time(static_cast<double>(kernel.path_cycles.base)), time(static_cast<double>(kernel.path_cycles.next)),
         readable_change(static_cast<double>(kernel.path_cycles.base), static_cast<double>(kernel.path_cycles.next))});
  }
  if (!rows.empty()) {
    out.append("\nThe critical path, before and after\n\n");
    out.append(detail::layout_table(
        {{"kind", false}, {"operation", false}, {"kernel", false}, {"base", true}, {"new", true}, {"change", true}},
        rows));
  }
  return out;
}

}  // namespace tarn_report
