/*
 * Builds the HTML report as one string from a ReportPage whose attribution, summary, memory and
 * opportunities may each be absent. report_page picks the clock, creates the Html writer and
 * passes it through the section functions in page order, so the order of calls is the order on the
 * page. facts and links cope with missing parts themselves, while kernels, gating, critical_path
 * and headroom dereference their part and rely on report_page to test it first. Names and labels
 * from the records go through element, cell or text; raw takes markup built here or by the detail
 * helpers.
 */
#include "tarn/report/report_page.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "card_share_map.hpp"
#include "html_page.hpp"
#include "opportunity_section.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/text.hpp"
#include "tarn/report/readable.hpp"
#include "text_safety.hpp"

namespace tarn_report {
namespace {

using detail::exact;
using detail::Html;
using detail::share_of;
using tarn_package::ProfileStepKind;

// What each file beside the page holds.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kFileNotes{{
    {"trace.json", "the timeline trace, one track per tile, for Perfetto's trace viewer"},
    {"trace.json.gz", "the timeline trace, one track per tile, for Perfetto's trace viewer"},
    {"trace.pftrace", "the timeline trace, one track per tile, for Perfetto's trace viewer"},
    {"trace.pftrace.gz", "the timeline trace, one track per tile, for Perfetto's trace viewer"},
    {"summary.txt", "every kernel group, for a terminal"},
    {"summary.csv", "every kernel group, exact cycles"},
    {"attribution.txt", "where the time went, for a terminal"},
    {"attribution.csv", "each tile's time by kind of step, exact cycles"},
    {"syncs.csv", "every synchronisation with its gating tile and step"},
    {"critical-path.csv", "the critical path by kernel group"},
    {"opportunities.csv", "what would help most: every group, kernel, operation and kind, faster or balanced"},
    {"opportunity-tiles.csv", "what would help most: every tile made the median tile"},
    {"memory.json", "the memory profile, every region"},
    {"card-tiles.csv", "each tile's memory by category, and its largest free block"},
    {"card.svg", "the card's tiles by memory in use"},
    {"card-wait.svg", "the card's tiles by synchronisation wait"},
    {"card-busy.svg", "the card's tiles by busy time"},
}};

std::string decimal(std::uint64_t value) { return tarn::text::decimal(value); }

// The name of `file` when the page links to it, for the notes under the
// tables; empty otherwise.
std::string_view linked(const ReportPage& page, std::string_view file) {
  // Returns the caller's own view, not the entry found in page.files, so the result lives as long
  // as the argument does; the callers here pass literals.
  return std::find(page.files.begin(), page.files.end(), file) != page.files.end() ? file : std::string_view{};
}

// Takes the counts from the attribution where there is one and from the summary otherwise. With
// neither, those rows are left out but the list is still opened and closed.
void facts(Html& html, const ReportPage& page) {
  html.raw("<dl class=\"facts\">\n");
  const auto fact = [&](std::string_view name, const std::string& value) {
    html.element("dt", name);
    html.element("dd", value);
    html.raw("\n");
  };
  const CardAttribution* attribution = page.attribution;
  const ProfileSummary* summary = page.summary;
  if (attribution != nullptr) {
    std::uint64_t unplaced = 0;
    for (const auto& tile : attribution->tiles) unplaced = tarn::saturating_add(unplaced, tile.unplaced_samples);
    fact("tiles", readable_count(static_cast<double>(attribution->tiles.size())));
    std::string samples = readable_count(static_cast<double>(attribution->samples));
    // The note on unplaced samples appears only when some tile has them, so a complete profile
    // shows a bare count.
    if (unplaced != 0)
      samples.append(" (").append(readable_count(static_cast<double>(unplaced))).append(" not placed)");
    fact("samples", samples);
  } else if (summary != nullptr) {
    fact("tiles", readable_count(static_cast<double>(summary->tiles)));
    fact("samples", readable_count(static_cast<double>(summary->samples)));
  }
  // The same preference as in report_page, so the clock shown here is the one the Html writer was
  // given. 0 stands for no known clock and drops the row.
  const auto clock_hz = attribution != nullptr ? attribution->time_base.clock_hz
                        : summary != nullptr   ? summary->time_base.clock_hz
                                               : 0;
  if (clock_hz != 0) fact("clock", readable_count(static_cast<double>(clock_hz)) + "Hz");
  if (attribution != nullptr) {
    fact("run length", html.time(attribution->critical_path.run_cycles) + " (the longest tile span)");
    fact("synchronisation wait", readable_share(attribution->wait_share()) + " of the tiles' time");
  }
  if (page.memory != nullptr) {
    // peak_tile yields an index into the memory list, not a tile number, and may yield nothing, in
    // which case the row is left out.
    if (const auto peak = peak_tile(*page.memory)) {
      const TileUsage& top = (*page.memory)[*peak];
      fact("memory peak", readable_bytes(top.bytes_in_use) + " in use on tile " + decimal(top.logical_tile) +
                              " (physical " + decimal(top.physical_tile) + ")");
    }
  }
  html.raw("</dl>\n");
}

// Needs page.summary. The rows keep the order of summary->kernels and nothing is sorted here, so
// that list must arrive by descending total time for the heading and the cut at max_rows to hold.
void kernels(Html& html, const ReportPage& page) {
  const auto& groups = page.summary->kernels;
  html.raw("<h2>Top kernels</h2>\n");
  html.element("p class=\"note\"",
               "Groups of steps by kind, operation and kernel, by total time over every tile; click a heading to "
               "sort.");
  // Eleven headings for the eleven cells of a row below; a column added or removed here needs the
  // same change in the loop.
  html.table_head(
      "kernels", {"kind", "operation", "kernel", "samples", "total", "share", "mean", "median", "min", "max", "tiles"});
  // Never more than the group count, so the unsigned subtraction at the table's end cannot wrap:
  // 250 groups with max_rows 100 leave 150 to report as not shown.
  const std::size_t shown = std::min(groups.size(), page.max_rows);
  for (std::size_t i = 0; i < shown; ++i) {
    const KernelSummary& group = groups[i];
    html.raw("<tr>");
    html.cell(tarn_package::to_string(group.kind));
    html.cell(group.operation);
    html.cell(group.kernel);
    html.cell_count(group.count);
    html.cell_time(group.total_cycles);
    html.cell_share(group.share);
    html.cell_time(group.mean_cycles);
    html.cell_time(group.median_cycles);
    // The braces widen to 64 bits and would refuse to compile if the field's type could lose
    // range.
    html.cell_time(std::uint64_t{group.min_cycles});
    html.cell_time(std::uint64_t{group.max_cycles});
    html.cell_count(group.tiles);
    html.raw("</tr>\n");
  }
  html.table_end(groups.size() - shown, "groups", linked(page, "summary.csv"));
}

// Needs page.attribution. Writes two tables: the gating steps in the order the attribution holds
// them, then the synchronisations sorted here by wait.
void gating(Html& html, const ReportPage& page) {
  const CardAttribution& attribution = *page.attribution;
  html.raw("<h2>What the synchronisations waited for</h2>\n");
  html.element("p class=\"note\"",
               "At each synchronisation the tile that arrived last gates the others; its step before the "
               "synchronisation is what made it late. The steps that gate most, with the tile and label of the "
               "costliest synchronisation each gates:");
  html.table_head("gating", {"kind", "operation", "kernel", "syncs gated", "wait", "tile", "label"});
  const auto& steps = attribution.gating_kernels;
  const std::size_t shown = std::min(steps.size(), page.max_rows);
  for (std::size_t i = 0; i < shown; ++i) {
    const GatingKernel& step = steps[i];
    html.raw("<tr>");
    html.cell(tarn_package::to_string(step.step.kind));
    html.cell(step.step.operation);
    html.cell(step.step.kernel);
    html.cell_count(step.syncs);
    html.cell_time(step.total_wait_cycles);
    html.cell(decimal(step.tile), decimal(step.tile));
    html.cell(step.step.label);
    html.raw("</tr>\n");
  }
  html.table_end(steps.size() - shown, "gating steps", {});

  html.element("p class=\"note\"",
               "The costliest synchronisations: the wait of every tile taking part, the spread between the "
               "longest and the shortest wait, and the tile and step that gated it.");
  html.raw("\n");
  // Pointers are sorted because the page is const and its own order must stay. They remain valid
  // as attribution.syncs does not change during the call.
  std::vector<const SyncAttribution*> syncs;
  syncs.reserve(attribution.syncs.size());
  for (const auto& sync : attribution.syncs) syncs.push_back(&sync);
  // Stable: equal waits stay in phase and epoch order.
  std::stable_sort(syncs.begin(), syncs.end(), [](const SyncAttribution* a, const SyncAttribution* b) {
    // The comparison must be strict: with >= two equal waits would each come before the other,
    // which std::stable_sort does not allow.
    return a->total_wait_cycles > b->total_wait_cycles;
  });
  html.table_head("syncs",
                  {"phase", "epoch", "tiles", "wait", "spread", "gating tile", "operation", "kernel", "label"});
  const std::size_t shown_syncs = std::min(syncs.size(), page.max_rows);
  for (std::size_t i = 0; i < shown_syncs; ++i) {
    const SyncAttribution& sync = *syncs[i];
    html.raw("<tr>");
    html.cell(decimal(sync.phase), decimal(sync.phase));
    html.cell(decimal(sync.epoch), decimal(sync.epoch));
    html.cell_count(sync.tiles);
    html.cell_time(sync.total_wait_cycles);
    html.cell_time(std::uint64_t{sync.spread_cycles()});
    if (sync.gating_tile) {
      html.cell(decimal(*sync.gating_tile), decimal(*sync.gating_tile));
    } else {
      // Real tile numbers are written by decimal from an unsigned value, so -1 can never be
      // mistaken for one of them.
      html.cell("none", "-1");
    }
    // Stands in when no gating step is known, so that the row keeps its nine cells. It is a named
    // object because the reference below binds to it.
    const NamedStep none{};
    const NamedStep& step = sync.gating_step ? *sync.gating_step : none;
    html.cell(step.operation);
    html.cell(step.kernel);
    html.cell(step.label);
    html.raw("</tr>\n");
  }
  html.table_end(syncs.size() - shown_syncs, "synchronisations", linked(page, "syncs.csv"));
}

// The path's groups as parts of one bar, the largest eight by name and the
// rest together, then the gaps; the bar's full width is the run (or the
// path, where it is the longer), outlined.
void critical_path(Html& html, const ReportPage& page) {
  const CriticalPath& path = page.attribution->critical_path;
  html.raw("<h2>Critical path</h2>\n");
  std::string note = "The stretches of the run, each on the tile that set its length: " + html.time(path.length_cycles);
  note.append(" against a run of ").append(html.time(path.run_cycles));
  note.append(" (").append(readable_share(share_of(path.length_cycles, path.run_cycles))).append(").");
  html.element("p", note);
  html.raw("\n");

  // Classes k0 .. k7 name the groups, k8 the rest, k9 the gaps.
  std::vector<detail::BarPart> parts;
  constexpr std::size_t kNamed = 8;
  std::uint64_t others = 0;
  std::size_t other_groups = 0;
  // The named parts are the first eight groups with cycles, which are the largest eight only if
  // path.kernels comes in descending order of path_cycles.
  for (const PathKernel& kernel : path.kernels) {
    // Skipped before any counting, so a group off the path takes neither a colour nor a place
    // among the other groups.
    if (kernel.path_cycles == 0) continue;
    if (parts.size() < kNamed) {
      std::string name(tarn_package::to_string(kernel.kind));
      name.append(" ").append(kernel.operation);
      if (!kernel.kernel.empty()) name.append(" / ").append(kernel.kernel);
      // parts.size() is read before the push, so it is both the count so far and the next colour,
      // from 0. With eleven groups on the path, eight get colours 0 to 7 and the last three become
      // "3 other groups" in colour 8.
      parts.push_back({std::move(name), kernel.path_cycles, parts.size()});
    } else {
      others = tarn::saturating_add(others, kernel.path_cycles);
      ++other_groups;
    }
  }
  // Groups without cycles were skipped above, so a zero sum means that no group was left over.
  if (others != 0) parts.push_back({decimal(other_groups) + " other groups", others, kNamed});
  if (path.gap_cycles != 0) parts.push_back({"gaps between the path's steps", path.gap_cycles, kNamed + 1});

  // The 1 keeps the width's divisor above zero for an empty run. A run of 1000 cycles with a path
  // of 900 gives 1000; a path of 1100 gives 1100.
  const double whole = static_cast<double>(std::max({path.run_cycles, path.length_cycles, std::uint64_t{1}}));
  detail::path_bar(html, parts, whole, path.length_cycles, path.run_cycles);
  html.raw("<ul class=\"legend\">\n");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    html.raw("<li><span class=\"sw k" + decimal(parts[i].colour) + "\"></span>");
    // The share is of the path, not of the run that sets the bar's width: 200 cycles of an
    // 800-cycle path read as a quarter, though they fill a fifth of the bar for a 1000-cycle run.
    html.text(parts[i].name + ": " + html.time(parts[i].cycles) + " (" +
              readable_share(share_of(parts[i].cycles, path.length_cycles)) + ")");
    html.raw("</li>\n");
  }
  html.raw("</ul>\n");
}

// Headroom is the largest free block: the largest buffer that could still
// be placed on the tile. Bins are a power of two of KiB wide, at most 40 of
// them over the window (or the largest block, where that is larger).
void headroom(Html& html, const ReportPage& page) {
  const auto& usage = *page.memory;
  html.raw("<h2>Memory headroom</h2>\n");
  // The window may be 0 or smaller than a block, so the range grows to the largest block and is at
  // least 1, which guarantees at least one bin.
  std::uint64_t range = page.memory_window_bytes;
  for (const auto& tile : usage) range = std::max<std::uint64_t>(range, tile.largest_free_block);
  range = std::max<std::uint64_t>(range, 1);
  // Doubles until the range, rounded up to whole bins, fits in 40. For 624 KiB the counts run 624,
  // 312, 156, 78, 39, so the bins are 16 KiB wide.
  std::uint64_t bin = 1024;
  while ((range + bin - 1) / bin > 40) bin *= 2;
  const std::size_t bins = static_cast<std::size_t>((range + bin - 1) / bin);
  std::vector<std::size_t> counts(bins, 0);
  std::optional<std::size_t> least;
  for (std::size_t i = 0; i < usage.size(); ++i) {
    const auto block = usage[i].largest_free_block;
    // A block that fills the whole range falls on the last bin's upper edge and is counted in that
    // bin: 40 KiB in 1 KiB bins gives index 40, held to 39.
    ++counts[std::min<std::size_t>(block / bin, bins - 1)];
    // The strict comparison names the first tile in the list when several share the smallest
    // block.
    if (!least || block < usage[*least].largest_free_block) least = i;
  }
  std::string caption =
      "Headroom is each tile's largest free block: the largest buffer that could still be placed on it (its free "
      "bytes together may be more, in smaller pieces). Tiles by headroom, in bins of " +
      readable_bytes(static_cast<double>(bin)) + ".";
  if (least) {
    const TileUsage& tile = usage[*least];
    caption.append(" Least: tile ").append(decimal(tile.logical_tile)).append(" (physical ");
    caption.append(decimal(tile.physical_tile)).append(") with ");
    caption.append(readable_bytes(tile.largest_free_block)).append(".");
  }
  html.element("p", caption);
  html.raw("\n");

  // The axis line, its labels and the view box below repeat these as literals (210 is 10 + 200,
  // 950 is 50 + 900), so they must change together.
  constexpr double kLeft = 50;
  constexpr double kTop = 10;
  constexpr double kPlotWidth = 900;
  constexpr double kPlotHeight = 200;
  // At least 1, so that a card without tiles does not divide by zero. The dereference is valid
  // because counts is never empty.
  const std::size_t most = std::max<std::size_t>(1, *std::max_element(counts.begin(), counts.end()));
  const double pitch = kPlotWidth / static_cast<double>(bins);
  html.raw("<svg id=\"headroom\" width=\"960\" height=\"250\" viewBox=\"0 0 960 250\" font-size=\"11\">\n");
  html.raw("<line x1=\"50\" y1=\"210\" x2=\"950\" y2=\"210\" stroke=\"#888\"/>");
  html.raw("<text x=\"44\" y=\"14\" text-anchor=\"end\">" + decimal(most) + "</text>");
  html.raw("<text x=\"44\" y=\"210\" text-anchor=\"end\">0</text>\n");
  for (std::size_t i = 0; i < bins; ++i) {
    if (counts[i] == 0) continue;
    // The fullest bin takes the whole plot height. A bin of 1 tile against 1000 would be 0.2 high,
    // so it is raised to 1 to stay visible.
    const double height = std::max(1.0, static_cast<double>(counts[i]) / static_cast<double>(most) * kPlotHeight);
    // SVG's y runs downwards, so a bar starts at its height above the baseline at 210. Its width
    // is one less than the pitch, which leaves a gap between neighbours.
    html.raw("<rect class=\"h\" x=\"" + exact(kLeft + pitch * static_cast<double>(i)) + "\" y=\"" +
             exact(kTop + kPlotHeight - height) + "\" width=\"" + exact(std::max(1.0, pitch - 1)) + "\" height=\"" +
             exact(height) + "\"><title>");
    html.text(readable_bytes(static_cast<double>(i * bin)) + " to " +
              readable_bytes(static_cast<double>((i + 1) * bin)) + ": " + decimal(counts[i]) + " tiles");
    html.raw("</title></rect>\n");
  }
  // Rounds up so that at most nine edges are labelled: 40 bins give a step of 5 and labels at 0, 5
  // and so on to 40. The loop includes the right edge when the step lands on it, as it always does
  // for up to 8 bins.
  const std::size_t step = (bins + 7) / 8;
  for (std::size_t i = 0; i <= bins; i += step) {
    html.raw("<text x=\"" + exact(kLeft + pitch * static_cast<double>(i)) + "\" y=\"226\" text-anchor=\"middle\">");
    html.text(readable_bytes(static_cast<double>(i * bin)));
    html.raw("</text>");
  }
  html.raw("\n<text x=\"500\" y=\"244\" text-anchor=\"middle\">largest free block</text></svg>\n");
}

void links(Html& html, const ReportPage& page) {
  // The lambda's return type is deduced, so its returns must agree on std::string_view; hence the
  // explicit conversions. The notes are literals and outlive the call. A file without a note gives
  // an empty view.
  detail::file_links(html, page.files, [](std::string_view file) {
    for (const auto& [name, what] : kFileNotes) {
      if (name == file) return what;
    }
    if (file.starts_with("tile-") && file.ends_with(".svg")) return std::string_view("the memory map of one tile");
    return std::string_view{};
  });
}

}  // namespace

std::string report_page(const ReportPage& page) {
  const std::uint64_t clock_hz = page.attribution != nullptr ? page.attribution->time_base.clock_hz
                                 : page.summary != nullptr   ? page.summary->time_base.clock_hz
                                                             : 0;
  // The clock is fixed at construction, before a section writes its first time.
  Html html(clock_hz);
  html.raw(detail::kPageHead);
  html.element("title", "Tarn report: " + page.title);
  html.raw("\n");
  detail::page_style(html);
  html.element("h1", "Tarn report: " + page.title);
  html.raw("\n");
  facts(html, page);
  if (page.attribution != nullptr) {
    html.raw("<h2>Where the tiles' time went</h2>\n");
    html.element("p class=\"note\"",
                 "Each tile's share of its span busy (computing or exchanging) and waiting at synchronisations, "
                 "laid out as the card places its tiles; hover a tile for its figures.");
    html.raw("\n");
    // Inline asks for a bare svg element, without the XML declaration and namespace that a
    // standalone file carries.
    html.raw(detail::card_share_svg(*page.attribution, CardShare::Busy, detail::SvgForm::Inline));
    html.raw(detail::card_share_svg(*page.attribution, CardShare::Wait, detail::SvgForm::Inline));
  }
  if (page.summary != nullptr) kernels(html, page);
  // Tested a second time because the kernel table, which depends on the summary instead, stands
  // between the maps and these sections.
  if (page.attribution != nullptr) {
    gating(html, page);
    critical_path(html, page);
  }
  if (page.opportunities != nullptr) {
    detail::opportunity_section(html, *page.opportunities, page.max_rows, linked(page, "opportunities.csv"),
                                linked(page, "opportunity-tiles.csv"));
  }
  if (page.memory != nullptr) headroom(html, page);
  links(html, page);
  html.raw(detail::kSortScript);
  html.raw("</body>\n</html>\n");
  return html.finish();
}

}  // namespace tarn_report
