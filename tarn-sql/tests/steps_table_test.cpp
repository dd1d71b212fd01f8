// The tables over the card: every step and metadata entry as the card and
// its samples hold them (start and end unwrapped as Python's steps table
// does), the same rows whether a constraint on tile seeks or SQLite scans,
// and orders given in place without a sort.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sql_fixture.hpp"
#include "tarn/report/timeline.hpp"

namespace tarn_sql::testing {
namespace {

// The steps as the card gives them, one row of texts per step, as the
// steps table's columns.
std::vector<std::vector<std::string>> expected_steps(const CaptureRun& run) {
  const auto& card = run.card();
  const auto starts = run.samples().start_cycles();
  const auto ends = run.samples().end_cycles();
  std::vector<std::vector<std::string>> rows;
  for (std::size_t t = 0; t < card.tile_count(); ++t) {
    // Each tile starts a timeline of its own and feeds it the tile's steps in order, as a
    // counter's wrap can only be told from the samples that came before it.
    tarn_report::TileTimeline timeline;
    for (std::size_t k = 0; k < card.tile_step_count(t); ++k) {
      // The samples are numbered across the whole card, the steps within their tile, so the tile's
      // first step is added to reach the same step in both.
      const std::size_t n = card.first_step(t) + k;
      const auto step = card.step(t, k);
      // A step that cannot be placed has -1 as its start and end. Its cycles do not depend on the
      // placing: they come from the two raw samples.
      const auto placed = timeline.place(starts[n], ends[n]);
      rows.push_back({std::to_string(t), std::to_string(step.local_index), std::to_string(step.phase),
                      std::to_string(step.epoch), std::string(tarn_package::to_string(step.kind)),
                      std::string(step.operation), std::string(step.kernel),
                      placed ? std::to_string(placed->start) : "-1", placed ? std::to_string(placed->end) : "-1",
                      std::to_string(tarn_report::sample_cycles(starts[n], ends[n]))});
    }
  }
  return rows;
}

std::vector<std::vector<std::string>> where(const std::vector<std::vector<std::string>>& rows,
                                            const std::function<bool(const std::vector<std::string>&)>& keep) {
  // copy_if keeps the order, so comparing a query with the result checks the order of its rows as
  // well as which rows there are.
  std::vector<std::vector<std::string>> out;
  std::ranges::copy_if(rows, std::back_inserter(out), keep);
  return out;
}

TEST(StepsTable, EveryStepAsTheCardAndItsSamplesHoldIt) {
  auto& demo = small_demo();
  auto db = database_of(*demo.run);
  const auto rows = query(db, "SELECT * FROM steps");
  ASSERT_EQ(rows.error, "");
  EXPECT_THAT(rows.columns, ::testing::ElementsAre("tile", "index", "phase", "epoch", "kind", "operation", "kernel",
                                                   "start", "end", "cycles"));
  // The query asks for no order, so this also fixes the table's natural one: tile after tile, each
  // in step order.
  EXPECT_EQ(rows.rows, expected_steps(*demo.run));
  // The demo's counters start close to 2^32: its timelines pass the wrap.
  const auto wrapped = query(db, "SELECT count(*) FROM steps WHERE \"end\" > 4294967296");
  // 4294967296 is 2^32, one more than a 32-bit counter can hold, so a row found here must have an
  // unwrapped end.
  EXPECT_NE(wrapped.rows.at(0).at(0), "0");
}

TEST(StepsTable, ConstraintsOnTileSeekTheSameRowsAScanFinds) {
  auto& demo = small_demo();
  auto db = database_of(*demo.run);
  const auto all = expected_steps(*demo.run);
  // Read as a double so that the conditions below can compare with bounds such as 14.5 without
  // rounding.
  const auto tile = [](const std::vector<std::string>& row) { return std::stod(row[0]); };
  // The demo's tiles are 0 to 15. The text '3' is converted to a number by the column's integer
  // affinity. 3.5 must match nothing rather than be cut to 3, while > 14.5 leaves tile 15 and <
  // 1.5 leaves 0 and 1. The largest 64-bit integer has no successor to start a seek from. SQLite
  // orders numbers before text, so every tile is below 'x'. In the IN list, the repeated 7 must
  // not repeat rows and 40 lies past the last tile.
  const std::vector<std::pair<std::string, std::function<bool(double)>>> cases = {
      {"tile = 3", [](double t) { return t == 3; }},
      {"tile = '3'", [](double t) { return t == 3; }},
      {"tile = 3.5", [](double) { return false; }},
      {"tile = NULL", [](double) { return false; }},
      {"tile BETWEEN 2 AND 5", [](double t) { return t >= 2 && t <= 5; }},
      {"tile > 14.5", [](double t) { return t > 14.5; }},
      {"tile < 1.5", [](double t) { return t < 1.5; }},
      {"tile >= 15 AND tile <= 99", [](double t) { return t >= 15; }},
      {"tile < 0", [](double) { return false; }},
      {"tile > 9223372036854775807", [](double) { return false; }},
      {"tile < 'x'", [](double) { return true; }},
      {"tile IN (1, 7, 7, 40)", [](double t) { return t == 1 || t == 7; }},
  };
  for (const auto& [condition, keep] : cases) {
    SCOPED_TRACE(condition);
    const auto rows = query(db, "SELECT * FROM steps WHERE " + condition);
    ASSERT_EQ(rows.error, "");
    // The expected rows come from the card and not from a second query, so a seek and a scan that
    // shared one mistake would still fail.
    EXPECT_EQ(rows.rows, where(all, [&](const auto& row) { return keep(tile(row)); }));
  }
  // Seeks: the plan hands the tile to the table (index bit 1), not a scan.
  const auto plan = query(db, "EXPLAIN QUERY PLAN SELECT cycles FROM steps WHERE tile = 3");
  // One line of plan means one access to the table and no separate sort. Its last column is the
  // text that describes the step.
  ASSERT_EQ(plan.rows.size(), 1u);
  EXPECT_THAT(plan.rows[0].back(), ::testing::HasSubstr("VIRTUAL TABLE INDEX 1:"));
}

TEST(StepsTable, KindPhaseAndEpochFiltersKeepSqlitesAnswer) {
  auto& demo = small_demo();
  auto db = database_of(*demo.run);
  const auto all = expected_steps(*demo.run);
  // Comparisons of kind are case-sensitive unless the query says otherwise. With NOCASE a filter
  // that matched the exact name would lose the rows SQLite wants, so that case guards the choice
  // of collation. The text '3' has to match the number, and -1 must find nothing instead of
  // turning into a large unsigned value.
  const std::vector<std::pair<std::string, std::function<bool(const std::vector<std::string>&)>>> cases = {
      {"kind = 'Synchronization'", [](const auto& r) { return r[4] == "Synchronization"; }},
      {"kind = 'synchronization'", [](const auto&) { return false; }},
      {"kind = 'synchronization' COLLATE NOCASE", [](const auto& r) { return r[4] == "Synchronization"; }},
      {"phase = 3 AND epoch = 1", [](const auto& r) { return r[2] == "3" && r[3] == "1"; }},
      {"phase = '3'", [](const auto& r) { return r[2] == "3"; }},
      {"phase = -1", [](const auto&) { return false; }},
  };
  for (const auto& [condition, keep] : cases) {
    SCOPED_TRACE(condition);
    const auto rows = query(db, "SELECT * FROM steps WHERE " + condition);
    ASSERT_EQ(rows.error, "");
    EXPECT_EQ(rows.rows, where(all, keep));
  }
}

TEST(StepsTable, GroupsAndOrdersOfTheFormsColumnsComeWithoutASort) {
  auto& demo = small_demo();
  auto db = database_of(*demo.run);
  const auto all = expected_steps(*demo.run);
  std::map<std::string, long long> by_kernel;
  // Column 6 is the kernel and column 9 the cycles of an expected row.
  for (const auto& row : all) by_kernel[row[6]] += std::stoll(row[9]);
  const auto grouped = query(db, "SELECT kernel, sum(cycles) FROM steps GROUP BY kernel");
  ASSERT_EQ(grouped.error, "");
  ASSERT_EQ(grouped.rows.size(), by_kernel.size());
  // Looked up by kernel, so the order of the groups is left open. Together with the equal sizes
  // this shows that each kernel has its group and its sum.
  for (const auto& row : grouped.rows) EXPECT_EQ(std::to_string(by_kernel.at(row[0])), row[1]) << row[0];

  // Sorted by kind descending, then phase, each group in card order.
  auto sorted = all;
  // The sort has to be stable: the rows start in card order, so equal kind and phase leave them by
  // tile, as the query's third key asks, and within a tile by step.
  std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) {
    if (a[4] != b[4]) return a[4] > b[4];
    return std::stoul(a[2]) < std::stoul(b[2]);
  });
  const auto ordered = query(db, "SELECT * FROM steps ORDER BY kind DESC, phase, tile");
  // Reading start and end needs each tile in order: SQLite sorts then.
  EXPECT_EQ(ordered.rows, sorted);
  const auto by_tile_first = query(db, "SELECT tile, kernel, cycles FROM steps ORDER BY tile, kernel");
  auto tile_first = all;
  // Tiles are compared as numbers, since as text 10 would come before 2. Steps of one tile with
  // the same kernel keep their order.
  std::ranges::stable_sort(tile_first, [](const auto& a, const auto& b) {
    return std::stoul(a[0]) != std::stoul(b[0]) ? std::stoul(a[0]) < std::stoul(b[0]) : a[6] < b[6];
  });
  ASSERT_EQ(by_tile_first.rows.size(), tile_first.size());
  for (std::size_t i = 0; i < tile_first.size(); ++i) {
    EXPECT_EQ(by_tile_first.rows[i], (std::vector<std::string>{tile_first[i][0], tile_first[i][6], tile_first[i][9]}));
  }
  // These read neither start nor end, so the table can give the rows in the order asked for. The
  // second has the same ORDER BY as the SELECT * above, which does need a sort.
  for (const std::string_view sql : {"SELECT kernel, sum(cycles) FROM steps GROUP BY kernel",
                                     "SELECT kind, phase, cycles FROM steps ORDER BY kind DESC, phase, tile",
                                     "SELECT tile, kernel, cycles FROM steps ORDER BY tile, kernel"}) {
    SCOPED_TRACE(sql);
    const auto plan = query(db, "EXPLAIN QUERY PLAN " + std::string(sql));
    // SQLite names a temporary b-tree in its plan wherever it has to sort or group rows by itself.
    for (const auto& row : plan.rows) EXPECT_THAT(row.back(), ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
  }
}

TEST(MetadataTable, EveryEntryInStepOrder) {
  auto& demo = small_demo();
  auto db = database_of(*demo.run);
  const auto& card = demo.run->card();
  std::vector<std::vector<std::string>> expected;
  for (std::size_t t = 0; t < card.tile_count(); ++t) {
    for (std::size_t k = 0; k < card.tile_step_count(t); ++k) {
      const auto step = card.step(t, k);
      // A step without entries adds no row, and the entries of one step keep the order the card
      // has them in.
      for (const auto entry : step.metadata) {
        expected.push_back({std::to_string(t), std::to_string(step.local_index), std::string(card.text(entry.name)),
                            entry.value.str()});
      }
    }
  }
  EXPECT_EQ(query(db, "SELECT * FROM metadata").rows, expected);
  EXPECT_EQ(query(db, "SELECT * FROM metadata WHERE tile BETWEEN 3 AND 4").rows,
            where(expected, [](const auto& r) { return r[0] == "3" || r[0] == "4"; }));
  // A join on the step seeks the metadata by tile.
  const auto joined =
      query(db,
            "SELECT m.value FROM steps s JOIN metadata m ON m.tile = s.tile AND m.\"index\" = s.\"index\" "
            "WHERE s.tile = 2 AND s.kind = 'Exchange' AND m.name = 'send_bytes'");
  ASSERT_EQ(joined.error, "");
  // Checks that the join finds something, not which values. "index" is quoted in it because it is
  // an SQL keyword.
  EXPECT_FALSE(joined.rows.empty());
}

}  // namespace
}  // namespace tarn_sql::testing
