// The example queries of docs/sql.md, each checked against what the card
// and the analyses' records say, and the document's schema against the
// declarations it is generated from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "sql_fixture.hpp"
#include "tarn/report/testing/test_support.hpp"
#include "tarn/sql/schema_doc.hpp"
#include "text_forms.hpp"

namespace tarn_sql::testing {
namespace {

// In ORDER BY, SQLite takes `cycles` as the output column of that name, so kernels sort by their
// summed cycles and not by one step's.
constexpr const char* kSlowestKernels = R"sql(SELECT kernel, count(*) AS steps, sum(cycles) AS cycles,
       round(avg(cycles), 1) AS mean, max(cycles) AS slowest
FROM steps
WHERE kind = 'Compute'
GROUP BY kernel
ORDER BY cycles DESC)sql";

// The order uses the full sync_wait_share, not the four decimals shown, and `tile` settles equal
// shares, so the five rows are fixed.
constexpr const char* kWaitShares =
    R"sql(SELECT tile, sync_wait_cycles, span_cycles, round(sync_wait_share, 4) AS wait_share
FROM tiles
ORDER BY sync_wait_share DESC, tile
LIMIT 5)sql";

// "index" is quoted because INDEX is an SQL keyword. The inner join yields no row for a
// synchronisation whose gating tile or index is NULL.
constexpr const char* kLateSteps = R"sql(SELECT y.phase, y.epoch, y.total_wait_cycles, y.gating_tile AS tile, s."index",
       s.kernel, s.cycles
FROM syncs y
JOIN steps s ON s.tile = y.gating_tile AND s."index" = y.gating_local_index
ORDER BY y.total_wait_cycles DESC
LIMIT 5)sql";

// Two levels of grouping: the inner query adds up a kernel's steps on one tile within a phase, and
// the outer one compares those sums across tiles. Without the inner sum the spread would be
// between single steps.
constexpr const char* kSpreads = R"sql(SELECT phase, kernel, min(cycles) AS fastest, max(cycles) AS slowest,
       max(cycles) - min(cycles) AS spread
FROM (SELECT phase, kernel, tile, sum(cycles) AS cycles
      FROM steps
      WHERE kernel <> ''
      GROUP BY phase, kernel, tile)
GROUP BY phase, kernel
ORDER BY spread DESC, phase
LIMIT 5)sql";

// `base` and `slow` are schema names, so the connection must be opened with runs of exactly these
// names. `ratio` in ORDER BY is the rounded output column, which lets b.operation decide between
// ratios that agree to three decimals.
constexpr const char* kMedians = R"sql(SELECT b.kernel, b.operation, b.median_cycles AS base, s.median_cycles AS slow,
       round(s.median_cycles / b.median_cycles, 3) AS ratio
FROM base.summary b
JOIN slow.summary s USING (kind, operation, kernel)
WHERE b.kind = 'Compute'
ORDER BY ratio DESC, b.operation)sql";

// Goes through the writers' own append_real, so that an expected figure has the same digits as a
// real in a query's result and the two can be compared as texts.
std::string number(double value) {
  std::string text;
  detail::append_real(text, value);
  return text;
}

// The counterpart of SQL's round(x, decimals): scale up, round to a whole number with halves away
// from zero, scale back. With one decimal, 12.25 becomes 122.5, then 123, then 12.3.
double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// The demo of docs/sql.md: 64 tiles of 8 layers.
DemoCapture& doc_demo() {
  // Built on the first call and then shared by the tests of this program, so a test must leave the
  // capture as it found it.
  static const std::unique_ptr<DemoCapture> demo = demo_capture(64, 8);
  return *demo;
}

// Works out the query's GROUP BY by hand from the card's steps and the samples, then compares all
// rows, their order included.
TEST(ExampleQueries, TheSlowestKernels) {
  auto& run = *doc_demo().run;
  auto db = database_of(run);
  const auto& card = run.card();
  struct Figures {
    long long steps = 0, cycles = 0, slowest = 0;
  };
  std::map<std::string, Figures> kernels;
  for (std::size_t t = 0; t < card.tile_count(); ++t) {
    for (std::size_t k = 0; k < card.tile_step_count(t); ++k) {
      const auto step = card.step(t, k);
      if (step.kind != tarn_package::ProfileStepKind::Compute) continue;
      // The sample arrays run over the steps of the whole card, tile after tile: a tile's first
      // position plus the step's place on the tile gives the sample. If tile 2 starts at 40, its
      // step 3 is sample 43.
      const std::size_t n = card.first_step(t) + k;
      const long long cycles =
          tarn_report::sample_cycles(run.samples().start_cycles()[n], run.samples().end_cycles()[n]);
      auto& figures = kernels[std::string(step.kernel)];
      ++figures.steps;
      figures.cycles += cycles;
      figures.slowest = std::max(figures.slowest, cycles);
    }
  }
  std::vector<std::vector<std::string>> expected;
  for (const auto& [kernel, f] : kernels) {
    // Both operands become doubles before the division, as avg() gives a real: 7 cycles over 2
    // steps are 3.5, where whole numbers would give 3.
    expected.push_back({kernel, std::to_string(f.steps), std::to_string(f.cycles),
                        number(rounded(static_cast<double>(f.cycles) / static_cast<double>(f.steps), 1)),
                        std::to_string(f.slowest)});
  }
  // The totals are already texts here, so they are turned back into numbers to sort: as texts,
  // "900" would come before "1000" in descending order.
  std::ranges::sort(expected, [](const auto& a, const auto& b) { return std::stoll(a[2]) > std::stoll(b[2]); });
  const auto rows = query(db, kSlowestKernels);
  ASSERT_EQ(rows.error, "");
  EXPECT_EQ(rows.rows, expected);
}

TEST(ExampleQueries, EachTilesWaitShare) {
  auto& run = *doc_demo().run;
  auto db = database_of(run);
  const auto& tiles = (*run.attribution())->tiles;
  // Sorts tile numbers instead of the records, since a record's position is its tile number and
  // the expected rows need it.
  std::vector<std::size_t> order(tiles.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto share = [&](std::size_t t) {
    return tiles[t].share(tiles[t].cycles(tarn_package::ProfileStepKind::Synchronization));
  };
  // The numbers start in ascending order and the sort is stable, so tiles with equal shares stay
  // in tile order, which is the query's second sort key.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return share(a) > share(b); });
  std::vector<std::vector<std::string>> expected;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t t = order[i];
    // Rounding happens only here, after the sort has used the full share, just as in the query.
    expected.push_back({std::to_string(t),
                        std::to_string(tiles[t].cycles(tarn_package::ProfileStepKind::Synchronization)),
                        std::to_string(tiles[t].span_cycles), number(rounded(share(t), 4))});
  }
  const auto rows = query(db, kWaitShares);
  ASSERT_EQ(rows.error, "");
  EXPECT_EQ(rows.rows, expected);
}

TEST(ExampleQueries, TheStepsThatMadeTheCostliestSynchronisationsLate) {
  auto& run = *doc_demo().run;
  auto db = database_of(run);
  // A copy, because the sort below must not reorder the run's own attribution record.
  auto syncs = (*run.attribution())->syncs;
  std::ranges::stable_sort(syncs,
                           [](const auto& a, const auto& b) { return a.total_wait_cycles > b.total_wait_cycles; });
  const auto rows = query(db, kLateSteps);
  ASSERT_EQ(rows.error, "");
  // An ASSERT, not an EXPECT: the loop below indexes five rows and must not start with fewer.
  ASSERT_EQ(rows.rows.size(), 5u);
  const auto& card = run.card();
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& sync = syncs[i];
    // Each of these may be absent and is dereferenced below, so the test stops here if one is.
    ASSERT_TRUE(sync.gating_tile && sync.gating_step && sync.gating_step_index);
    // The step the attribution names as gating, found by tile and local index.
    const std::size_t tile = *sync.gating_tile;
    const std::size_t k = *sync.gating_step_index;  // the demo's local indices are positions
    const std::size_t n = card.first_step(tile) + k;
    EXPECT_EQ(rows.rows[i],
              (std::vector<std::string>{std::to_string(sync.phase), std::to_string(sync.epoch),
                                        std::to_string(sync.total_wait_cycles), std::to_string(tile), std::to_string(k),
                                        sync.gating_step->kernel,
                                        std::to_string(tarn_report::sample_cycles(run.samples().start_cycles()[n],
                                                                                  run.samples().end_cycles()[n]))}));
  }
}

TEST(ExampleQueries, ThePhasesWhereAKernelsCyclesSpreadMostAcrossTiles) {
  auto& run = *doc_demo().run;
  auto db = database_of(run);
  const auto& card = run.card();
  // The inner query's groups: (phase, kernel), then tile, to the summed cycles. The ordered key
  // also leaves the groups sorted by phase and kernel.
  std::map<std::pair<std::uint32_t, std::string>, std::map<std::size_t, long long>> per_tile;
  for (std::size_t t = 0; t < card.tile_count(); ++t) {
    for (std::size_t k = 0; k < card.tile_step_count(t); ++k) {
      const auto step = card.step(t, k);
      if (step.kernel.empty()) continue;
      const std::size_t n = card.first_step(t) + k;
      // A new entry starts at zero, so several steps of one kernel on a tile add up: steps of 30
      // and 50 cycles in the same phase count as 80.
      per_tile[{step.phase, std::string(step.kernel)}][t] +=
          tarn_report::sample_cycles(run.samples().start_cycles()[n], run.samples().end_cycles()[n]);
    }
  }
  std::vector<std::tuple<long long, std::uint32_t, std::vector<std::string>>> spreads;
  for (const auto& [group, tiles] : per_tile) {
    // The largest value as a start makes the first tile's sum replace `fastest`; zero serves for
    // `slowest` since cycle sums are compared as counts from zero up.
    long long fastest = std::numeric_limits<long long>::max(), slowest = 0;
    for (const auto& [tile, cycles] : tiles) {
      fastest = std::min(fastest, cycles);
      slowest = std::max(slowest, cycles);
    }
    // The spread and phase stand first as numbers for sorting, next to the finished row of texts.
    // Tile sums of 80, 95 and 120 give fastest 80, slowest 120 and spread 40; a kernel on a single
    // tile gives 0.
    spreads.push_back({slowest - fastest,
                       group.first,
                       {std::to_string(group.first), group.second, std::to_string(fastest), std::to_string(slowest),
                        std::to_string(slowest - fastest)}});
  }
  std::ranges::sort(spreads, [](const auto& a, const auto& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) > std::get<0>(b) : std::get<1>(a) < std::get<1>(b);
  });
  std::vector<std::vector<std::string>> expected;
  // The query's LIMIT 5; the demo has to have at least five (phase, kernel) groups.
  for (std::size_t i = 0; i < 5; ++i) expected.push_back(std::get<2>(spreads[i]));
  const auto rows = query(db, kSpreads);
  ASSERT_EQ(rows.error, "");
  EXPECT_EQ(rows.rows, expected);
}

TEST(ExampleQueries, TwoRunsMediansSideBySide) {
  auto& base = doc_demo();
  tarn_synthetic_card::RunVariation variation;
  // 3/2 is the factor that must come back as the ratio "1.5" at the end of the test.
  variation.slowdowns.push_back({.kernel = std::string(tarn_synthetic_card::kGeluKernel),
                                 .numerator = 3,
                                 .denominator = 2,
                                 .tiles = {},
                                 .layers = {}});
  // The same 64 tiles and 8 layers as the base, so that the summaries differ by the slowdown and
  // their rows can be paired.
  const auto slow = demo_capture(64, 8, variation, "slow");
  // The names become the schemas that kMedians reads. The entries hold plain pointers, so `slow`
  // is declared before `db` and outlives it.
  const NamedRun runs[] = {{"base", base.run.get()}, {"slow", slow->run.get()}};
  auto db = Database::open(runs);
  ASSERT_TRUE(db);
  const auto& base_kernels = (*base.run->summary())->kernels;
  const auto& slow_kernels = (*slow->run->summary())->kernels;
  std::vector<std::tuple<double, std::string, std::vector<std::string>>> pairs;
  for (const auto& b : base_kernels) {
    if (b.kind != tarn_package::ProfileStepKind::Compute) continue;
    // The join's USING (kind, operation, kernel), done by hand.
    const auto s = std::ranges::find_if(slow_kernels, [&](const auto& k) {
      return k.kind == b.kind && k.operation == b.operation && k.kernel == b.kernel;
    });
    // The query's inner join would silently drop a row without a partner; here that stops the
    // test, before `s` is dereferenced.
    ASSERT_NE(s, slow_kernels.end());
    // Rounded before the sort, because the query orders by the rounded ratio: 1.5001 and 1.4999
    // both count as 1.5 and are then ordered by operation.
    const double ratio = rounded(s->median_cycles / b.median_cycles, 3);
    pairs.push_back({ratio,
                     b.operation,
                     {b.kernel, b.operation, number(b.median_cycles), number(s->median_cycles), number(ratio)}});
  }
  std::ranges::sort(pairs, [](const auto& a, const auto& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) > std::get<0>(b) : std::get<1>(a) < std::get<1>(b);
  });
  std::vector<std::vector<std::string>> expected;
  for (const auto& pair : pairs) expected.push_back(std::get<2>(pair));
  const auto rows = query(*db, kMedians);
  ASSERT_EQ(rows.error, "");
  EXPECT_EQ(rows.rows, expected);
  // The GeLUs are half as slow again: the slowed steps come first.
  EXPECT_EQ(rows.rows.front()[0], tarn_synthetic_card::kGeluKernel);
  EXPECT_EQ(rows.rows.front()[4], "1.5");
}

// docs/sql.md holds every example as it is here (its outputs are checked
// by the command's tests, which run them as the document shows), and its
// schema as the declarations make it.
TEST(SqlDocument, HoldsTheExamplesAndTheCurrentSchema) {
  const std::string doc = tarn_report::testing::read_file(TARN_SQL_DOC);
  // The search is for the exact text, so a changed space or line break in a query has to be made
  // in the document too.
  for (const char* example : {kSlowestKernels, kWaitShares, kLateSteps, kSpreads, kMedians}) {
    EXPECT_THAT(doc, ::testing::HasSubstr(example));
  }
  const auto begin = doc.find(kSchemaBegin);
  const auto end = doc.find(kSchemaEnd);
  // Both markers must be found before the cut below, whose position and length are computed from
  // them.
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The cut runs from the start of the begin marker through the end marker and one character more.
  // With the markers at 100 and 500 and an end marker of 20 characters, it takes 421.
  // schema_markdown() must therefore return the markers as well as what lies between them.
  EXPECT_EQ(doc.substr(begin, end + kSchemaEnd.size() + 1 - begin), schema_markdown())
      << "docs/sql.md's schema is stale: replace it with the output of tarn sql --schema-doc";
}

}  // namespace
}  // namespace tarn_sql::testing
