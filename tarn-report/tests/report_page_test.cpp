/*
 * Checks the HTML text that report_page returns, without a browser. A test takes records of chosen
 * sizes from page_data, changes a few fields, renders data.page() and parses the result into an
 * HtmlDocument, which it then queries by XPath or by a table's row count. The expected figures
 * rest on the default sizes and values of page_data, so a change to those fixtures changes the
 * numbers here too.
 */
#include "tarn/report/report_page.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "page_checks.hpp"
#include "page_fixtures.hpp"
#include "tarn/report/testing/xml_document.hpp"

namespace {

using tarn_report::testing::HtmlDocument;
using tarn_report::testing::page_data;
using tarn_report::testing::PageSizes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each table stops at 50 rows and a note counts the rest: 300 groups leave 250, 120 gating steps
// leave 70 and 400 synchronisations leave 350.
TEST(ReportPage, AWholeCardsPageStaysUnderTwoMegabytesWithItsLongTablesCut) {
  const auto data = page_data({.tiles = 1472, .syncs = 400, .groups = 300, .gating_groups = 120});
  const std::string page = tarn_report::report_page(data.page());
  EXPECT_LT(page.size(), 2'000'000u);
  const HtmlDocument document(page);
  EXPECT_EQ(document.rows("kernels"), 50u);
  EXPECT_EQ(document.rows("gating"), 50u);
  EXPECT_EQ(document.rows("syncs"), 50u);
  EXPECT_THAT(
      document.select("//p[@class='note']"),
      ::testing::IsSupersetOf({"250 more groups not shown, all in summary.csv", "70 more gating steps not shown",
                               "350 more synchronisations not shown, all in syncs.csv"}));
  // Both maps, every position with its tooltip.
  EXPECT_EQ(document.select("//svg[.//text[starts-with(., 'Synchronisation wait')]]//rect/title").size(), 1472u);
  EXPECT_EQ(document.select("//svg[.//text[starts-with(., 'Busy')]]//rect/title").size(), 1472u);
}

TEST(ReportPage, FiguresRoundedWithTheExactValuesToSortBy) {
  auto data = page_data({});
  // At the page's clock of 1 GHz this is 184.138156 ms, which the facts show rounded to 184.1 ms.
  data.attribution.critical_path.run_cycles = 184'138'156;
  const HtmlDocument document(tarn_report::report_page(data.page()));

  EXPECT_THAT(document.select("//dl[@class='facts']/dd"),
              ElementsAre("6", "18", "1.000 GHz", "184.1 ms (the longest tile span)", "10.74 % of the tiles' time",
                          "502.1 KiB in use on tile 3 (physical 3)"));
  // The first group: 9 000 000 cycles at 1 GHz.
  EXPECT_THAT(document.select("//table[@id='kernels']/tbody/tr[1]/td"),
              ElementsAre("Compute", "layer0/attention/matmul_0", "gemm_f143_block32_0x2048", "18", "9.000 ms",
                          "1.000 %", "500.0 us", "500.0 us", "10.00 ns", "1.500 ms", "6"));
  // Eight values for eleven cells, because the three text cells carry no data-v. The share is kept
  // as a fraction, 0.01 for the shown 1.000 %, and times are kept in cycles, 9000000 for 9.000 ms.
  EXPECT_THAT(document.select("//table[@id='kernels']/tbody/tr[1]/td/@data-v"),
              ElementsAre("18", "9000000", "0.01", "500000", "500000", "10", "1500000", "6"));
  // The costliest synchronisations first; one gated by no tile.
  const auto waits = document.select("//table[@id='syncs']/tbody/tr/td[4]/@data-v");
  ASSERT_EQ(waits.size(), 5u);
  // The strict comparison checks for descending order and still accepts equal neighbours.
  EXPECT_TRUE(std::is_sorted(waits.begin(), waits.end(), [](const std::string& a, const std::string& b) {
    return std::stoull(a) > std::stoull(b);
  }));
  EXPECT_THAT(
      document.select("//table[@id='gating']/tbody/tr[1]/td"),
      ElementsAre("Compute", "layer0/attention/matmul_0", "gemm_f143_block32_0x2048", "3", "5.000 us", "0", "block 0"));
}

TEST(ReportPage, NamesAreEscapedAndThePageNamesNoAddress) {
  const std::string& hostile = tarn_report::testing::kHostileName;
  auto data = page_data({});
  data.summary.kernels[0].operation = hostile;
  data.attribution.gating_kernels[0].step.label = hostile;
  data.attribution.syncs[0].gating_step->kernel = hostile;
  data.attribution.critical_path.kernels[0].kernel = hostile;
  // As a bare href this would run as a script. The expected link starts with ./ and writes the
  // colon as %3A, so a browser takes it for a relative file name.
  data.files.push_back("javascript:alert(1)");
  // Taken after the changes to data, because the page has its own list of files and would miss a
  // name added later.
  auto page = data.page();
  page.title = hostile;
  const std::string html = tarn_report::report_page(page);

  tarn_report::testing::expect_no_address_image_or_second_script(html);
  const HtmlDocument document(html);
  const std::string& as_read = tarn_report::testing::kHostileNameAsRead;
  EXPECT_EQ(document.select("//table[@id='kernels']/tbody/tr[1]/td[2]"), std::vector<std::string>{as_read});
  EXPECT_EQ(document.select("//table[@id='gating']/tbody/tr[1]/td[7]"), std::vector<std::string>{as_read});
  EXPECT_EQ(document.select("//h1"), std::vector<std::string>{"Tarn report: " + as_read});
  // The row count shows that the name neither ended the table early nor added a row to it.
  EXPECT_EQ(document.rows("kernels"), 4u);

  // Links are relative names of the files given, and nothing else.
  auto hrefs = document.select("//@href");
  EXPECT_EQ(hrefs.size(), data.files.size());
  EXPECT_EQ(hrefs.front(), "./trace.json");
  EXPECT_EQ(hrefs.back(), "./javascript%3Aalert%281%29");
  EXPECT_EQ(document.select("//@src"), std::vector<std::string>{});
}

TEST(ReportPage, CriticalPathPartsAddUpToThePathAgainstTheRun) {
  auto data = page_data({.groups = 11});
  const auto& path = data.attribution.critical_path;
  const HtmlDocument document(tarn_report::report_page(data.page()));
  // Eight groups by name, the other three together, and the gaps.
  const auto legend = document.select("//ul[@class='legend']/li");
  ASSERT_EQ(legend.size(), 10u);
  EXPECT_THAT(legend[8], ::testing::StartsWith("3 other groups: "));
  EXPECT_THAT(legend[9], ::testing::StartsWith("gaps between the path's steps: 200.0 us"));
  const auto widths = document.select("//svg/rect[starts-with(@class, 'k')]/@width");
  ASSERT_EQ(widths.size(), 10u);
  const double total = std::accumulate(widths.begin(), widths.end(), 0.0,
                                       [](double sum, const std::string& width) { return sum + std::stod(width); });
  // The drawing gives the whole run 1000 units, so a path of half the run's cycles would have
  // widths that add up to 500.
  EXPECT_NEAR(total, 1000.0 * static_cast<double>(path.length_cycles) / static_cast<double>(path.run_cycles), 1e-6);
  EXPECT_EQ(document.select("//svg/rect[@class='run']/@width"), std::vector<std::string>{"999"});
}

TEST(ReportPage, HeadroomHistogramHoldsEveryTile) {
  auto data = page_data({.tiles = 100});
  data.memory[7].largest_free_block = 0;
  // 0x9C000 is 624 KiB, exactly 39 bins of 16 KiB. Plain division would give bin 39, one past the
  // last index of 38, so the last bin has to include its upper end.
  data.memory[8].largest_free_block = 0x9C000;  // the whole window: the last bin
  const HtmlDocument document(tarn_report::report_page(data.page()));
  const auto bars = document.select("//svg[@id='headroom']/rect/title");
  std::size_t tiles = 0;
  // In a title such as "0 B to 16.00 KiB: 1 tiles" the count starts two characters after the
  // colon's position, and stoul stops at the space behind it.
  for (const auto& bar : bars) tiles += std::stoul(bar.substr(bar.find(": ") + 2));
  EXPECT_EQ(tiles, 100u);
  // Counted from the data instead of being written as 1, since tiles other than 7 may also have
  // less than 16 KiB free.
  const auto small = std::count_if(data.memory.begin(), data.memory.end(),
                                   [](const auto& tile) { return tile.largest_free_block < 16 * 1024; });
  EXPECT_EQ(bars.front(), "0 B to 16.00 KiB: " + std::to_string(small) + " tiles");
  EXPECT_THAT(bars.back(), ::testing::StartsWith("608.0 KiB to 624.0 KiB: 1 tiles"));
  EXPECT_THAT(document.select("//h2[.='Memory headroom']/following-sibling::p[1]"),
              ElementsAre(HasSubstr("in bins of 16.00 KiB. Least: tile 7 (physical 7) with 0 B.")));
}

TEST(ReportPage, SectionsWithoutTheirDataAreLeftOut) {
  const auto data = page_data({});
  auto page = data.page();
  page.attribution = nullptr;
  page.memory = nullptr;
  page.files.clear();
  const HtmlDocument document(tarn_report::report_page(page));
  EXPECT_THAT(document.select("//h2"), ElementsAre("Top kernels"));
  // The run time, the path's share and the memory figure go with their data. The second fact reads
  // 72 here, while the same data with its attribution gives 18.
  EXPECT_THAT(document.select("//dl[@class='facts']/dd"), ElementsAre("6", "72", "1.000 GHz"));
}

}  // namespace
