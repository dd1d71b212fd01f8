// Opens the diff page in headless Chromium, as the report page's test
// does: its tables as the browser built them, its console and the requests
// in the browser's network log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "diff_fixtures.hpp"
#include "page_visit.hpp"
#include "tarn/report/card_diff.hpp"
#include "tarn/report/diff_page.hpp"
#include "tarn/report/testing/xml_document.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

using tarn_report::testing::HtmlDocument;
using tarn_report::testing::visit;
using tarn_report::testing::Visit;
using tarn_report::testing::with_script;

using DiffPageInBrowser = tarn_report::testing::InBrowser;

// The library's own comparison: the synthetic card against itself with
// its GEMMs twice as slow on tiles 5 and 17.
TEST_F(DiffPageInBrowser, TheSyntheticCardsDiffLoadsWholeWithNoConsoleMessageAndNoRequest) {
  // 64 tiles and three layers, small enough to simulate twice and still give all the page's tables
  // but the unmatched steps something to show.
  const auto program = tarn_synthetic_card::synthetic_program(64, 3);
  const auto decoded = [&](const tarn_synthetic_card::RunVariation& variation) {
    return tarn_synthetic_card::simulate_decoded_run(program, variation, 2);
  };
  const auto base = decoded({});
  const auto slowed = decoded(
      {.slowdowns = {{.kernel = std::string(tarn_synthetic_card::kGemmKernel), .numerator = 2, .tiles = {5, 17}}}});
  const auto diff = tarn_report::diff_cards({base.run.card, base.run.layout, base.samples},
                                            {slowed.run.card, slowed.run.layout, slowed.samples});
  ASSERT_TRUE(diff.has_value());
  // The page takes the diff by pointer, so `diff` has to be alive while the page is written. The
  // four names are the ones counted as links at the end.
  const std::string html = tarn_report::diff_page({.title = "base against slowed",
                                                   .diff = &*diff,
                                                   .files = {"diff.txt", "diff.csv", "diff.json", "diff-card.svg"}});
  // Looked for in the raw text, before the browser has a part in it. This rules out a namespace
  // address on the inline SVG as well, which HTML does not need.
  EXPECT_EQ(html.find("http:"), std::string::npos);
  EXPECT_EQ(html.find("https:"), std::string::npos);
  const Visit seen = visit(html);
  EXPECT_THAT(seen.console, ::testing::IsEmpty());
  EXPECT_THAT(seen.requests, ::testing::IsEmpty());

  // What is parsed is the document the browser gave back after loading, not the string written
  // above, so the tables are counted as a reader would meet them.
  const HtmlDocument document(seen.dom);
  EXPECT_THAT(document.select("//p[@id='verdict']"),
              ::testing::ElementsAre("Regression: 1 kernel slower: gemm_f32_accumulate on 2 tiles; 0 kernels faster."));
  // The tables of kernels, synchronisations and path show at most 50 rows, hence the same bound in
  // each of these counts.
  EXPECT_EQ(document.rows("kernels"), std::min<std::size_t>(diff->kernels.size(), 50));
  EXPECT_EQ(document.select("//table[@id='kernels']/tbody/tr[@class='slower']/td[3]"),
            std::vector<std::string>{"gemm_f32_accumulate"});
  EXPECT_EQ(document.rows("flagged"), 1u);
  EXPECT_EQ(document.select("//table[@id='flagged']/tbody/tr/td[5]"), std::vector<std::string>{"5 17"});
  // The table leaves out synchronisations whose wait did not change, so the expected count is
  // taken from the diff in the same way. The check that it is above zero keeps an empty table from
  // passing.
  const auto changed = std::count_if(diff->syncs.begin(), diff->syncs.end(),
                                     [](const tarn_report::SyncDiff& sync) { return sync.wait_delta() != 0; });
  EXPECT_GT(changed, 0);
  EXPECT_EQ(document.rows("syncs"), std::min<std::size_t>(static_cast<std::size_t>(changed), 50));
  EXPECT_EQ(document.rows("path"), std::min<std::size_t>(diff->critical_path.kernels.size(), 50));
  // Both runs come from the same program, and a slowdown changes only cycles, so no step lacks a
  // partner.
  EXPECT_EQ(document.rows("unmatched"), 0u);
  // The prefix picks the positions that hold a tile; the others on the card have titles of another
  // form.
  EXPECT_EQ(document.select("//svg//rect/title[starts-with(., 'tile ')]").size(), 64u);
  EXPECT_EQ(document.select("//a/@href").size(), 4u);
}

TEST_F(DiffPageInBrowser, AWholeCardsPageLoadsAndAClickSortsByTheExactValues) {
  // Sized to pass the row limit in the tables of kernels, synchronisations and unmatched steps, on
  // a card of 1472 tiles. The path, with 12 groups, stays under it and must be shown whole.
  const auto diff = tarn_report::testing::diff_data({.tiles = 1472,
                                                     .kernels = 80,
                                                     .slower_kernels = 10,
                                                     .faster_kernels = 10,
                                                     .flagged_tiles = 300,
                                                     .syncs = 300,
                                                     .unmatched = 60,
                                                     .path_groups = 12});
  // Twice on "total change": smallest first, the faster kernels' -3 us
  // ahead of the unchanged ones.
  const Visit seen = visit(with_script(tarn_report::diff_page({.title = "card", .diff = &diff}),
                                       "const h = document.querySelectorAll('#kernels th');"
                                       "h[10].click(); h[10].click();"));
  // An empty console covers the added script too: an error thrown by either click would be
  // reported there.
  EXPECT_THAT(seen.console, ::testing::IsEmpty());
  EXPECT_THAT(seen.requests, ::testing::IsEmpty());
  const HtmlDocument document(seen.dom);
  EXPECT_EQ(document.rows("kernels"), 50u);
  // One row for each flagged kernel, ten slower and ten faster, however many tiles each was
  // flagged on.
  EXPECT_EQ(document.rows("flagged"), 20u);
  EXPECT_EQ(document.rows("unmatched"), 50u);
  EXPECT_EQ(document.rows("syncs"), 50u);
  EXPECT_EQ(document.rows("path"), 12u);
  // Column 11 is the heading clicked as `h[10]`, since XPath counts from one. The attribute holds
  // the exact cycles, where the cell's text may be rounded.
  const auto totals = document.select("//table[@id='kernels']/tbody/tr/td[11]/@data-v");
  ASSERT_EQ(totals.size(), 50u);
  EXPECT_EQ(totals.front(), "-3000");
  // Compared as numbers, because as text "-3000" and "3000" would not sort by value. Equal
  // neighbours are allowed, and many kernels here share the same change.
  EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end(),
                             [](const std::string& a, const std::string& b) { return std::stod(a) < std::stod(b); }));
  // Exactly one heading may be marked as the sorted one, and it must be the one that was clicked.
  EXPECT_EQ(document.select("//table[@id='kernels']//th[@aria-sort]"), std::vector<std::string>{"total change"});
  EXPECT_EQ(document.select("//svg//rect/title[starts-with(., 'tile ')]").size(), 1472u);
}

}  // namespace
