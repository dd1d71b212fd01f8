// What would help most, as tables declared once (see table.hpp):
// opportunities.csv and opportunity-tiles.csv of `tarn report`, the
// section of index.html and Capture.opportunities() in Python walk them.
// The rows are replay_opportunities' (replay_opportunities.hpp), the most
// saving first; beside them, the texts of the changes that replay each row
// (replay_change.hpp), to hand to `tarn whatif --change`.
//
//   const auto rows = tarn_report::table::opportunity_rows(*opportunities, card.layout);
//   std::string csv = ...;  // the CSV writer walks kOpportunities over `rows`
//   std::cout << tarn_report::table::top_opportunity(rows).line() << '\n';
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/package/profile_step.hpp"
#include "tarn/report/replay_opportunities.hpp"
#include "tarn/report/table.hpp"
#include "tarn/runtime/card_layout.hpp"

namespace tarn_report::table {

// What the tables read: the opportunities, and the texts made for them.
struct OpportunityRows {
  const ReplayOpportunities* opportunities{};
  // By step row: the steps as a change names them ("gemm", "operation=MLP
  // up", "kind=exchange"; empty where no text form names exactly those
  // steps), and the change of the row's best saving ("gemm:1/2",
  // "balance:gemm"; empty likewise).
  std::vector<std::string> steps;
  std::vector<std::string> best_change;
  std::vector<std::string> tile_change;       // by tile row: "T=median"
  std::vector<std::uint32_t> physical_tiles;  // by card tile

  [[nodiscard]] const StepOpportunity& step(std::size_t r) const { return opportunities->steps[r]; }
  [[nodiscard]] const TileOpportunity& tile(std::size_t r) const { return opportunities->tiles[r]; }
  // The saving over the run replayed without a change, 0 for an empty run.
  [[nodiscard]] double share(std::int64_t saving) const noexcept;
};

// The rows of `opportunities` of a card laid out as `layout` says.
[[nodiscard]] OpportunityRows opportunity_rows(const ReplayOpportunities& opportunities,
                                               const tarn_runtime::CardProfileLayout& layout);

// What the steps of a row are, in words: "kernel gemm", "operation MLP
// up", "every exchange step", "kernel gemm in MLP up", "the exchange steps
// of layer 1 exchange".
[[nodiscard]] std::string describe_steps(const StepOpportunity& row);

// The top opportunity, for the headline of `tarn report` and the page:
// the best step row's best change, or the best tile row where it saves
// more.
struct TopOpportunity {
  // "kernel gemm_f32_accumulate twice as fast saves 1.234 ms of the run's
  // 5.678 ms (21.73 %): --change gemm_f32_accumulate:1/2"; where nothing
  // saves, "nothing found: no change of step times, nor a straggling tile
  // made typical, shortens the run".
  std::string what;
  std::string_view file;  // the table that holds it: "opportunities.csv", "opportunity-tiles.csv" or none
  // "What would help most: " and `what`.
  [[nodiscard]] std::string line() const { return "What would help most: " + what; }
};
[[nodiscard]] TopOpportunity top_opportunity(const OpportunityRows& rows);

namespace opportunity_detail {

[[nodiscard]] constexpr std::string_view scope_name(OpportunityScope scope) noexcept {
  switch (scope) {
    case OpportunityScope::Group:
      return "group";
    case OpportunityScope::Kernel:
      return "kernel";
    case OpportunityScope::Operation:
      return "operation";
    case OpportunityScope::Kind:
      break;
  }
  return "kind";
}

[[nodiscard]] inline Cell text_or_null(const std::string& text) { return text.empty() ? Cell() : Cell(text); }

}  // namespace opportunity_detail

// ---- opportunities.csv: one row per group, kernel, operation and kind of step ----

inline constexpr Column<OpportunityRows> kOpportunityColumns[] = {
    {.name = "scope",
     .type = Type::Text,
     .doc = "what the row's steps are: a group of the kernel summary (group), every step of a kernel, of an "
            "operation, or of a kind",
     .read = [](const auto& o, std::size_t r) -> Cell { return opportunity_detail::scope_name(o.step(r).scope); }},
    {.name = "kind",
     .type = Type::Text,
     .nullable = true,
     .doc = "the steps' kind; empty where the scope does not name one",
     .read = [](const auto& o, std::size_t r) -> Cell {
       const auto& kind = o.step(r).steps.kind;
       return kind ? Cell(tarn_package::to_string(*kind)) : Cell();
     }},
    {.name = "operation",
     .type = Type::Text,
     .nullable = true,
     .doc = "their operation; empty where the scope does not name one",
     .read = [](const auto& o, std::size_t r) -> Cell { return o.step(r).steps.operation; }},
    {.name = "kernel",
     .type = Type::Text,
     .nullable = true,
     .doc = "their kernel; empty where the scope does not name one (a group without a kernel names \"\")",
     .read = [](const auto& o, std::size_t r) -> Cell { return o.step(r).steps.kernel; }},
    {.name = "steps",
     .type = Type::Text,
     .nullable = true,
     .doc = "the steps as tarn whatif --change names them (KERNEL, operation=NAME, kind=KIND); empty where no "
            "change names exactly these steps",
     .read = [](const auto& o, std::size_t r) -> Cell { return opportunity_detail::text_or_null(o.steps[r]); }},
    {.name = "card_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the steps' cycles over the card, as measured",
     .read = [](const auto& o, std::size_t r) -> Cell { return o.step(r).card_cycles; }},
    {.name = "tenth_faster_saving_cycles",
     .type = Type::Int64,
     .unit = Unit::Cycles,
     .doc = "what the run would save were the steps 10 % faster (STEPS:0.9); below 0 it would take longer",
     .read = [](const auto& o, std::size_t r) -> Cell { return o.step(r).tenth_faster_saving_cycles; }},
    {.name = "twice_faster_saving_cycles",
     .type = Type::Int64,
     .unit = Unit::Cycles,
     .doc = "... were they twice as fast (STEPS:1/2)",
     .read = [](const auto& o, std::size_t r) -> Cell { return o.step(r).twice_faster_saving_cycles; }},
    {.name = "balanced_saving_cycles",
     .type = Type::Int64,
     .unit = Unit::Cycles,
     .doc = "... were they balanced across tiles: on every stretch between synchronisations, each tile's cycles of "
            "each group at the group's mean over the tiles that run it there (balance:STEPS)",
     .read = [](const auto& o, std::size_t r) -> Cell { return o.step(r).balanced_saving_cycles; }},
    {.name = "best_saving_cycles",
     .type = Type::Int64,
     .unit = Unit::Cycles,
     .doc = "the largest of the three savings, by which the rows are ranked",
     .read = [](const auto& o, std::size_t r) -> Cell { return o.step(r).best_saving_cycles(); }},
    {.name = "best_saving_share",
     .type = Type::Real,
     .unit = Unit::Share,
     .csv = Csv::Fixed6,
     .doc = "best_saving_cycles over the run replayed without a change",
     .read = [](const auto& o, std::size_t r) -> Cell { return o.share(o.step(r).best_saving_cycles()); }},
    {.name = "best_change",
     .type = Type::Text,
     .nullable = true,
     .doc = "the change of the best saving, for tarn whatif --change (the first of equal savings in the order "
            "above); empty where steps is",
     .read = [](const auto& o, std::size_t r) -> Cell { return opportunity_detail::text_or_null(o.best_change[r]); }},
};

inline constexpr Table<OpportunityRows> kOpportunities{
    .name = "opportunities",
    .doc =
        "every group of steps, kernel, operation and kind with what the run would save were its steps 10 % "
        "faster, twice as fast or balanced across tiles, replayed from the run's counters; the most saving first",
    .rows = [](const OpportunityRows& o) { return o.opportunities->steps.size(); },
    .columns = kOpportunityColumns,
    .time_base = [](const OpportunityRows& o) { return &o.opportunities->time_base; }};

// ---- opportunity-tiles.csv: one row per tile ----

inline constexpr Column<OpportunityRows> kOpportunityTileColumns[] = {
    {.name = "tile",
     .type = Type::UInt64,
     .unit = Unit::Tile,
     .doc = "the tile's position on the card",
     .read = [](const auto& o, std::size_t r) -> Cell { return o.tile(r).tile; }},
    {.name = "physical_tile",
     .type = Type::UInt32,
     .unit = Unit::Tile,
     .doc = "where it sits",
     .read = [](const auto& o, std::size_t r) -> Cell { return o.physical_tiles[o.tile(r).tile]; }},
    {.name = "saving_cycles",
     .type = Type::Int64,
     .unit = Unit::Cycles,
     .doc = "what the run would save were the tile's steps, stretch by stretch, the median tile's (TILE=median); "
            "below 0 the tile is faster than the median",
     .read = [](const auto& o, std::size_t r) -> Cell { return o.tile(r).saving_cycles; }},
    {.name = "saving_share",
     .type = Type::Real,
     .unit = Unit::Share,
     .csv = Csv::Fixed6,
     .doc = "saving_cycles over the run replayed without a change",
     .read = [](const auto& o, std::size_t r) -> Cell { return o.share(o.tile(r).saving_cycles); }},
    {.name = "span_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the tile's span, replayed without a change",
     .read = [](const auto& o, std::size_t r) -> Cell { return o.tile(r).baseline_span_cycles; }},
    {.name = "change",
     .type = Type::Text,
     .doc = "the change, for tarn whatif --change",
     .read = [](const auto& o, std::size_t r) -> Cell { return o.tile_change[r]; }},
};

inline constexpr Table<OpportunityRows> kOpportunityTiles{
    .name = "opportunity_tiles",
    .doc =
        "every tile with what the run would save were its steps the median tile's, the most saving first: the "
        "tiles whose straggling costs most",
    .rows = [](const OpportunityRows& o) { return o.opportunities->tiles.size(); },
    .columns = kOpportunityTileColumns,
    .time_base = [](const OpportunityRows& o) { return &o.opportunities->time_base; }};

}  // namespace tarn_report::table
