/*
 * Writes the report section on what would speed up the run: a sentence with the top opportunity, a
 * table of step groups and a table of straggling tiles. Both tables stop at max_rows and pass the
 * number of rows left out, with the matching CSV, to table_end. The rows are shown in the order
 * they arrive, so the caller must supply them with the largest saving first.
 */
#include "opportunity_section.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "tarn/base/text.hpp"

namespace tarn_report::detail {

void opportunity_section(Html& html, const table::OpportunityRows& rows, std::size_t max_rows,
                         std::string_view steps_csv, std::string_view tiles_csv) {
  const ReplayOpportunities& all = *rows.opportunities;
  html.raw("<h2>What would help most</h2>\n");
  std::string top = table::top_opportunity(rows).what;
  // The cast to unsigned char is required, as toupper is undefined for negative char values.
  top[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(top[0])));
  html.element("p", top + ".");
  html.raw("\n");
  html.element("p class=\"note\"",
               "The run replayed from its own counters with changed step times: what it would save were each group "
               "of steps, kernel, operation and kind of step 10 % faster, twice as fast, or balanced across tiles "
               "(on every stretch between synchronisations, each tile at the group's mean), against " +
                   html.time(all.baseline_run_cycles) +
                   " replayed without a change; the most saving first. tarn whatif predicts a change in full, tile "
                   "by tile and synchronisation by synchronisation, from the text in the last column.");
  html.raw("\n");
  html.table_head("opportunities", {"scope", "kind", "operation", "kernel", "card time", "10 % faster", "twice as fast",
                                    "balanced", "best change"});
  const std::size_t shown = std::min(all.steps.size(), max_rows);
  // Savings are signed, so a change that would slow the run down keeps its minus sign.
  const auto saving = [&](std::int64_t cycles) { html.cell_time(static_cast<double>(cycles)); };
  for (std::size_t r = 0; r < shown; ++r) {
    const StepOpportunity& row = all.steps[r];
    html.raw("<tr>");
    html.cell(table::opportunity_detail::scope_name(row.scope));
    // A group that does not fix a kind, operation or kernel gets an empty cell there.
    html.cell(row.steps.kind ? tarn_package::to_string(*row.steps.kind) : std::string_view{});
    html.cell(row.steps.operation.value_or(""));
    html.cell(row.steps.kernel.value_or(""));
    html.cell_time(row.card_cycles);
    saving(row.tenth_faster_saving_cycles);
    saving(row.twice_faster_saving_cycles);
    saving(row.balanced_saving_cycles);
    // best_change runs parallel to the steps, so it takes the row number.
    html.cell(rows.best_change[r]);
    html.raw("</tr>\n");
  }
  html.table_end(all.steps.size() - shown, "rows", steps_csv);

  html.element("p class=\"note\"",
               "The tiles whose straggling costs most: what the run would save were each tile's steps, stretch by "
               "stretch, those of the stretch's median tile.");
  html.raw("\n");
  html.table_head("opportunity-tiles", {"tile", "physical tile", "span", "saving", "of the run", "change"});
  std::size_t straggling = 0;
  // Stops at the first tile that saves nothing, which relies on the descending order: savings of
  // 900, 40 and 0 show two rows and report one as left out.
  while (straggling < all.tiles.size() && straggling < max_rows && all.tiles[straggling].saving_cycles > 0)
    ++straggling;
  for (std::size_t r = 0; r < straggling; ++r) {
    const TileOpportunity& row = all.tiles[r];
    // physical_tiles is indexed by logical tile, whereas tile_change below goes by row; swapping
    // the two would label the wrong tiles.
    const std::uint32_t physical = rows.physical_tiles[row.tile];
    html.raw("<tr>");
    html.cell(tarn::text::decimal(row.tile), tarn::text::decimal(row.tile));
    html.cell(tarn::text::decimal(physical), tarn::text::decimal(physical));
    html.cell_time(row.baseline_span_cycles);
    saving(row.saving_cycles);
    html.cell_share(rows.share(row.saving_cycles));
    html.cell(rows.tile_change[r]);
    html.raw("</tr>\n");
  }
  html.table_end(all.tiles.size() - straggling, "tiles", tiles_csv);
}

}  // namespace tarn_report::detail
