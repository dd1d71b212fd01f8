// What the pages people open have in common (index.html of `tarn report`,
// diff.html of `tarn diff`): the head with its security policy, the style,
// the script that sorts tables, the writer that escapes every text, the
// stacked bar of a critical path and the list of files beside the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/base/text.hpp"
#include "tarn/report/readable.hpp"

namespace tarn_report::detail {

// Forbids every request: the page is whole in itself. Inline styles and
// the inline script are its own.
inline constexpr std::string_view kPageHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
    "script-src 'unsafe-inline'\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";

// The rules every page shares, between "<style>\n" and "</style>". Classes
// k0 .. k9 colour the path's parts (SVG fill and HTML swatch alike), so
// that no element repeats a style.
inline constexpr std::string_view kPageStyle =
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
    ".k8{fill:#9c755f;background:#9c755f}.k9{fill:#bab0ac;background:#bab0ac}\n";

// A click on a heading sorts by that column: numbers (cells with data-v)
// largest first, text in order; a second click turns the order round.
inline constexpr std::string_view kSortScript =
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

// The shortest text that reads back as `value`; whole numbers in full.
[[nodiscard]] std::string exact(double value);

[[nodiscard]] double share_of(std::uint64_t part, std::uint64_t whole) noexcept;

// Writes a page's text. Text from the records is escaped as XML, and its
// colons written as character references: the page then names no address
// at all, not even as text, so that a scan of it for one finds only a real
// fault.
class Html {
 public:
  explicit Html(std::uint64_t clock_hz) : clock_hz_(clock_hz) {}

  void raw(std::string_view text) { out_.append(text); }
  void text(std::string_view text);
  // <tag attributes>content</tag>: `tag` may carry attributes after a blank.
  void element(std::string_view tag, std::string_view content);
  [[nodiscard]] std::string time(std::uint64_t cycles) const {
    return readable_time(static_cast<double>(cycles), clock_hz_);
  }
  [[nodiscard]] std::string time(double cycles) const { return readable_time(cycles, clock_hz_); }

  // Table cells: text, or a figure shown rounded with its exact value.
  void cell(std::string_view content) { element("td", content); }
  void cell(std::string_view shown, std::string_view exact_value);
  void cell_count(std::uint64_t count);
  void cell_time(std::uint64_t cycles) { cell(time(cycles), tarn::text::decimal(cycles)); }
  void cell_time(double cycles) { cell(time(cycles), exact(cycles)); }
  void cell_share(double share) { cell(readable_share(share), exact(share)); }

  // A sortable table's head, with its id.
  void table_head(std::string_view id, std::initializer_list<std::string_view> columns);
  // The table's end, and how many rows it leaves out, when any: "{n} more
  // {what} not shown, all in {where}".
  void table_end(std::size_t left_out, std::string_view what, std::string_view where);

  [[nodiscard]] std::string finish() { return std::move(out_); }

 private:
  std::string out_;
  std::uint64_t clock_hz_;
};

// "<style>\n", the shared rules, `extra` rules, then the head's end and the
// body's start.
void page_style(Html& html, std::string_view extra = {});

// A part of a stacked bar: its name, its cycles and its colour class (k0 ..
// k9).
struct BarPart {
  std::string name;
  std::uint64_t cycles{};
  std::size_t colour{};
};

// The parts of a critical path end to end in one bar 1000 wide for `whole`
// cycles, each with a tooltip of its time and its share of the path
// (`path_cycles`), and the run's length (`run_cycles`) outlined.
void path_bar(Html& html, std::span<const BarPart> parts, double whole, std::uint64_t path_cycles,
              std::uint64_t run_cycles);

// "Files" and a list of relative, percent-encoded links to `files` with
// the note that `note_of` gives each (none where it is empty); nothing
// when there are no files.
void file_links(Html& html, const std::vector<std::string>& files,
                const std::function<std::string_view(std::string_view)>& note_of);

}  // namespace tarn_report::detail
