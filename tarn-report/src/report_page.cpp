#include "tarn/report/report_page.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "card_share_map.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/text.hpp"
#include "tarn/report/readable.hpp"
#include "text_safety.hpp"

namespace tarn_report {
namespace {

using tarn_package::ProfileStepKind;

// Forbids every request: the page is whole in itself. Inline styles and
// the inline script are its own.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
    "script-src 'unsafe-inline'\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";

// Classes k0 .. k9 colour the path's parts (SVG fill and HTML swatch
// alike), so that no element repeats a style.
constexpr std::string_view kStyle =
    "<style>\n"
    "body{font:14px system-ui,sans-serif;color:#222;max-width:1200px;margin:1em auto;padding:0 1em}\n"
    "h1{font-size:1.5em}h2{font-size:1.2em;margin-top:2em;border-bottom:1px solid #ccc}\n"
    "svg{max-width:100%;height:auto;display:block}\n"
    "table{border-collapse:collapse;margin:.5em 0}th,td{padding:2px 8px;border-bottom:1px solid #e3e3e3}\n"
    "th{text-align:left;background:#f4f4f4;position:sticky;top:0}\n"
    "table.sort th{cursor:pointer}th[aria-sort=ascending]::after{content:\" \\25B2\"}"
    "th[aria-sort=descending]::after{content:\" \\25BC\"}\n"
    "td[data-v]{text-align:right;white-space:nowrap;font-variant-numeric:tabular-nums}\n"
    "dl.facts{display:grid;grid-template-columns:max-content auto;gap:2px 1em}dt{color:#555}dd{margin:0}\n"
    ".note{color:#555}.legend{list-style:none;padding:0}.legend li{margin:2px 0}\n"
    ".sw{display:inline-block;width:12px;height:12px;margin-right:6px;vertical-align:-1px}\n"
    ".h{fill:#4e79a7}.run{fill:none;stroke:#888}\n"
    ".k0{fill:#4e79a7;background:#4e79a7}.k1{fill:#f28e2b;background:#f28e2b}"
    ".k2{fill:#59a14f;background:#59a14f}.k3{fill:#e15759;background:#e15759}"
    ".k4{fill:#76b7b2;background:#76b7b2}.k5{fill:#edc948;background:#edc948}"
    ".k6{fill:#b07aa1;background:#b07aa1}.k7{fill:#ff9da7;background:#ff9da7}"
    ".k8{fill:#9c755f;background:#9c755f}.k9{fill:#bab0ac;background:#bab0ac}\n"
    "</style>\n</head>\n<body>\n";

// A click on a heading sorts by that column: numbers (cells with data-v)
// largest first, text in order; a second click turns the order round.
constexpr std::string_view kScript =
    "<script>\n"
    "for (const table of document.querySelectorAll('table.sort')) {\n"
    "  const heads = table.tHead.rows[0].cells;\n"
    "  for (let c = 0; c < heads.length; ++c) {\n"
    "    heads[c].addEventListener('click', () => {\n"
    "      const body = table.tBodies[0];\n"
    "      const rows = Array.from(body.rows);\n"
    "      const numeric = rows.length > 0 && rows[0].cells[c].dataset.v !== undefined;\n"
    "      const was = heads[c].getAttribute('aria-sort');\n"
    "      const down = was ? was === 'ascending' : numeric;\n"
    "      for (const head of heads) head.removeAttribute('aria-sort');\n"
    "      heads[c].setAttribute('aria-sort', down ? 'descending' : 'ascending');\n"
    "      rows.sort((a, b) => {\n"
    "        const x = a.cells[c], y = b.cells[c];\n"
    "        const order = numeric ? Number(x.dataset.v) - Number(y.dataset.v)\n"
    "                              : x.textContent.localeCompare(y.textContent);\n"
    "        return down ? -order : order;\n"
    "      });\n"
    "      body.append(...rows);\n"
    "    });\n"
    "  }\n"
    "}\n"
    "</script>\n";

// What each file beside the page holds.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kFileNotes{{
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
    {"memory.json", "the memory profile, every region"},
    {"card-tiles.csv", "each tile's memory by category, and its largest free block"},
    {"card.svg", "the card's tiles by memory in use"},
    {"card-wait.svg", "the card's tiles by synchronisation wait"},
    {"card-busy.svg", "the card's tiles by busy time"},
}};

// The shortest text that reads back as `value`; whole numbers in full.
std::string exact(double value) {
  char buffer[64];
  const bool whole = value == std::floor(value) && std::fabs(value) < 0x1p53;
  const auto result = whole ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0)
                            : std::to_chars(buffer, buffer + sizeof buffer, value);
  return {buffer, result.ptr};
}

std::string decimal(std::uint64_t value) { return tarn::text::decimal(value); }

double share_of(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Writes the page's text. Text from the records is escaped as XML, and
// its colons written as character references: the page then names no
// address at all, not even as text, so that a scan of it for one finds
// only a real fault.
class Html {
 public:
  explicit Html(std::uint64_t clock_hz) : clock_hz_(clock_hz) {}

  void raw(std::string_view text) { out_.append(text); }
  void text(std::string_view text) {
    const std::size_t from = out_.size();
    detail::append_xml_escaped(out_, text);
    const auto colon = out_.find(':', from);
    if (colon == std::string::npos) return;
    std::string tail = out_.substr(colon);
    out_.resize(colon);
    for (const char c : tail) {
      if (c == ':') {
        out_.append("&#58;");
      } else {
        out_.push_back(c);
      }
    }
  }
  void element(std::string_view tag, std::string_view content) {
    raw("<");
    raw(tag);
    raw(">");
    text(content);
    raw("</");
    raw(tag.substr(0, tag.find(' ')));
    raw(">");
  }
  [[nodiscard]] std::string time(std::uint64_t cycles) const {
    return readable_time(static_cast<double>(cycles), clock_hz_);
  }
  [[nodiscard]] std::string time(double cycles) const { return readable_time(cycles, clock_hz_); }

  // Table cells: text, or a figure shown rounded with its exact value.
  void cell(std::string_view content) { element("td", content); }
  void cell(std::string_view shown, std::string_view exact_value) {
    raw("<td data-v=\"");
    raw(exact_value);
    raw("\">");
    text(shown);
    raw("</td>");
  }
  void cell_count(std::uint64_t count) { cell(readable_count(static_cast<double>(count)), decimal(count)); }
  void cell_time(std::uint64_t cycles) { cell(time(cycles), decimal(cycles)); }
  void cell_time(double cycles) { cell(time(cycles), exact(cycles)); }
  void cell_share(double share) { cell(readable_share(share), exact(share)); }

  // A sortable table's head, with its id.
  void table_head(std::string_view id, std::initializer_list<std::string_view> columns) {
    raw("<table class=\"sort\" id=\"");
    raw(id);
    raw("\">\n<thead><tr>");
    for (const auto column : columns) element("th", column);
    raw("</tr></thead>\n<tbody>\n");
  }
  // The table's end, and how many rows it leaves out, when any.
  void table_end(std::size_t left_out, std::string_view what, std::string_view where) {
    raw("</tbody>\n</table>\n");
    if (left_out == 0) return;
    std::string note = decimal(left_out);
    note.append(" more ").append(what).append(" not shown");
    if (!where.empty()) note.append(", all in ").append(where);
    element("p class=\"note\"", note);
    raw("\n");
  }

  [[nodiscard]] std::string finish() { return std::move(out_); }

 private:
  std::string out_;
  std::uint64_t clock_hz_;
};

// The name of `file` when the page links to it, for the notes under the
// tables; empty otherwise.
std::string_view linked(const ReportPage& page, std::string_view file) {
  return std::find(page.files.begin(), page.files.end(), file) != page.files.end() ? file : std::string_view{};
}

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
    if (unplaced != 0)
      samples.append(" (").append(readable_count(static_cast<double>(unplaced))).append(" not placed)");
    fact("samples", samples);
  } else if (summary != nullptr) {
    fact("tiles", readable_count(static_cast<double>(summary->tiles)));
    fact("samples", readable_count(static_cast<double>(summary->samples)));
  }
  const auto clock_hz = attribution != nullptr ? attribution->time_base.clock_hz
                        : summary != nullptr   ? summary->time_base.clock_hz
                                               : 0;
  if (clock_hz != 0) fact("clock", readable_count(static_cast<double>(clock_hz)) + "Hz");
  if (attribution != nullptr) {
    fact("run length", html.time(attribution->critical_path.run_cycles) + " (the longest tile span)");
    fact("synchronisation wait", readable_share(attribution->wait_share()) + " of the tiles' time");
  }
  if (page.memory != nullptr) {
    if (const auto peak = peak_tile(*page.memory)) {
      const TileUsage& top = (*page.memory)[*peak];
      fact("memory peak", readable_bytes(top.bytes_in_use) + " in use on tile " + decimal(top.logical_tile) +
                              " (physical " + decimal(top.physical_tile) + ")");
    }
  }
  html.raw("</dl>\n");
}

void kernels(Html& html, const ReportPage& page) {
  const auto& groups = page.summary->kernels;
  html.raw("<h2>Top kernels</h2>\n");
  html.element("p class=\"note\"",
               "Groups of steps by kind, operation and kernel, by total time over every tile; click a heading to "
               "sort.");
  html.table_head(
      "kernels", {"kind", "operation", "kernel", "samples", "total", "share", "mean", "median", "min", "max", "tiles"});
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
    html.cell_time(std::uint64_t{group.min_cycles});
    html.cell_time(std::uint64_t{group.max_cycles});
    html.cell_count(group.tiles);
    html.raw("</tr>\n");
  }
  html.table_end(groups.size() - shown, "groups", linked(page, "summary.csv"));
}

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
  std::vector<const SyncAttribution*> syncs;
  syncs.reserve(attribution.syncs.size());
  for (const auto& sync : attribution.syncs) syncs.push_back(&sync);
  // Stable: equal waits stay in phase and epoch order.
  std::stable_sort(syncs.begin(), syncs.end(), [](const SyncAttribution* a, const SyncAttribution* b) {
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
      html.cell("none", "-1");
    }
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
  struct Segment {
    std::string name;
    std::uint64_t cycles;
    std::size_t colour;
  };
  std::vector<Segment> parts;
  constexpr std::size_t kNamed = 8;
  std::uint64_t others = 0;
  std::size_t other_groups = 0;
  for (const PathKernel& kernel : path.kernels) {
    if (kernel.path_cycles == 0) continue;
    if (parts.size() < kNamed) {
      std::string name(tarn_package::to_string(kernel.kind));
      name.append(" ").append(kernel.operation);
      if (!kernel.kernel.empty()) name.append(" / ").append(kernel.kernel);
      parts.push_back({std::move(name), kernel.path_cycles, parts.size()});
    } else {
      others = tarn::saturating_add(others, kernel.path_cycles);
      ++other_groups;
    }
  }
  if (others != 0) parts.push_back({decimal(other_groups) + " other groups", others, kNamed});
  if (path.gap_cycles != 0) parts.push_back({"gaps between the path's steps", path.gap_cycles, kNamed + 1});

  constexpr double kWidth = 1000;
  constexpr double kBar = 28;
  const double whole = static_cast<double>(std::max({path.run_cycles, path.length_cycles, std::uint64_t{1}}));
  html.raw("<svg width=\"1000\" height=\"32\" viewBox=\"0 0 1000 32\" role=\"img\">");
  double x = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const double width = static_cast<double>(parts[i].cycles) / whole * kWidth;
    html.raw("<rect class=\"k" + decimal(parts[i].colour) + "\" x=\"" + exact(x) + "\" y=\"2\" width=\"" +
             exact(width) + "\" height=\"" + exact(kBar) + "\"><title>");
    html.text(parts[i].name + ": " + html.time(parts[i].cycles) + ", " +
              readable_share(share_of(parts[i].cycles, path.length_cycles)) + " of the path");
    html.raw("</title></rect>");
    x += width;
  }
  html.raw("<rect class=\"run\" x=\"0.5\" y=\"1.5\" width=\"" +
           exact(std::max(0.0, static_cast<double>(path.run_cycles) / whole * kWidth - 1)) + "\" height=\"" +
           exact(kBar + 1) + "\"><title>");
  html.text("the run: " + html.time(path.run_cycles));
  html.raw("</title></rect></svg>\n<ul class=\"legend\">\n");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    html.raw("<li><span class=\"sw k" + decimal(parts[i].colour) + "\"></span>");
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
  std::uint64_t range = page.memory_window_bytes;
  for (const auto& tile : usage) range = std::max<std::uint64_t>(range, tile.largest_free_block);
  range = std::max<std::uint64_t>(range, 1);
  std::uint64_t bin = 1024;
  while ((range + bin - 1) / bin > 40) bin *= 2;
  const std::size_t bins = static_cast<std::size_t>((range + bin - 1) / bin);
  std::vector<std::size_t> counts(bins, 0);
  std::optional<std::size_t> least;
  for (std::size_t i = 0; i < usage.size(); ++i) {
    const auto block = usage[i].largest_free_block;
    ++counts[std::min<std::size_t>(block / bin, bins - 1)];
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

  constexpr double kLeft = 50;
  constexpr double kTop = 10;
  constexpr double kPlotWidth = 900;
  constexpr double kPlotHeight = 200;
  const std::size_t most = std::max<std::size_t>(1, *std::max_element(counts.begin(), counts.end()));
  const double pitch = kPlotWidth / static_cast<double>(bins);
  html.raw("<svg id=\"headroom\" width=\"960\" height=\"250\" viewBox=\"0 0 960 250\" font-size=\"11\">\n");
  html.raw("<line x1=\"50\" y1=\"210\" x2=\"950\" y2=\"210\" stroke=\"#888\"/>");
  html.raw("<text x=\"44\" y=\"14\" text-anchor=\"end\">" + decimal(most) + "</text>");
  html.raw("<text x=\"44\" y=\"210\" text-anchor=\"end\">0</text>\n");
  for (std::size_t i = 0; i < bins; ++i) {
    if (counts[i] == 0) continue;
    const double height = std::max(1.0, static_cast<double>(counts[i]) / static_cast<double>(most) * kPlotHeight);
    html.raw("<rect class=\"h\" x=\"" + exact(kLeft + pitch * static_cast<double>(i)) + "\" y=\"" +
             exact(kTop + kPlotHeight - height) + "\" width=\"" + exact(std::max(1.0, pitch - 1)) + "\" height=\"" +
             exact(height) + "\"><title>");
    html.text(readable_bytes(static_cast<double>(i * bin)) + " to " +
              readable_bytes(static_cast<double>((i + 1) * bin)) + ": " + decimal(counts[i]) + " tiles");
    html.raw("</title></rect>\n");
  }
  const std::size_t step = (bins + 7) / 8;
  for (std::size_t i = 0; i <= bins; i += step) {
    html.raw("<text x=\"" + exact(kLeft + pitch * static_cast<double>(i)) + "\" y=\"226\" text-anchor=\"middle\">");
    html.text(readable_bytes(static_cast<double>(i * bin)));
    html.raw("</text>");
  }
  html.raw("\n<text x=\"500\" y=\"244\" text-anchor=\"middle\">largest free block</text></svg>\n");
}

void links(Html& html, const ReportPage& page) {
  if (page.files.empty()) return;
  html.raw("<h2>Files</h2>\n<ul>\n");
  for (const auto& file : page.files) {
    // Relative and percent-encoded: a name can never be read as a scheme.
    html.raw("<li><a href=\"./");
    for (const char c : file) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '.' ||
          c == '-' || c == '_') {
        html.raw(std::string_view(&c, 1));
      } else {
        constexpr std::string_view kHex = "0123456789ABCDEF";
        const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0xFu]};
        html.raw(std::string_view(escaped, 3));
      }
    }
    html.raw("\">");
    html.text(file);
    html.raw("</a>");
    std::string_view note;
    for (const auto& [name, what] : kFileNotes) {
      if (name == file) note = what;
    }
    if (note.empty() && file.starts_with("tile-") && file.ends_with(".svg")) note = "the memory map of one tile";
    if (!note.empty()) {
      html.raw(": ");
      html.text(note);
    }
    html.raw("</li>\n");
  }
  html.raw("</ul>\n");
}

}  // namespace

std::string report_page(const ReportPage& page) {
  const std::uint64_t clock_hz = page.attribution != nullptr ? page.attribution->time_base.clock_hz
                                 : page.summary != nullptr   ? page.summary->time_base.clock_hz
                                                             : 0;
  Html html(clock_hz);
  html.raw(kHead);
  html.element("title", "Tarn report: " + page.title);
  html.raw("\n");
  html.raw(kStyle);
  html.element("h1", "Tarn report: " + page.title);
  html.raw("\n");
  facts(html, page);
  if (page.attribution != nullptr) {
    html.raw("<h2>Where the tiles' time went</h2>\n");
    html.element("p class=\"note\"",
                 "Each tile's share of its span busy (computing or exchanging) and waiting at synchronisations, "
                 "laid out as the card places its tiles; hover a tile for its figures.");
    html.raw("\n");
    html.raw(detail::card_share_svg(*page.attribution, CardShare::Busy, detail::SvgForm::Inline));
    html.raw(detail::card_share_svg(*page.attribution, CardShare::Wait, detail::SvgForm::Inline));
  }
  if (page.summary != nullptr) kernels(html, page);
  if (page.attribution != nullptr) {
    gating(html, page);
    critical_path(html, page);
  }
  if (page.memory != nullptr) headroom(html, page);
  links(html, page);
  html.raw(kScript);
  html.raw("</body>\n</html>\n");
  return html.finish();
}

}  // namespace tarn_report
