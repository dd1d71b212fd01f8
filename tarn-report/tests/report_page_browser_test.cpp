// Opens the report page in headless Chromium: the page as the browser
// built it (its tables whole, its script run), every console message it
// caused, and every request the browser made for it, from Chromium's own
// network log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "page_fixtures.hpp"
#include "page_visit.hpp"
#include "tarn/report/report_page.hpp"
#include "tarn/report/testing/test_support.hpp"
#include "tarn/report/testing/xml_document.hpp"
#include "tarn/runtime/memory_profile.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

using tarn_report::testing::HtmlDocument;
using tarn_report::testing::visit;
using tarn_report::testing::Visit;
using tarn_report::testing::with_script;

using ReportPageInBrowser = tarn_report::testing::InBrowser;

TEST_F(ReportPageInBrowser, LoadsWholeWithNoConsoleMessageAndNoRequest) {
  const auto data = tarn_report::testing::page_data({.tiles = 130, .syncs = 60, .groups = 30, .gating_groups = 12});
  const std::string html = tarn_report::report_page(data.page());
  EXPECT_EQ(html.find("http:"), std::string::npos);
  EXPECT_EQ(html.find("https:"), std::string::npos);
  const Visit seen = visit(html);
  EXPECT_THAT(seen.console, ::testing::IsEmpty());
  EXPECT_THAT(seen.requests, ::testing::IsEmpty());

  const HtmlDocument document(seen.dom);
  EXPECT_EQ(document.rows("kernels"), 30u);
  EXPECT_EQ(document.rows("gating"), 12u);
  EXPECT_EQ(document.rows("syncs"), 50u);  // of 60
  EXPECT_EQ(document.select("//ul[@class='legend']/li").size(), 10u);
  EXPECT_EQ(document.select("//svg[@id='headroom']/rect/title").size() > 0, true);
  // Two card maps of every position, 130 tiles in each.
  EXPECT_EQ(document.select("//svg//rect/title[starts-with(., 'tile ')]").size(), 2u * 130u);
  EXPECT_EQ(document.select("//svg//rect/title[starts-with(., 'physical position')]").size(), 2u * (1472u - 130u));
  EXPECT_EQ(document.select("//a/@href").size(), data.files.size());
}

// The library's own figures of a run: the synthetic card's, summarised,
// attributed and its memory placed.
TEST_F(ReportPageInBrowser, TheSyntheticCardsPageLoadsWhole) {
  const auto program = tarn_synthetic_card::synthetic_program(64, 3);
  const auto [run, samples] = tarn_synthetic_card::simulate_decoded_run(program);
  const auto summary = tarn_report::summarize_profile(run.card, samples);
  const auto attribution = tarn_report::attribute_card(run.card, run.layout, samples);
  const auto memory = tarn_runtime::allocator_memory_profile(program.graph);
  ASSERT_TRUE(summary.has_value() && attribution.has_value() && memory.has_value());
  const auto usage = tarn_report::memory_usage(*memory, {});
  const auto window = tarn_report::memory_window(*memory);
  const tarn_report::ReportPage page{.title = "synthetic",
                                     .summary = &*summary,
                                     .attribution = &*attribution,
                                     .memory = &usage,
                                     .memory_window_bytes = window.end - window.start,
                                     .files = {"trace.json", "card.svg"}};
  const Visit seen = visit(tarn_report::report_page(page));
  EXPECT_THAT(seen.console, ::testing::IsEmpty());
  EXPECT_THAT(seen.requests, ::testing::IsEmpty());
  const HtmlDocument document(seen.dom);
  EXPECT_EQ(document.rows("kernels"), std::min<std::size_t>(summary->kernels.size(), 50));
  EXPECT_EQ(document.rows("gating"), std::min<std::size_t>(attribution->gating_kernels.size(), 50));
  EXPECT_EQ(document.rows("syncs"), std::min<std::size_t>(attribution->syncs.size(), 50));
  EXPECT_GT(document.rows("syncs"), 0u);
  EXPECT_EQ(document.select("//svg//rect/title[starts-with(., 'tile ')]").size(), 2u * 64u);
}

// No tiles, samples, groups or memory: every section still draws, with no
// complaint (a negative width, say) on the console.
TEST_F(ReportPageInBrowser, AnEmptyRunsPageLoadsQuietly) {
  const tarn_report::ProfileSummary summary;
  const tarn_report::CardAttribution attribution;
  const std::vector<tarn_report::TileUsage> usage;
  const Visit seen =
      visit(tarn_report::report_page({.summary = &summary, .attribution = &attribution, .memory = &usage}));
  EXPECT_THAT(seen.console, ::testing::IsEmpty());
  const HtmlDocument document(seen.dom);
  EXPECT_EQ(document.rows("kernels"), 0u);
  EXPECT_EQ(document.select("//h2").size(), 5u);  // no files, no links
}

TEST_F(ReportPageInBrowser, AClickOnAHeadingSortsTheRowsByTheExactValues) {
  const auto data = tarn_report::testing::page_data({.tiles = 6, .syncs = 12, .groups = 30});
  // Totals 9 000 000 / n cycles: in text order 1 000 000 would come before
  // 300 000. Twice on "total" turns the order to smallest first; once on
  // "kernel" sorts the names.
  const Visit seen = visit(with_script(tarn_report::report_page(data.page()),
                                       "const h = document.querySelectorAll('#kernels th');"
                                       "h[4].click(); h[4].click();"
                                       "document.querySelectorAll('#syncs th')[7].click();"));
  EXPECT_THAT(seen.console, ::testing::IsEmpty());
  const HtmlDocument document(seen.dom);
  const auto totals = document.select("//table[@id='kernels']/tbody/tr/td[5]/@data-v");
  ASSERT_EQ(totals.size(), 30u);
  EXPECT_EQ(totals.front(), "300000");
  EXPECT_TRUE(std::is_sorted(totals.begin(), totals.end(),
                             [](const std::string& a, const std::string& b) { return std::stod(a) < std::stod(b); }));
  EXPECT_EQ(document.select("//table[@id='kernels']//th[@aria-sort]"), std::vector<std::string>{"total"});
  const auto kernels = document.select("//table[@id='syncs']/tbody/tr/td[8]");
  ASSERT_EQ(kernels.size(), 12u);
  EXPECT_TRUE(std::is_sorted(kernels.begin(), kernels.end())) << ::testing::PrintToString(kernels);
}

// The checks above would see a fault: a script error, and a request that
// the page's security policy stops (and says so on the console); and,
// on a page without that policy, requests that leave for the network.
TEST_F(ReportPageInBrowser, TheChecksSeeScriptErrorsAndRequests) {
  const auto data = tarn_report::testing::page_data({});
  const Visit broken = visit(with_script(tarn_report::report_page(data.page()),
                                         "new Image().src = 'http://127.0.0.1:9/x.png'; no_such_function();"));
  EXPECT_THAT(broken.console,
              ::testing::UnorderedElementsAre(
                  ::testing::HasSubstr("'http://127.0.0.1:9/x.png' violates the following Content Security Policy"),
                  ::testing::HasSubstr("Uncaught ReferenceError: no_such_function is not defined")));
  EXPECT_THAT(broken.requests, ::testing::IsEmpty());

  const Visit open = visit(
      "<!DOCTYPE html><html><body><img src=\"http://127.0.0.1:9/x.png\">"
      "<link rel=\"stylesheet\" href=\"https://fonts.invalid/a.css\"><img src=\"other.png\"></body></html>");
  EXPECT_THAT(open.requests,
              ::testing::UnorderedElementsAre("http://127.0.0.1:9/x.png", "https://fonts.invalid/a.css"));
}

}  // namespace
