// What would help most, as its tables and the page show it: each row's
// change as tarn whatif takes it, the top opportunity's line, and the
// page's section cut as the other tables are.
#include "tarn/report/opportunity_tables.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_checks.hpp"
#include "tarn/report/report_page.hpp"
#include "tarn/report/testing/xml_document.hpp"

namespace {

using tarn_package::ProfileStepKind;
using tarn_report::OpportunityScope;
using tarn_report::ReplayOpportunities;
using tarn_report::StepOpportunity;
using tarn_report::StepSelector;
using tarn_report::TileOpportunity;

// At this clock one cycle lasts one nanosecond, so cycle counts can be read directly as times in
// the expected texts.
constexpr tarn_report::TimeBase kGigahertz{.clock_hz = 1'000'000'000, .fraction_bits = 10, .decimals = 3};

// Makes a step group whose largest saving is the one from running twice as fast, so its best
// change ends in ":1/2". With a saving of 400 the three figures are 80, 400 and 200.
StepOpportunity group(ProfileStepKind kind, std::string operation, std::string kernel, std::int64_t saving) {
  return {.scope = OpportunityScope::Group,
          .steps = {.kind = kind, .operation = std::move(operation), .kernel = std::move(kernel)},
          .card_cycles = 1000,
          .tenth_faster_saving_cycles = saving / 5,
          .twice_faster_saving_cycles = saving,
          .balanced_saving_cycles = saving / 2};
}

// Physical numbers start at 100, so a tile's index and its physical number differ and a text that
// mixed them up would show.
tarn_runtime::CardProfileLayout layout_of(std::size_t tiles) {
  tarn_runtime::CardProfileLayout layout;
  for (std::size_t t = 0; t < tiles; ++t)
    layout.tiles.push_back({.physical_tile = static_cast<std::uint32_t>(100 + t)});
  return layout;
}

// A group's steps are named by its kernel, operation or kind where no
// other group shares it; a kernel named like another form of change is
// written kernel=NAME.
TEST(OpportunityTables, EachRowNamesItsChange) {
  // The first eight rows are single groups, which need a name that no other group shares. The last
  // three cover a whole kernel, operation or kind and are named by that directly.
  ReplayOpportunities all{.time_base = kGigahertz, .baseline_run_cycles = 1000};
  all.steps = {
      group(ProfileStepKind::Compute, "MLP up", "gemm", 400),    // gemm is shared: its operation
      group(ProfileStepKind::Compute, "MLP down", "gemm", 300),  // likewise
      group(ProfileStepKind::Compute, "act", "gelu", 200),       // its kernel
      group(ProfileStepKind::Exchange, "swap", "", 100),         // no kernel: its operation
      group(ProfileStepKind::Idle, "", "", 50),                  // no operation: the only idle group
      group(ProfileStepKind::Compute, "odd", "balance:x", 40),   // kernel=
      group(ProfileStepKind::Exchange, "", "", 30),              // nothing names it alone
      group(ProfileStepKind::Exchange, "", "", 20),
      {.scope = OpportunityScope::Kernel, .steps = {.kernel = "gemm"}, .balanced_saving_cycles = 700},
      {.scope = OpportunityScope::Operation, .steps = {.operation = "MLP up"}, .tenth_faster_saving_cycles = 0},
      {.scope = OpportunityScope::Kind, .steps = {.kind = ProfileStepKind::Exchange}, .tenth_faster_saving_cycles = 5},
  };
  const auto rows = tarn_report::table::opportunity_rows(all, layout_of(0));
  // A kernel name stands bare unless it could be read as another change, while operations and
  // kinds carry a prefix. The two unnamed exchange groups get an empty string, because
  // "kind=exchange" would also take in the swap group.
  EXPECT_EQ(rows.steps,
            (std::vector<std::string>{"operation=MLP up", "operation=MLP down", "gelu", "operation=swap", "kind=idle",
                                      "kernel=balance:x", "", "", "gemm", "operation=MLP up", "kind=exchange"}));
  // The suffix follows the largest of the three savings, and a row with no change keeps an empty
  // string. The kernel row has a balanced saving alone and becomes "balance:gemm"; the "MLP up"
  // operation row saves nothing and falls to 0.9.
  EXPECT_EQ(rows.best_change,
            (std::vector<std::string>{"operation=MLP up:1/2", "operation=MLP down:1/2", "gelu:1/2",
                                      "operation=swap:1/2", "kind=idle:1/2", "kernel=balance:x:1/2", "", "",
                                      "balance:gemm", "operation=MLP up:0.9", "kind=exchange:0.9"}));
  // Each change that is offered must be accepted by the parser, since the reader is meant to paste
  // it after --change.
  for (const auto& change : rows.best_change) {
    SCOPED_TRACE(change);
    if (!change.empty()) {
      EXPECT_TRUE(tarn_report::parse_replay_change(change).has_value());
    }
  }
}

TEST(OpportunityTables, TheTopOpportunityInOneLine) {
  ReplayOpportunities all{.time_base = kGigahertz, .baseline_run_cycles = 2000};
  all.steps = {group(ProfileStepKind::Compute, "act", "gelu", 500)};
  // The step group saves 500 cycles and the tile 300, so the step wins: 500 of 2000 is 25 %. The
  // layout needs at least eight tiles for index 7 to exist.
  all.tiles = {{.tile = 7, .saving_cycles = 300, .baseline_span_cycles = 2000}};
  const auto layout = layout_of(8);
  auto rows = tarn_report::table::opportunity_rows(all, layout);
  auto top = tarn_report::table::top_opportunity(rows);
  EXPECT_EQ(top.line(),
            "What would help most: kernel gelu in act twice as fast saves 500.0 ns of the run's 2.000 us (25.00 %): "
            "--change gelu:1/2");
  EXPECT_EQ(top.file, "opportunities.csv");
  // At 600 cycles the tile overtakes the step's 500, and the named file moves to the tile table
  // with it. The tile is named by its index, 7, not by its physical number, 107.
  all.tiles.front().saving_cycles = 600;
  rows = tarn_report::table::opportunity_rows(all, layout);
  top = tarn_report::table::top_opportunity(rows);
  EXPECT_EQ(top.what,
            "tile 7 as fast as the median tile saves 600.0 ns of the run's 2.000 us (30.00 %): --change "
            "7=median");
  EXPECT_EQ(top.file, "opportunity-tiles.csv");
  // With no steps or tiles there is still a sentence to show, but no file to point to.
  const ReplayOpportunities none{.time_base = kGigahertz, .baseline_run_cycles = 2000};
  rows = tarn_report::table::opportunity_rows(none, layout);
  top = tarn_report::table::top_opportunity(rows);
  EXPECT_EQ(top.what, "nothing found: no change of step times, nor a straggling tile made typical, shortens the run");
  EXPECT_TRUE(top.file.empty());
}

// 60 step rows and a card of tiles of which three straggle: the tables stop
// at 50 rows and at the straggling tiles, each saying what it leaves out.
TEST(OpportunityTables, ThePagesSectionShowsTheTopRows) {
  ReplayOpportunities all{.time_base = kGigahertz, .baseline_run_cycles = 100'000};
  for (int n = 0; n < 60; ++n) {
    // Savings fall from 1000 to 941, so the first group is the top opportunity. The groups share
    // one hostile kernel name, so they differ by operation alone.
    all.steps.push_back(
        group(ProfileStepKind::Compute, "op " + std::to_string(n), tarn_report::testing::kHostileName, 1000 - n));
  }
  for (std::size_t t = 0; t < 1472; ++t) {
    // Tiles 0 to 2 save 100 cycles each and the others nothing. That is below the best step's
    // 1000, so the page's opening line is about a kernel.
    all.tiles.push_back({.tile = t, .saving_cycles = t < 3 ? 100 : 0, .baseline_span_cycles = 100'000});
  }
  const auto rows = tarn_report::table::opportunity_rows(all, layout_of(1472));
  // The page holds a pointer to the rows, so they must stay alive until the HTML has been made.
  tarn_report::ReportPage page{.title = "run", .opportunities = &rows};
  page.files = {"opportunities.csv", "opportunity-tiles.csv"};
  const std::string html = tarn_report::report_page(page);
  tarn_report::testing::expect_no_address_image_or_second_script(html);
  const tarn_report::testing::HtmlDocument document(html);
  EXPECT_EQ(document.rows("opportunities"), 50u);
  EXPECT_EQ(document.rows("opportunity-tiles"), 3u);
  // The counts are 60 - 50 = 10 steps and 1472 - 3 = 1469 tiles. A superset match lets the page
  // carry other notes as well.
  EXPECT_THAT(document.select("//p[@class='note']"),
              ::testing::IsSupersetOf({"10 more rows not shown, all in opportunities.csv",
                                       "1469 more tiles not shown, all in opportunity-tiles.csv"}));
  // Reading the tags back as plain characters of the paragraph shows that they were escaped in the
  // HTML.
  EXPECT_THAT(document.select("//h2[.='What would help most']/following-sibling::p[1]"),
              ::testing::ElementsAre(::testing::StartsWith("Kernel </td></table><script>fetch(")));
}

}  // namespace
