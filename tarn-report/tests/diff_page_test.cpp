// The diff's card map and page, on hand-made comparisons: every tile in
// its place with its change and tooltip, the page's sections with rounded
// figures and exact values, escaped names, and a whole card's page within
// its size.
#include "tarn/report/diff_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "card_map.hpp"
#include "diff_card_map.hpp"
#include "diff_fixtures.hpp"
#include "page_checks.hpp"
#include "tarn/report/diff_card_svg.hpp"
#include "tarn/report/testing/xml_document.hpp"

namespace {

using tarn_report::Change;
using tarn_report::testing::diff_data;
using tarn_report::testing::diff_kernel_name;
using tarn_report::testing::HtmlDocument;
using tarn_report::testing::XmlDocument;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Card tile 0 at physical 70 (row 1, position 6) half as slow again, with
// a kernel slower on it; tile 1 a quarter faster, a kernel faster on it;
// tile 2 without samples; tile 3 with a span only in the new run; tiles 4
// and 5 not drawn (outside the card, and on tile 0's position).
tarn_report::CardDiff small_diff(const std::string& kernel = "gemm") {
  // The counts are zeroed so that the two kernels pushed below are the only flagged ones. The
  // length of the run still comes from diff_data and is not recomputed from the tiles written
  // here, which is why the heading checked later says 100.0 us -> 103.0 us.
  auto diff = diff_data({.tiles = 6, .kernels = 0, .syncs = 0, .unmatched = 0, .path_groups = 0});
  auto& tiles = diff.tiles;
  // A row holds 64 positions, so 70 = 64 + 6 lands in row 1 at position 6. Busy and wait add up to
  // the span in both runs, 80'000 + 20'000 and 130'000 + 20'000 cycles, and 1'000 cycles read as 1
  // us in the tooltips.
  tiles[0] = {.physical_tile = 70,
              .busy_cycles = {.base = 80'000, .next = 130'000},
              .wait_cycles = {.base = 20'000, .next = 20'000},
              .span_cycles = {.base = 100'000, .next = 150'000}};
  tiles[1] = {.physical_tile = 0, .span_cycles = {.base = 100'000, .next = 75'000}};
  // Both spans stay zero, which the tooltip must report as missing samples and not as a change of
  // 0 %.
  tiles[2] = {.physical_tile = 1};
  // A base of zero leaves no ratio to compute, so this tile covers the case that reads "new" in
  // place of a percentage.
  tiles[3] = {.physical_tile = 2, .span_cycles = {.next = 5'000}};
  // Positions run from 0 to 23 * 64 - 1 = 1471, so 1472 is the first one outside. Going from 1 to
  // 1000 cycles is +99900 %, here and on the next tile: if either counted towards the colour
  // scale, its ends could not be the 50 % that the test expects.
  tiles[4] = {.physical_tile = 1472, .span_cycles = {.base = 1, .next = 1000}};
  tiles[5] = {.physical_tile = 70, .span_cycles = {.base = 1, .next = 1000}};
  // Only the tile entry is given a change, and the kernel's own field keeps its default. The
  // outline and the "slower" line of the tile therefore have to come from the flags per tile.
  diff.kernels.push_back(
      {.kind = tarn_package::ProfileStepKind::Compute,
       .name = kernel,
       .tiles = {
           {.tile = 0, .physical_tile = 70, .cycles = {.base = 3'000, .next = 6'000}, .change = Change::Regression}}});
  diff.kernels.push_back(
      {.kind = tarn_package::ProfileStepKind::Compute,
       .name = "gelu",
       .tiles = {
           {.tile = 1, .physical_tile = 0, .cycles = {.base = 2'000, .next = 1'000}, .change = Change::Improvement}}});
  return diff;
}

// Returns the text of the one match, or the number of matches in brackets when there is not
// exactly one. A missing attribute can then be asserted as "(0 found)", and a second rectangle
// drawn on the same spot shows up in the failure message instead of being passed over.
std::string at(const XmlDocument& document, int x, int y, const std::string& what) {
  const auto found =
      document.select("//s:rect[@x='" + std::to_string(x) + "' and @y='" + std::to_string(y) + "']/" + what);
  return found.size() == 1 ? found[0] : "(" + std::to_string(found.size()) + " found)";
}

TEST(DiffCardSvg, EveryPositionWithItsTileItsChangeAndItsFlaggedKernels) {
  const std::string svg = tarn_report::diff_card_svg(small_diff());
  const XmlDocument document(svg);
  ASSERT_TRUE(document.well_formed()) << svg;
  EXPECT_EQ(document.select("//s:rect/s:title").size(), 23u * 64u);
  // The four positions not filled as empty are those of tiles 0 to 3. Tile 2 is among them
  // although it has no samples, while the two tiles that are not drawn take no position.
  EXPECT_EQ(
      document.select("//s:rect[@fill='" + std::string(tarn_report::detail::kDarkEmptyFill) + "']/s:title").size(),
      23u * 64u - 4u);

  // Cells at a pitch of 17 from (44, 76), as card.svg places them.
  EXPECT_EQ(at(document, 44 + 6 * 17, 76 + 17, "s:title"),
            "tile 0 (physical 70, row 1, position 6)\nspan 100.0 us -> 150.0 us: +50.00 % (+50.00 us)\n"
            "busy 80.00 us -> 130.0 us, wait 20.00 us -> 20.00 us\nslower: gemm 3.000 us -> 6.000 us (+100.0 %)");
  EXPECT_THAT(at(document, 44, 76, "s:title"), HasSubstr("span 100.0 us -> 75.00 us: -25.00 % (-25.00 us)\n"));
  EXPECT_THAT(at(document, 44, 76, "s:title"), HasSubstr("\nfaster: gelu 2.000 us -> 1.000 us (-50.00 %)"));
  EXPECT_EQ(at(document, 44 + 17, 76, "s:title"),
            "tile 2 (physical 1, row 0, position 1)\nno placed samples in either run");
  EXPECT_THAT(at(document, 44 + 2 * 17, 76, "s:title"), HasSubstr("span 0 s -> 5.000 us: new"));
  EXPECT_EQ(at(document, 44 + 3 * 17, 76, "s:title"), "physical position 3: no tile in the runs");
  EXPECT_THAT(document.select("//s:text"),
              ::testing::Contains("not drawn: 1 tiles outside the card, 1 tiles at an occupied position"));

  // The largest change either way is 50 %: the scale runs from -50 % to
  // +50 %, tile 0 at its red end, tile 1 half way to the blue; no change
  // is the neutral grey, and a span from none the red end.
  using tarn_report::detail::diverging_colour;
  EXPECT_THAT(document.select("//s:text"),
              ::testing::IsSupersetOf({"-50.00 %", "-25.00 %", "0 %", "+25.00 %", "+50.00 %"}));
  EXPECT_EQ(at(document, 44 + 6 * 17, 76 + 17, "@fill"), diverging_colour(1));
  EXPECT_EQ(diverging_colour(1), "#b2182b");
  // A change of -25 % on a scale that ends at 50 % gives -0.25 / 0.5 = -0.5.
  EXPECT_EQ(at(document, 44, 76, "@fill"), diverging_colour(-0.5));
  EXPECT_EQ(at(document, 44 + 17, 76, "@fill"), "#f7f7f7");
  EXPECT_EQ(at(document, 44 + 2 * 17, 76, "@fill"), "#b2182b");
  // Tiles where a kernel changed are outlined: solid for slower, dashed
  // for faster only.
  EXPECT_EQ(at(document, 44 + 6 * 17, 76 + 17, "@stroke-width"), "2");
  EXPECT_EQ(at(document, 44, 76, "@stroke-dasharray"), "3 2");
  // Tile 2 has no flagged kernel, so its rectangle must carry no stroke attribute at all, and the
  // helper answers with its count of zero.
  EXPECT_EQ(at(document, 44 + 17, 76, "@stroke"), "(0 found)");

  // In XPath this selects the first text of each parent, not the first of the document. A single
  // result thus also shows that all the texts share one parent.
  const auto headings = document.select("//s:text[1]");
  ASSERT_EQ(headings.size(), 1u);
  // The count of six includes the two tiles that are not drawn.
  EXPECT_EQ(headings[0], "Span change: 6 tiles; the run 100.0 us -> 103.0 us (+3.000 %)");
}

TEST(DiffCardSvg, KernelNamesAreEscapedAndAManyFlaggedTileCountsTheRest) {
  // The name mixes markup with two bytes that escaping alone cannot carry: XML 1.0 allows no
  // U+0001, and 0xFF never occurs in UTF-8. Each must become U+FFFD, or the document would not be
  // well formed.
  auto diff = small_diff("</title><script>alert(1)</script>&\x01\xFF");
  for (int n = 0; n < 8; ++n) {
    // With gemm this puts nine slower kernels on tile 0. A change of 10 cycles is listed all the
    // same, because the drawing goes by the flag it is given.
    diff.kernels.push_back({.name = "k" + std::to_string(n),
                            .tiles = {{.tile = 0, .cycles = {.base = 10, .next = 20}, .change = Change::Regression}}});
  }
  const std::string svg = tarn_report::diff_card_svg(diff);
  // This looks at the raw text, since the parser turns the escapes back into characters: the title
  // read below rightly contains the script tag again.
  EXPECT_THAT(svg, Not(HasSubstr("<script")));
  const XmlDocument document(svg);
  ASSERT_TRUE(document.well_formed()) << svg;
  const std::string title = at(document, 44 + 6 * 17, 76 + 17, "s:title");
  EXPECT_THAT(title, HasSubstr("\nslower: </title><script>alert(1)</script>&\xEF\xBF\xBD\xEF\xBF\xBD 3.000 us"));
  // Six kernels named, three counted.
  EXPECT_THAT(title, HasSubstr("\nslower: k4 "));
  // The order of the kernels in the diff decides who is named: the renamed gemm and k0 to k4 make
  // six, which leaves k5, k6 and k7 for the count.
  EXPECT_THAT(title, Not(HasSubstr("\nslower: k5 ")));
  EXPECT_THAT(title, ::testing::EndsWith("\nand 3 more flagged kernels"));
}

TEST(DiffCardSvg, ScaleEnds) {
  using tarn_report::detail::change_scale_top;
  // The end of the scale is the next step of 1, 2 or 5 times a power of ten: 0.0011 goes up to
  // 0.002 and 0.3 to 0.5, while a value already on a step, such as 0.01, stays. Without any change
  // the end is still 0.001, so that dividing by it remains defined.
  const std::vector<std::pair<double, double>> cases{{0.0, 0.001}, {0.001, 0.001}, {0.0011, 0.002}, {0.01, 0.01},
                                                     {0.3, 0.5},   {0.51, 1.0},    {1.5, 2.0},      {63.0, 100.0}};
  // The comparison is exact, so the computed end must be the very double that the literal denotes.
  for (const auto& [largest, top] : cases) EXPECT_EQ(change_scale_top(largest), top) << largest;
}

TEST(DiffPage, AWholeCardsPageStaysUnderTwoMegabytesWithItsLongTablesCut) {
  // Every kernel flagged on every tile: each tile's tooltip is as long as
  // it gets.
  const auto diff = diff_data({.tiles = 1472,
                               .kernels = 300,
                               .slower_kernels = 40,
                               .faster_kernels = 30,
                               .flagged_tiles = 1472,
                               .syncs = 2000,
                               .unmatched = 500,
                               .path_groups = 200});
  // The page takes the diff by pointer, so the diff has to outlive this call. Without one the page
  // only says that no comparison was made, as a later test checks.
  const std::string page = tarn_report::diff_page(
      {.title = "base/capture.jsonl against new/capture.jsonl", .diff = &diff, .files = {"diff.csv", "diff.json"}});
  EXPECT_LT(page.size(), 2'000'000u);
  const HtmlDocument document(page);
  for (const char* table : {"kernels", "flagged", "unmatched", "syncs", "path"}) {
    EXPECT_EQ(document.rows(table), 50u) << table;
  }
  // Each count is the total less the 50 rows shown: 300 - 50 = 250, 40 + 30 - 50 = 20, 500 - 50 =
  // 450 and 200 - 50 = 150. The note on kernels points to the CSV file and the other three to the
  // JSON file.
  EXPECT_THAT(document.select("//p[@class='note']"),
              ::testing::IsSupersetOf({"250 more kernels not shown, all in diff.csv",
                                       "20 more flagged kernels not shown, all in diff.json",
                                       "450 more groups of unmatched steps not shown, all in diff.json",
                                       "150 more groups on the paths not shown, all in diff.json"}));
  // The tiles fill all 23 * 64 positions. Matching on the start of the title leaves out positions
  // without a tile, whose titles begin with "physical position".
  EXPECT_EQ(document.select("//svg//rect/title[starts-with(., 'tile ')]").size(), 1472u);
}

TEST(DiffPage, TheVerdictFirstThenFactsAndFiguresWithExactValues) {
  const auto diff = diff_data({});
  const HtmlDocument document(tarn_report::diff_page(
      {.title = "a against b", .diff = &diff, .base_runs = {"a/capture.jsonl"}, .new_runs = {"b/capture.jsonl"}}));
  // The second element of the body is asked for by position, so that anything inserted ahead of
  // the verdict fails the test.
  EXPECT_THAT(document.select("//body/*[2]"),
              ElementsAre("Regression: 1 kernel slower: " + diff_kernel_name(0) + " on 2 tiles; 1 kernel faster."));
  EXPECT_THAT(document.select("//p[@id='verdict']/@class"), ElementsAre("verdict bad"));
  EXPECT_THAT(document.select("//dl[@class='facts']/dd"),
              ElementsAre("1 run: a/capture.jsonl", "1 run: b/capture.jsonl", "changes above 10 % and 1000 cycles", "6",
                          "1.000 GHz", "360 matched, 0 only in the base, 2 only in the new run",
                          "100.0 us -> 103.0 us (+3.000 %)", "56.94 us -> 60.44 us (+6.146 %)"));

  // Flagged rows marked, figures rounded, exact values to sort by.
  EXPECT_THAT(document.select("//table[@id='kernels']/tbody/tr/@class"), ElementsAre("slower", "faster"));
  // This kernel is marked slower although its change reads 0 %: the flag comes from the two tiles
  // in the last column, not from the figures over the card.
  EXPECT_THAT(document.select("//table[@id='kernels']/tbody/tr[1]/td"),
              ElementsAre("slower", "Compute", diff_kernel_name(0), "18", "18", "10.00 us", "10.00 us", "0 %",
                          "12.50 us", "12.50 us", "+3.000 us", "2"));
  // Nine of the twelve cells carry a value, the three text cells none. Values are in cycles, so
  // 12.50 us is 12500 at 1 GHz; sorting by the shown text would mix up units and rounding.
  EXPECT_THAT(document.select("//table[@id='kernels']/tbody/tr[1]/td/@data-v"),
              ElementsAre("18", "18", "10000", "10000", "0", "12500", "12500", "3000", "2"));
  EXPECT_EQ(document.rows("kernels"), 5u);
  EXPECT_THAT(document.select("//table[@id='flagged']/tbody/tr[1]/td"),
              ElementsAre("Compute", diff_kernel_name(0), "2", "0", "0 1", "tile 0: 30.00 us -> 60.00 us (+100.0 %)"));
  EXPECT_EQ(document.rows("flagged"), 2u);
  EXPECT_EQ(document.rows("unmatched"), 2u);

  // Synchronisations by the size of their change, unchanged ones left out.
  const auto changes = document.select("//table[@id='syncs']/tbody/tr/td[7]/@data-v");
  // XPath results come in document order, so this checks the order of the rows as well as the
  // values: largest change first, and no row with a change of zero.
  EXPECT_THAT(changes, ElementsAre("15814", "7907", "3721"));
  EXPECT_THAT(document.select("//table[@id='syncs']/tbody/tr[1]/td"),
              ElementsAre("0", "2", "2", "3", "50.00 us", "65.81 us", "+15.81 us"));
}

TEST(DiffPage, WithoutARegressionTheVerdictSaysSo) {
  const auto diff = diff_data({.slower_kernels = 0, .faster_kernels = 0, .syncs = 0, .unmatched = 0});
  const HtmlDocument document(tarn_report::diff_page({.title = "x", .diff = &diff}));
  EXPECT_THAT(document.select("//p[@id='verdict']"), ElementsAre("No regression: 0 kernels faster."));
  EXPECT_THAT(document.select("//p[@id='verdict']/@class"), ElementsAre("verdict"));
  EXPECT_THAT(document.select("//table[@id='kernels']/tbody/tr/@class"), ::testing::IsEmpty());
  // The sum is zero only if each of the three tables has no rows.
  EXPECT_EQ(document.rows("flagged") + document.rows("unmatched") + document.rows("syncs"), 0u);
  EXPECT_THAT(document.select("//p[@class='note']"),
              ::testing::IsSupersetOf({"No kernel changed on any tile beyond the thresholds.",
                                       "Every step of the first runs found its partner.",
                                       "No synchronisation's wait changed."}));
  // Nothing to compare is a page that says so.
  const HtmlDocument none(tarn_report::diff_page({.title = "x"}));
  EXPECT_THAT(none.select("//p"), ElementsAre("No comparison was made."));
}

TEST(DiffPage, BothPathsOnOneScaleWithTheSameColoursForTheSameGroups) {
  const auto diff = diff_data({.path_groups = 11});
  const auto& path = diff.critical_path;
  const HtmlDocument document(tarn_report::diff_page({.title = "x", .diff = &diff}));
  const auto bars = document.select("//svg[rect[@class='run']]");
  ASSERT_EQ(bars.size(), 2u);
  // Adds up the coloured parts of one bar and leaves out the rectangle of class "run". Bars count
  // from 1 as in XPath, and the parentheses in the query are needed so that the index applies to
  // the whole result and not within each parent.
  const auto width_of = [&](int bar) {
    const auto widths = document.select("(//svg[rect[@class='run']])[" + std::to_string(bar) +
                                        "]/rect[starts-with(@class, 'k')]/@width");
    return std::accumulate(widths.begin(), widths.end(), 0.0,
                           [](double sum, const std::string& width) { return sum + std::stod(width); });
  };
  // The new run is the longer: the scale's 1000 units.
  EXPECT_NEAR(width_of(1), 1000.0 * static_cast<double>(path.length_cycles.base) / 103'000, 1e-6);
  // One unit stands for 103 cycles, so a run of 100'000 cycles would be 970.9 units wide. Since
  // the parts must add up to the whole path, a group dropped from the bar or a width rounded too
  // far fails here.
  EXPECT_NEAR(width_of(2), 1000.0 * static_cast<double>(path.length_cycles.next) / 103'000, 1e-6);
  // The first group in k0 on both; the new path's gaps in k9 alone.
  EXPECT_THAT(document.select("(//svg[rect[@class='run']])[1]/rect/@class"),
              ElementsAre("k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "run"));
  // Of the eleven groups the first eight have a class each, k0 to k7, and the remaining three
  // share k8. That makes ten legend entries with the gaps, while the table below still lists all
  // eleven.
  EXPECT_THAT(document.select("(//svg[rect[@class='run']])[2]/rect/@class"),
              ElementsAre("k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "run"));
  const auto legend = document.select("//ul[@class='legend']/li");
  ASSERT_EQ(legend.size(), 10u);
  EXPECT_EQ(legend[8], "3 other groups");
  EXPECT_EQ(legend[9], "gaps between the path's steps");
  EXPECT_EQ(document.rows("path"), 11u);
}

TEST(DiffPage, NamesAreEscapedAndThePageNamesNoAddress) {
  const std::string& hostile = tarn_report::testing::kHostileName;
  auto diff = diff_data({});
  // The names are replaced after diff_data has built the diff, in the entries that come first in
  // their tables, so that the queries below find them in row 1.
  diff.kernels[0].name = hostile;
  diff.unmatched[0].operation = hostile;
  diff.critical_path.kernels[0].kernel = hostile;
  const std::string html = tarn_report::diff_page(
      {.title = hostile, .diff = &diff, .base_runs = {hostile}, .files = {"diff.txt", "javascript:alert(1)"}});
  tarn_report::testing::expect_no_address_image_or_second_script(html);
  const HtmlDocument document(html);
  const std::string& as_read = tarn_report::testing::kHostileNameAsRead;
  // The parser undoes the escaping, so the cell is compared with the name as a reader of the page
  // would see it.
  EXPECT_THAT(document.select("//table[@id='kernels']/tbody/tr[1]/td[3]"), ElementsAre(as_read));
  EXPECT_THAT(document.select("//table[@id='unmatched']/tbody/tr[1]/td[3]"), ElementsAre(as_read));
  EXPECT_THAT(document.select("//h1"), ElementsAre("Tarn diff: " + as_read));
  // The leading "./" and the encoded colon keep a file name a relative path. Without them a
  // browser would take "javascript:" for a scheme and run the rest.
  EXPECT_THAT(document.select("//@href"), ElementsAre("./diff.txt", "./javascript%3Aalert%281%29"));
  EXPECT_EQ(document.select("//@src"), std::vector<std::string>{});
}

TEST(DiffPage, TheRegressionLine) {
  using tarn_report::KernelDiff;
  // Makes one entry for each tile from 0 to count - 1, all with the same change.
  const auto tiles = [](std::size_t count, Change change) {
    std::vector<tarn_report::TileKernelChange> out;
    for (std::size_t t = 0; t < count; ++t) out.push_back({.tile = t, .change = change});
    return out;
  };
  // A kernel counts as slower when it is flagged over the card, on a tile or both, and the wording
  // says which. At most three are named, so five give three names "and 2 more". The escape byte is
  // written out as \x1b, because a terminal would act on it.
  const std::vector<std::pair<std::vector<KernelDiff>, std::string>> cases{
      {{}, "no kernel slower"},
      {{{.name = "a", .change = Change::Improvement}}, "no kernel slower"},
      {{{.name = "a", .tiles = tiles(1, Change::Regression)}}, "1 kernel slower: a on 1 tile"},
      {{{.name = "a", .change = Change::Regression}}, "1 kernel slower: a over the card"},
      {{{.name = "a", .change = Change::Regression, .tiles = tiles(3, Change::Regression)},
        {.name = "b", .tiles = tiles(2, Change::Improvement)}},
       "1 kernel slower: a over the card and on 3 tiles"},
      {{{.name = "a\x1b[2J", .tiles = tiles(2, Change::Regression)},
        {.name = "b", .change = Change::Regression},
        {.name = "c", .change = Change::Regression},
        {.name = "d", .change = Change::Regression},
        {.name = "e", .change = Change::Regression}},
       "5 kernels slower: a\\x1b[2J on 2 tiles, b over the card, c over the card and 2 more"},
  };
  for (const auto& [kernels, line] : cases) {
    tarn_report::CardDiff diff;
    diff.kernels = kernels;
    EXPECT_EQ(tarn_report::regression_line(diff), line);
  }
}

}  // namespace
