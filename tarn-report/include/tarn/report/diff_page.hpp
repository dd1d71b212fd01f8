// The page of a comparison of runs, diff.html: the verdict first, then
// what was compared and where it changed, with links to the diff's files
// beside it.
//
//   auto diff = tarn_report::diff_cards(base, next);
//   tarn_report::DiffPage page{.title = "base against new", .diff = &*diff,
//                              .base_runs = {"base/capture.jsonl"}, .new_runs = {"new/capture.jsonl"},
//                              .files = {"diff.txt", "diff.csv", "diff.json", "diff-card.svg"}};
//   std::string html = tarn_report::diff_page(page);
//
// One self-contained HTML file that makes no request, as report_page's:
// styles, the card map (diff_card_svg, inline) and the one small script
// that sorts tables by a click on a heading are in it, links are relative
// names, and a content security policy forbids anything else. It shows the
// verdict; the runs' facts (runs per side, thresholds, tiles, steps
// matched, the run's length and critical path before and after); the
// card's span change; every kernel compared, flagged rows marked; the tiles
// each flagged kernel changed on; unmatched steps; the synchronisations
// whose wait changed most; and the critical path before and after as two
// bars on one scale and a table. Figures are rounded for reading
// (readable.hpp); table cells of numbers keep the exact value in a `data-v`
// attribute, by which they sort. Long tables are cut at `max_rows` with a
// note of how many rows are left out. Text from the records is escaped.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tarn/report/card_diff.hpp"

namespace tarn_report {

struct DiffPage {
  std::string title;                   // what is compared
  const CardDiff* diff = nullptr;      // none: a page that says so
  std::vector<std::string> base_runs;  // names of the base runs (their captures, say), in order
  std::vector<std::string> new_runs;
  std::vector<std::string> files;  // names of the files written beside the page, linked in this order
  std::size_t max_rows = 50;       // of each table
};

[[nodiscard]] std::string diff_page(const DiffPage& page);

// The regressions in a line, fit for a terminal (names with control
// characters shown as \xNN, invalid UTF-8 replaced): "1 kernel slower:
// gemm on 2 tiles", "2 kernels slower: a over the card, b over the card
// and on 3 tiles", with at most `most_named` kernels named and the others
// counted ("and 4 more"); "no kernel slower" without regressions.
[[nodiscard]] std::string regression_line(const CardDiff& diff, std::size_t most_named = 3);

}  // namespace tarn_report
