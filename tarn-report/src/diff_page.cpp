/*
 * Builds the HTML page that presents a comparison. diff_page writes the head and style, then calls
 * one function per section, each of which appends to the same Html writer, so the order of calls
 * is the order on the page. The section functions that read page.diff do not test it, which is why
 * diff_page deals with a null comparison before calling any of them. Tables show at most
 * page.max_rows rows and pass table_end the number left out, with the name of a data file if the
 * page was given it. Many cells carry two values: a rounded text for the reader and an exact one
 * for sorting.
 */
#include "tarn/report/diff_page.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "diff_card_map.hpp"
#include "html_page.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/text.hpp"
#include "tarn/report/readable.hpp"
#include "text_safety.hpp"

namespace tarn_report {
namespace {

using detail::exact;
using detail::Html;
using detail::share_of;

// Marks flagged rows and the verdict; the rest is the shared style.
constexpr std::string_view kDiffStyle =
    ".verdict{font-size:1.2em;font-weight:bold;padding:.5em .8em;border-left:6px solid #2166ac;background:#e8f1fa}\n"
    ".verdict.bad{border-color:#b2182b;background:#fde0dc}\n"
    "tr.slower td{background:#fde0dc}tr.faster td{background:#deebf7}\n"
    ".bar{margin:.8em 0 .2em}\n";

// Names are matched exactly against page.files in links(), so an entry here adds no link by
// itself; it only supplies the note for a file that was passed in. The order of entries has no
// effect.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFileNotes{{
    {"diff.txt", "the comparison for a terminal"},
    {"diff.csv", "every kernel compared, exact cycles"},
    {"diff.json", "the whole comparison, exact cycles (docs/diff-format.md)"},
    {"diff-card.svg", "the card's tiles by their change of span"},
}};

std::string decimal(std::uint64_t value) { return tarn::text::decimal(value); }

std::string display(std::string_view text) {
  std::string out;
  detail::append_display_text(out, text);
  return out;
}

// Only a count of exactly 1 takes the singular, so zero reads "0 kernels".
std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return decimal(count).append(" ").append(count == 1 ? one : many);
}

// Returns the name only if that file was handed to the page, otherwise an empty view. The view
// refers to the argument's own characters, not to page.files, so the argument must outlive it; the
// callers pass literals.
std::string_view linked(const DiffPage& page, std::string_view file) {
  return std::find(page.files.begin(), page.files.end(), file) != page.files.end() ? file : std::string_view{};
}

// A kernel's tile list can mix slower and faster tiles, so its size alone does not tell how many
// changed in one direction.
std::size_t tiles_changed(const KernelDiff& kernel, Change change) {
  return static_cast<std::size_t>(std::count_if(kernel.tiles.begin(), kernel.tiles.end(),
                                                [&](const TileKernelChange& tile) { return tile.change == change; }));
}

// Where a kernel changed one way: "over the card", "on 2 tiles", or both.
std::string where_changed(const KernelDiff& kernel, Change change) {
  std::string out;
  if (kernel.change == change) out = "over the card";
  const std::size_t tiles = tiles_changed(kernel, change);
  // With the card text already in out and 2 matching tiles this adds " and on 2 tiles"; with out
  // still empty it starts with "on ". If neither the card nor a tile changed this way, the result
  // stays empty.
  if (tiles > 0) out.append(out.empty() ? "on " : " and on ").append(plural(tiles, "tile", "tiles"));
  return out;
}

// The cells' value by which a relative change sorts: a change from none
// above every other.
std::string relative_value(double base, double next) {
  // Division by a zero base is avoided here: 0 to 0 sorts as "0", while 0 to 5 takes the largest
  // finite double and so sorts above any real ratio. Otherwise the value is a signed fraction,
  // such as 200 to 150 giving -0.25.
  if (base == 0.0) return next == 0.0 ? "0" : exact(std::numeric_limits<double>::max());
  return exact((next - base) / base);
}

// Both counts become doubles before the subtraction, because an unsigned difference would wrap
// when the new value is smaller: 100 to 80 must give -20. Whole numbers are exact in a double up
// to 2^53.
std::string signed_value(std::uint64_t base, std::uint64_t next) {
  return exact(static_cast<double>(next) - static_cast<double>(base));
}

// Regressions alone choose the colour and the opening words, but improvements are reported in
// either case, as in "No regression: 3 kernels faster."
void verdict(Html& html, const CardDiff& diff) {
  const std::size_t regressions = diff.regressions();
  const std::size_t improvements = diff.improvements();
  std::string text = regressions > 0 ? "Regression: " + regression_line(diff) : std::string("No regression");
  text.append(regressions > 0 ? "; " : ": ").append(plural(improvements, "kernel", "kernels")).append(" faster.");
  html.element(regressions > 0 ? "p class=\"verdict bad\" id=\"verdict\"" : "p class=\"verdict\" id=\"verdict\"", text);
  html.raw("\n");
}

// The count comes from runs and the list from names; the two are not checked against each other,
// and without names only the count is given. Ten runs with ten names list the first eight and end
// with " and 2 more".
std::string run_names(std::size_t runs, const std::vector<std::string>& names) {
  constexpr std::size_t kMostNamed = 8;
  std::string out = plural(runs, "run", "runs");
  if (names.empty()) return out;
  out.append(": ");
  for (std::size_t n = 0; n < names.size() && n < kMostNamed; ++n) out.append(n > 0 ? ", " : "").append(names[n]);
  if (names.size() > kMostNamed) out.append(" and ").append(decimal(names.size() - kMostNamed)).append(" more");
  return out;
}

void facts(Html& html, const DiffPage& page) {
  const CardDiff& diff = *page.diff;
  html.raw("<dl class=\"facts\">\n");
  const auto fact = [&](std::string_view name, const std::string& value) {
    html.element("dt", name);
    html.element("dd", value);
    html.raw("\n");
  };
  fact("base", run_names(diff.runs.base, page.base_runs));
  fact("new", run_names(diff.runs.next, page.new_runs));
  std::string thresholds = "changes above " + exact(diff.options.threshold_percent) + " % and " +
                           readable_count(static_cast<double>(diff.options.min_cycles)) + " cycles";
  // A single base run has no spread to compare against, so the condition is mentioned only from
  // two runs on.
  if (diff.runs.base > 1) thresholds.append(", and beyond the spread of the base runs");
  fact("flagged", thresholds);
  fact("tiles", readable_count(static_cast<double>(diff.tiles.size())));
  // A clock of 0 is taken as no clock to report, and the row is left out.
  if (diff.time_base.clock_hz != 0) fact("clock", readable_count(static_cast<double>(diff.time_base.clock_hz)) + "Hz");
  fact("steps", readable_count(static_cast<double>(diff.matched_steps)) + " matched, " +
                    readable_count(static_cast<double>(diff.unmatched_steps.base)) + " only in the base, " +
                    readable_count(static_cast<double>(diff.unmatched_steps.next)) + " only in the new run");
  const PathDiff& path = diff.critical_path;
  // Captures html because its time() turns cycles into text; readable_change supplies the relative
  // change in brackets.
  const auto change = [&](std::uint64_t base, std::uint64_t next) {
    return html.time(base) + " -> " + html.time(next) + " (" +
           readable_change(static_cast<double>(base), static_cast<double>(next)) + ")";
  };
  fact("run length", change(path.run_cycles.base, path.run_cycles.next));
  fact("critical path", change(path.length_cycles.base, path.length_cycles.next));
  html.raw("</dl>\n");
}

void kernels(Html& html, const DiffPage& page) {
  const CardDiff& diff = *page.diff;
  html.raw("<h2>Kernels</h2>\n");
  html.element("p class=\"note\"",
               "Each kernel's matched steps in both runs: flagged kernels first, slower rows marked red and faster "
               "rows blue; click a heading to sort.");
  html.raw("\n");
  html.table_head("kernels", {"change", "kind", "kernel", "base steps", "new steps", "base median", "new median",
                              "median change", "base p90", "new p90", "total change", "tiles flagged"});
  // Rows are taken from the front of diff.kernels without sorting here, so the promise of flagged
  // kernels first rests on the order of that vector. Taking the minimum also keeps the subtraction
  // passed to table_end from wrapping below zero.
  const std::size_t shown = std::min(diff.kernels.size(), page.max_rows);
  for (std::size_t i = 0; i < shown; ++i) {
    const KernelDiff& kernel = diff.kernels[i];
    // Both flags can be true for one kernel. The row is then coloured as slower, so a regression
    // is not hidden behind an improvement, while the first cell says "both".
    const bool slower = kernel.regressed();
    const bool faster = kernel.improved();
    html.raw(slower ? "<tr class=\"slower\">" : faster ? "<tr class=\"faster\">" : "<tr>");
    html.cell(slower && faster ? "both" : slower ? "slower" : faster ? "faster" : "");
    html.cell(tarn_package::to_string(kernel.kind));
    html.cell(kernel.name);
    html.cell_count(kernel.figures.base.count);
    html.cell_count(kernel.figures.next.count);
    html.cell_time(kernel.figures.base.median_cycles);
    html.cell_time(kernel.figures.next.median_cycles);
    // The visible text is rounded for reading; the second argument is the exact ratio, so close
    // changes that read alike still sort correctly.
    html.cell(readable_change(kernel.figures.base.median_cycles, kernel.figures.next.median_cycles),
              relative_value(kernel.figures.base.median_cycles, kernel.figures.next.median_cycles));
    html.cell_time(kernel.figures.base.p90_cycles);
    html.cell_time(kernel.figures.next.p90_cycles);
    // The totals are unsigned, so they are converted first to keep the sign when the new total is
    // smaller.
    const double total =
        static_cast<double>(kernel.figures.next.total_cycles) - static_cast<double>(kernel.figures.base.total_cycles);
    html.cell(readable_time_change(total, diff.time_base.clock_hz), exact(total));
    // Counts the flagged tiles of both directions together; the next table splits them into slower
    // and faster.
    html.cell_count(kernel.tiles.size());
    html.raw("</tr>\n");
  }
  html.table_end(diff.kernels.size() - shown, "kernels", linked(page, "diff.csv"));
}

// Each flagged kernel's tiles: how many each way, the first of them by
// number, and the tile that changed most.
void flagged_tiles(Html& html, const DiffPage& page) {
  constexpr std::size_t kTilesListed = 24;
  const CardDiff& diff = *page.diff;
  html.raw("<h2>Where kernels changed</h2>\n");
  // Holds pointers into diff.kernels, which stays unchanged and alive during the call. A kernel
  // flagged only over the card has no tiles listed, so it appears in the table above but not in
  // this one.
  std::vector<const KernelDiff*> flagged;
  for (const KernelDiff& kernel : diff.kernels) {
    if (!kernel.tiles.empty()) flagged.push_back(&kernel);
  }
  if (flagged.empty()) {
    html.element("p class=\"note\"", "No kernel changed on any tile beyond the thresholds.");
    html.raw("\n");
    return;
  }
  html.element("p class=\"note\"",
               "The tiles on which each kernel's cycles changed beyond the thresholds, and the tile where they "
               "changed most.");
  html.raw("\n");
  html.table_head("flagged", {"kind", "kernel", "slower on", "faster on", "tiles", "most changed"});
  const std::size_t shown = std::min(flagged.size(), page.max_rows);
  for (std::size_t i = 0; i < shown; ++i) {
    const KernelDiff& kernel = *flagged[i];
    // A kernel that both regressed and improved is coloured as slower, as in the kernels table.
    html.raw(kernel.regressed() ? "<tr class=\"slower\">" : "<tr class=\"faster\">");
    html.cell(tarn_package::to_string(kernel.kind));
    html.cell(kernel.name);
    const std::size_t slower = tiles_changed(kernel, Change::Regression);
    const std::size_t faster = tiles_changed(kernel, Change::Improvement);
    html.cell(readable_count(static_cast<double>(slower)), decimal(slower));
    html.cell(readable_count(static_cast<double>(faster)), decimal(faster));
    std::string tiles;
    // With 30 tiles the cell lists the first 24 numbers and ends with " and 6 more". The list does
    // not tell slower tiles from faster ones; the two counts before it do that.
    for (std::size_t t = 0; t < kernel.tiles.size() && t < kTilesListed; ++t) {
      tiles.append(t > 0 ? " " : "").append(decimal(kernel.tiles[t].tile));
    }
    if (kernel.tiles.size() > kTilesListed) {
      tiles.append(" and ").append(decimal(kernel.tiles.size() - kTilesListed)).append(" more");
    }
    html.cell(tiles);
    // Ranks by absolute cycles and not by ratio: a tile going from 100 to 160 (60 cycles) outranks
    // one going from 10 to 40 (30 cycles), although the latter quadrupled.
    const auto size = [](const TileKernelChange& tile) {
      return std::fabs(static_cast<double>(tile.cycles.next) - static_cast<double>(tile.cycles.base));
    };
    // Dereferencing the result needs at least one tile, which the filter that filled flagged
    // guarantees. Of equal changes the first in the list wins.
    const TileKernelChange& most =
        *std::max_element(kernel.tiles.begin(), kernel.tiles.end(),
                          [&](const TileKernelChange& a, const TileKernelChange& b) { return size(a) < size(b); });
    // The text names the tile and both times, while the sort value keeps its sign, so the largest
    // slowdowns and speedups end up at opposite ends of the column.
    html.cell("tile " + decimal(most.tile) + ": " + html.time(most.cycles.base) + " -> " + html.time(most.cycles.next) +
                  " (" + readable_change(static_cast<double>(most.cycles.base), static_cast<double>(most.cycles.next)) +
                  ")",
              signed_value(most.cycles.base, most.cycles.next));
    html.raw("</tr>\n");
  }
  html.table_end(flagged.size() - shown, "flagged kernels", linked(page, "diff.json"));
}

void unmatched(Html& html, const DiffPage& page) {
  const CardDiff& diff = *page.diff;
  html.raw("<h2>Unmatched steps</h2>\n");
  if (diff.unmatched.empty()) {
    html.element("p class=\"note\"", "Every step of the first runs found its partner.");
    html.raw("\n");
    return;
  }
  // These two figures are the comparison's own totals of steps, not sums over the rows below, so
  // they stay complete when the table is cut. A row stands for a group of steps, and the number
  // left out at the end counts groups.
  html.element("p class=\"note\"", readable_count(static_cast<double>(diff.unmatched_steps.base)) +
                                       " steps only in the base and " +
                                       readable_count(static_cast<double>(diff.unmatched_steps.next)) +
                                       " only in the new run: left out of every figure. By tile and group of steps:");
  html.raw("\n");
  html.table_head("unmatched", {"tile", "kind", "operation", "kernel", "base steps", "new steps"});
  const std::size_t shown = std::min(diff.unmatched.size(), page.max_rows);
  for (std::size_t i = 0; i < shown; ++i) {
    const UnmatchedSteps& entry = diff.unmatched[i];
    html.raw("<tr>");
    html.cell(decimal(entry.tile), decimal(entry.tile));
    html.cell(tarn_package::to_string(entry.kind));
    html.cell(entry.operation);
    html.cell(entry.kernel);
    html.cell_count(entry.count.base);
    html.cell_count(entry.count.next);
    html.raw("</tr>\n");
  }
  html.table_end(diff.unmatched.size() - shown, "groups of unmatched steps", linked(page, "diff.json"));
}

void syncs(Html& html, const DiffPage& page) {
  const CardDiff& diff = *page.diff;
  html.raw("<h2>Synchronisations whose wait changed most</h2>\n");
  // Pointers are sorted instead of the synchronisations themselves, as the comparison is const and
  // the other outputs depend on its order.
  std::vector<const SyncDiff*> changed;
  for (const SyncDiff& sync : diff.syncs) {
    if (sync.wait_delta() != 0) changed.push_back(&sync);
  }
  // Size ignores direction, so a wait that fell by 300 cycles ranks above one that rose by 200.
  // The conversion to double comes before the negation because the most negative 64-bit integer
  // has no positive counterpart.
  const auto size = [](const SyncDiff* sync) {
    const std::int64_t delta = sync->wait_delta();
    return delta < 0 ? -static_cast<double>(delta) : static_cast<double>(delta);
  };
  // Stable: equal changes stay in phase and epoch order.
  std::stable_sort(changed.begin(), changed.end(),
                   [&](const SyncDiff* a, const SyncDiff* b) { return size(a) > size(b); });
  if (changed.empty()) {
    html.element("p class=\"note\"", "No synchronisation's wait changed.");
    html.raw("\n");
    return;
  }
  html.element("p class=\"note\"",
               "The wait of every tile taking part, in both runs, and the tile that arrived last in each.");
  html.raw("\n");
  html.table_head("syncs",
                  {"phase", "epoch", "base gating tile", "new gating tile", "base wait", "new wait", "change"});
  const std::size_t shown = std::min(changed.size(), page.max_rows);
  const auto tile = [&](const std::optional<std::size_t>& gate) {
    if (gate) {
      html.cell(decimal(*gate), decimal(*gate));
    } else {
      // The sort value -1 places a missing gating tile below tile 0.
      html.cell("none", "-1");
    }
  };
  for (std::size_t i = 0; i < shown; ++i) {
    const SyncDiff& sync = *changed[i];
    html.raw("<tr>");
    html.cell(decimal(sync.phase), decimal(sync.phase));
    html.cell(decimal(sync.epoch), decimal(sync.epoch));
    tile(sync.gating_tile.base);
    tile(sync.gating_tile.next);
    html.cell_time(sync.total_wait_cycles.base);
    html.cell_time(sync.total_wait_cycles.next);
    // Unlike the ordering above, the cell keeps the sign, so longer and shorter waits can be told
    // apart and sorted.
    const auto delta = static_cast<double>(sync.wait_delta());
    html.cell(readable_time_change(delta, diff.time_base.clock_hz), exact(delta));
    html.raw("</tr>\n");
  }
  html.table_end(changed.size() - shown, "synchronisations whose wait changed", linked(page, "diff.json"));
}

// Both runs' paths as bars on one scale, the same group in the same colour
// in both: the eight largest by name (k0 .. k7), the rest together (k8),
// and the stretches between the path's steps (k9).
void critical_path(Html& html, const DiffPage& page) {
  const CardDiff& diff = *page.diff;
  const PathDiff& path = diff.critical_path;
  constexpr std::size_t kNamed = 8;
  html.raw("<h2>Critical path, before and after</h2>\n");
  // A group's index here serves as its colour number too, in the bars and in the legend. The three
  // uses must stay in step.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < path.kernels.size() && i < kNamed; ++i) {
    const PathKernelDiff& kernel = path.kernels[i];
    std::string name(tarn_package::to_string(kernel.kind));
    name.append(" ").append(kernel.operation);
    // A group without a kernel is named by kind and operation alone, without a dangling slash.
    if (!kernel.kernel.empty()) name.append(" / ").append(kernel.kernel);
    names.push_back(std::move(name));
  }
  // Splits one side's path into bar parts. A group with no cycles on this side is skipped but
  // keeps its colour, since the colour is its index and not its place in the bar. Groups of 500, 0
  // and 200 cycles on a path of 800 give colour 0 with 500, colour 2 with 200, and a gap of 100 in
  // colour 9.
  const auto parts_of = [&](Side side) {
    std::vector<detail::BarPart> parts;
    std::uint64_t others = 0;
    std::uint64_t grouped = 0;
    for (std::size_t i = 0; i < path.kernels.size(); ++i) {
      const std::uint64_t cycles = path.kernels[i].path_cycles[side];
      // Saturating addition keeps an oversized sum at the maximum. A wrapped, small sum would make
      // the test below report a large gap that does not exist.
      grouped = tarn::saturating_add(grouped, cycles);
      if (i >= kNamed) {
        others = tarn::saturating_add(others, cycles);
      } else if (cycles != 0) {
        parts.push_back({names[i], cycles, i});
      }
    }
    if (others != 0) parts.push_back({"other groups", others, kNamed});
    const std::uint64_t length = path.length_cycles[side];
    // The comparison guards the unsigned subtraction: when the groups cover the whole length or
    // more, there is no gap to draw.
    if (length > grouped) parts.push_back({"gaps between the path's steps", length - grouped, kNamed + 1});
    return parts;
  };
  // The largest of both runs and both paths sets the scale, so the two bars can be compared by
  // eye. The 1 keeps the scale above zero when all four lengths are zero.
  const double whole =
      static_cast<double>(std::max({path.run_cycles.base, path.run_cycles.next, path.length_cycles.base,
                                    path.length_cycles.next, std::uint64_t{1}}));
  for (const Side side : kSides) {
    const std::uint64_t length = path.length_cycles[side];
    const std::uint64_t run = path.run_cycles[side];
    html.element("p class=\"bar\"", std::string(side == Side::Base ? "Base" : "New") + ": the path " +
                                        html.time(length) + " of a run of " + html.time(run) + " (" +
                                        readable_share(share_of(length, run)) + ")");
    html.raw("\n");
    const auto parts = parts_of(side);
    detail::path_bar(html, parts, whole, length, run);
  }
  html.raw("<ul class=\"legend\">\n");
  // The legend lists every named group, including one that has cycles in only one of the runs, and
  // the class number repeats the colour index used in parts_of.
  for (std::size_t i = 0; i < names.size(); ++i) {
    html.raw("<li><span class=\"sw k" + decimal(i) + "\"></span>");
    html.text(names[i]);
    html.raw("</li>\n");
  }
  // Depends on the number of groups and not on their cycles: with 11 groups the entry reads "3
  // other groups".
  if (path.kernels.size() > kNamed) {
    html.raw("<li><span class=\"sw k8\"></span>");
    html.text(decimal(path.kernels.size() - kNamed) + " other groups");
    html.raw("</li>\n");
  }
  // Looking at the last part is enough because parts_of appends the gap after everything else.
  // Adding a part behind it would lose this legend entry.
  const auto gaps = [&](const std::vector<detail::BarPart>& parts) {
    return !parts.empty() && parts.back().colour == kNamed + 1;
  };
  if (gaps(parts_of(Side::Base)) || gaps(parts_of(Side::New))) {
    html.raw("<li><span class=\"sw k9\"></span>");
    html.text("gaps between the path's steps");
    html.raw("</li>\n");
  }
  html.raw("</ul>\n");

  html.table_head("path", {"kind", "operation", "kernel", "base", "new", "change"});
  const std::size_t shown = std::min(path.kernels.size(), page.max_rows);
  // The table goes on past the eight named groups, so those merged in the bars can be read one by
  // one here, up to the row limit.
  for (std::size_t i = 0; i < shown; ++i) {
    const PathKernelDiff& kernel = path.kernels[i];
    html.raw("<tr>");
    html.cell(tarn_package::to_string(kernel.kind));
    html.cell(kernel.operation);
    html.cell(kernel.kernel);
    html.cell_time(kernel.path_cycles.base);
    html.cell_time(kernel.path_cycles.next);
    html.cell(
        readable_change(static_cast<double>(kernel.path_cycles.base), static_cast<double>(kernel.path_cycles.next)),
        relative_value(static_cast<double>(kernel.path_cycles.base), static_cast<double>(kernel.path_cycles.next)));
    html.raw("</tr>\n");
  }
  html.table_end(path.kernels.size() - shown, "groups on the paths", linked(page, "diff.json"));
}

void links(Html& html, const DiffPage& page) {
  // A file without an entry in kFileNotes yields an empty note. The returned views point to string
  // literals and so remain valid after the lambda returns.
  detail::file_links(html, page.files, [](std::string_view file) {
    for (const auto& [name, what] : kFileNotes) {
      if (name == file) return what;
    }
    return std::string_view{};
  });
}

}  // namespace

// The leading number is the total of regressed kernels, even when fewer are named. Names follow
// the order of diff.kernels, and the page's verdict uses the same line with the default limit.
std::string regression_line(const CardDiff& diff, std::size_t most_named) {
  const std::size_t regressions = diff.regressions();
  if (regressions == 0) return "no kernel slower";
  std::string out = plural(regressions, "kernel", "kernels") + " slower: ";
  std::size_t named = 0;
  for (const KernelDiff& kernel : diff.kernels) {
    if (!kernel.regressed()) continue;
    // The limit is tested only when a further regressed kernel turns up, so the ending appears
    // just when something is left out. With 5 regressions and a limit of 3, three are named and "
    // and 2 more" follows; with exactly 3, nothing is added.
    if (named == most_named) {
      out.append(" and ").append(decimal(regressions - named)).append(" more");
      break;
    }
    out.append(named++ > 0 ? ", " : "").append(display(kernel.name)).append(" ");
    // Only the slower side is described, even if the kernel became faster on other tiles.
    out.append(where_changed(kernel, Change::Regression));
  }
  return out;
}

std::string diff_page(const DiffPage& page) {
  // The writer is made before the null test so that a page without a comparison can use it too;
  // its clock is then 0.
  Html html(page.diff != nullptr ? page.diff->time_base.clock_hz : 0);
  html.raw(detail::kPageHead);
  html.element("title", "Tarn diff: " + page.title);
  html.raw("\n");
  detail::page_style(html, kDiffStyle);
  html.element("h1", "Tarn diff: " + page.title);
  html.raw("\n");
  // Without a comparison the result is still a complete page with its closing tags, not an empty
  // string.
  if (page.diff == nullptr) {
    html.element("p class=\"note\"", "No comparison was made.");
    html.raw("\n</body>\n</html>\n");
    return html.finish();
  }
  verdict(html, *page.diff);
  facts(html, page);
  html.raw("<h2>Span change on the card</h2>\n");
  html.element("p class=\"note\"",
               "Each tile's span (first start to last end) in the new run against the base, laid out as the card "
               "places its tiles; tiles where a kernel changed are outlined. Hover a tile for its figures.");
  html.raw("\n");
  // The drawing is markup and goes in raw; passing it as text would show its source.
  html.raw(detail::diff_card_svg(*page.diff, detail::SvgForm::Inline));
  kernels(html, page);
  flagged_tiles(html, page);
  unmatched(html, page);
  syncs(html, page);
  critical_path(html, page);
  links(html, page);
  // The script follows the tables it serves, so they have already been parsed when it runs.
  html.raw(detail::kSortScript);
  html.raw("</body>\n</html>\n");
  return html.finish();
}

}  // namespace tarn_report
