// Two runs compared, on hand-made pairs of cards with known answers and on
// the demo's synthetic card with a known slowdown.
#include "tarn/report/card_diff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>

#include "hand_card.hpp"
#include "tarn/report/diff_csv.hpp"
#include "tarn/report/diff_json.hpp"
#include "tarn/report/diff_text.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

using tarn_report::CardDiff;
using tarn_report::Change;
using tarn_report::DiffOptions;
using tarn_report::RunView;
using tarn_report::testing::Card;
using tarn_report::testing::kCompute;
using tarn_report::testing::kSync;
using tarn_report::testing::make_card;
using tarn_report::testing::Step;
using tarn_report::testing::Tile;

// Cycles of a step: (tile, layer, operation) -> cycles.
using Cost = std::function<std::uint32_t(std::size_t, std::size_t, const std::string&)>;

// Tile and layer are ignored, so by default every tile has the same timeline: a layer lasts 50 +
// 1000 + 200 = 1250 cycles with its synchronisation. An operation other than "gemm" costs 200, so
// a test's own cost function can hand the steps it leaves alone to this one.
std::uint32_t plain_cost(std::size_t, std::size_t, const std::string& operation) {
  return operation == "gemm" ? 1000 : 200;
}

// Layers of a synchronisation, a GEMM and a GeLU on every tile, each step
// starting where the one before ended.
std::vector<Tile> program(std::size_t tiles, std::size_t layers, const Cost& cost = plain_cost) {
  std::vector<Tile> out(tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    // The clock starts again at zero for each tile. A dearer step therefore delays only the later
    // steps of its own tile, and the tiles then reach the next synchronisation at different times.
    std::uint32_t clock = 0;
    const auto step = [&](tarn_package::ProfileStepKind kind, std::uint32_t phase, std::uint32_t epoch,
                          const std::string& operation, std::uint32_t cycles) {
      out[t].steps.push_back(Step{kind, phase, epoch, operation, clock, clock + cycles});
      clock += cycles;
    };
    for (std::size_t l = 0; l < layers; ++l) {
      // Three phases to a layer keep the steps of one tile apart: layer 1 has its synchronisation
      // in phase 3, its GEMM in 4 and its GeLU in 5. Only the synchronisation's epoch counts the
      // layers.
      const auto phase = static_cast<std::uint32_t>(3 * l);
      step(kSync, phase, static_cast<std::uint32_t>(l), "sync", 50);
      step(kCompute, phase + 1, 0, "gemm", cost(t, l, "gemm"));
      step(kCompute, phase + 2, 0, "gelu", cost(t, l, "gelu"));
    }
  }
  return out;
}

// Compares one run with one run. A refused comparison is thrown with its message, so the calling
// test fails with the reason instead of reading a result that is not there.
CardDiff diff(const Card& base, const Card& next, const DiffOptions& options = {}) {
  auto result = tarn_report::diff_cards(base.view(), next.view(), options);
  if (!result) throw std::logic_error(result.error().message());
  return *result;
}

// The reference points into `diff`, which must outlive its use. Passing a temporary works only
// where the figure is read within the same full expression. A missing name throws, so a lookup
// never yields a default kernel.
const tarn_report::KernelDiff& kernel(const CardDiff& diff, std::string_view name) {
  for (const auto& k : diff.kernels) {
    if (k.name == name) return k;
  }
  throw std::logic_error("no kernel " + std::string(name));
}

TEST(CardDiff, IdenticalRunsChangeNothing) {
  const Card card = make_card(program(4, 3));
  const CardDiff result = diff(card, card);
  EXPECT_EQ(result.regressions(), 0u);
  EXPECT_EQ(result.improvements(), 0u);
  // Four tiles, three layers and three steps a layer: 36 steps, each with its partner.
  EXPECT_EQ(result.matched_steps, 4u * 3 * 3);
  EXPECT_EQ(result.unmatched_steps.base + result.unmatched_steps.next, 0u);
  // Kernels by name: a compute step's kernel, another step's operation.
  std::vector<std::string> names;
  for (const auto& k : result.kernels) names.push_back(k.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("k_gemm", "k_gelu", "sync"));
  EXPECT_EQ(kernel(result, "k_gemm").figures.base, kernel(result, "k_gemm").figures.next);
  // All twelve GEMMs take 1000 cycles, so the 90th percentile is 1000 as well.
  EXPECT_EQ(kernel(result, "k_gemm").figures.base.p90_cycles, 1000.0);
  for (const auto& tile : result.tiles) EXPECT_EQ(tile.span_delta(), 0);
  // One entry for each layer's synchronisation, not one for each tile. The size is asserted
  // because the next line indexes the list.
  ASSERT_EQ(result.syncs.size(), 3u);
  EXPECT_EQ(result.syncs[1].wait_delta(), 0);
  EXPECT_EQ(result.critical_path.length_cycles.base, result.critical_path.length_cycles.next);
}

TEST(CardDiff, FlagsASlowedKernelOnTheTilesItSlowed) {
  const Card base = make_card(program(4, 3));
  // Half of the twelve GEMMs are slowed, those of tiles 1 and 3, which leaves the card's median in
  // place. The regression asserted below must then come from the kernel's tiles and not from its
  // card-wide change.
  const Card slowed = make_card(program(4, 3, [](std::size_t t, std::size_t l, const std::string& op) {
    return (t == 1 || t == 3) && op == "gemm" ? 1500u : plain_cost(t, l, op);
  }));
  const CardDiff result = diff(base, slowed);
  EXPECT_EQ(result.regressions(), 1u);
  const auto& gemm = result.kernels.front();
  EXPECT_EQ(gemm.name, "k_gemm");
  EXPECT_TRUE(gemm.regressed());
  EXPECT_EQ(gemm.change, Change::None);  // the median step is still 1000 cycles
  // Only the tiles that changed are listed, in order of logical tile, so the entries 0 and 1 are
  // tiles 1 and 3.
  ASSERT_EQ(gemm.tiles.size(), 2u);
  EXPECT_EQ(gemm.tiles[0].tile, 1u);
  EXPECT_EQ(gemm.tiles[0].physical_tile, 101u);
  EXPECT_EQ(gemm.tiles[0].cycles.base, 3000u);
  // A tile's figure is the sum over its layers: 3 * 1000 cycles before and 3 * 1500 after. The two
  // slowed tiles together give the 3000 more in the card's total.
  EXPECT_EQ(gemm.tiles[0].cycles.next, 4500u);
  EXPECT_EQ(gemm.tiles[1].tile, 3u);
  EXPECT_EQ(gemm.figures.next.total_cycles - gemm.figures.base.total_cycles, 3000u);
  EXPECT_FALSE(kernel(result, "k_gelu").regressed());
  EXPECT_EQ(result.tiles[1].busy_delta(), 1500);
  EXPECT_EQ(result.tiles[0].busy_delta(), 0);

  // The other way it is an improvement, and not a regression.
  const CardDiff back = diff(slowed, base);
  EXPECT_EQ(back.regressions(), 0u);
  EXPECT_EQ(back.improvements(), 1u);
  EXPECT_EQ(back.kernels.front().tiles[0].change, Change::Improvement);

  // Below either threshold nothing is flagged.
  EXPECT_EQ(diff(base, slowed, {.threshold_percent = 60}).regressions(), 0u);
  // Here the 50 % is well over the threshold, but the rise of 1500 cycles only equals
  // `min_cycles`, and that is not enough to be flagged.
  EXPECT_EQ(diff(base, slowed, {.threshold_percent = 10, .min_cycles = 1500}).regressions(), 0u);
  // A slower median step is a change over the card.
  const Card all = make_card(program(4, 3, [](std::size_t t, std::size_t l, const std::string& op) {
    return op == "gemm" ? 1200u : plain_cost(t, l, op);
  }));
  // The step of 1000 cycles becomes 1200 on all tiles: 20 % against a threshold of 10, and 200
  // cycles against a minimum of 100. Both limits are given so that the case does not rest on the
  // defaults.
  EXPECT_EQ(kernel(diff(base, all, {.threshold_percent = 10, .min_cycles = 100}), "k_gemm").change, Change::Regression);
}

TEST(CardDiff, MatchesStepsByStructureNotPosition) {
  const Card base = make_card(program(2, 2));
  // Tile 0 gains a step; tile 1 runs its first layer's GeLU before its GEMM.
  auto tiles = program(2, 2);
  // Two layers use the phases 0 to 5, so phase 9 has no partner in the base. The step starts at
  // 5000, after the tile's own program has ended at 2500.
  tiles[0].steps.push_back({kCompute, 9, 0, "extra", 5000, 5100});
  // The swap moves whole steps, so each keeps its phase and operation while its place in the list
  // changes. The times have to be rewritten by hand: the GeLU now runs from 50 to 250 and the GEMM
  // from 250 to 1250, where the second layer starts as before.
  std::swap(tiles[1].steps[1], tiles[1].steps[2]);
  tiles[1].steps[1].start = 50;
  tiles[1].steps[1].end = 250;
  tiles[1].steps[2].start = 250;
  tiles[1].steps[2].end = 1250;
  const CardDiff added = diff(base, make_card(tiles));
  EXPECT_EQ(added.regressions(), 0u);
  EXPECT_EQ(added.unmatched_steps.base, 0u);
  EXPECT_EQ(added.unmatched_steps.next, 1u);
  ASSERT_EQ(added.unmatched.size(), 1u);
  EXPECT_EQ(added.unmatched[0].tile, 0u);
  EXPECT_EQ(added.unmatched[0].operation, "extra");
  EXPECT_EQ(added.unmatched[0].count.next, 1u);
  // Two tiles, two layers and three steps: the reordered steps all found their partners, and only
  // the added one did not.
  EXPECT_EQ(added.matched_steps, 12u);
  // Only matched steps count: the extra kernel has no figures to compare.
  for (const auto& k : added.kernels) EXPECT_NE(k.name, "k_extra");

  // A step removed is unmatched on the base's side.
  const CardDiff removed = diff(make_card(tiles), base);
  EXPECT_EQ(removed.unmatched_steps.base, 1u);
  EXPECT_EQ(removed.unmatched_steps.next, 0u);
}

// Three base runs whose GEMMs differ by a few cycles set the noise: a
// change within their spread is not flagged, one beyond it is.
TEST(CardDiff, RepeatsFlagOnlyChangesBeyondTheBaseSpread) {
  const auto noisy = [](std::uint32_t gemm) {
    return make_card(program(3, 5, [gemm](std::size_t t, std::size_t l, const std::string& op) {
      return op == "gemm" ? gemm : plain_cost(t, l, op);
    }));
  };
  const Card a = noisy(1000);
  const Card b = noisy(1040);
  const Card c = noisy(1010);
  const std::vector<RunView> base{a.view(), b.view(), c.view()};
  // Limits this low are passed by both cases: from the base's 1010 cycles, 1045 is a rise of about
  // 3.5 % and 1060 of about 5 %. What decides is the spread of 40 cycles: a rise of 35 lies within
  // it, one of 50 beyond it.
  const DiffOptions options{.threshold_percent = 1, .min_cycles = 0};
  for (const auto& [cycles, expected] : std::vector<std::pair<std::uint32_t, bool>>{{1045, false}, {1060, true}}) {
    SCOPED_TRACE(cycles);
    const Card n1 = noisy(cycles);
    const Card n2 = noisy(cycles);
    const std::vector<RunView> next{n1.view(), n2.view()};
    const auto result = tarn_report::diff_cards(base, next, options);
    EXPECT_TRUE(result.has_value());
    // Going on to the next case, where an ASSERT would leave the test, lets one failure still show
    // the other case's outcome.
    if (!result) continue;
    const auto& gemm = kernel(*result, "k_gemm");
    EXPECT_EQ(gemm.figures.base.median_cycles, 1010.0);  // the middle run's
    // The slowest base run less the fastest, 1040 - 1000. The runs are given out of order, so
    // neither this nor the median can be right by taking the first or last of them.
    EXPECT_EQ(gemm.base_spread_cycles, 40.0);
    EXPECT_EQ(gemm.regressed(), expected);
    EXPECT_EQ(result->runs.base, 3u);
  }
}

TEST(CardDiff, RefusesRunsThatCannotBeCompared) {
  const Card base = make_card(program(2, 1));
  auto moved = program(2, 1);
  // Only the placement differs: tile count, clock and steps stay equal to the base's, so no other
  // check can refuse this card first.
  moved[1].physical_tile = 7;
  const std::vector<std::pair<std::function<Card()>, std::string>> cases{
      {[] { return make_card(program(3, 1)); },
       "captures differ in tile count: base run 1 has 2 tiles, new run 1 has 3"},
      {[] { return make_card(program(2, 1), 5'000'000); },
       "captures differ in clock: base run 1 at 1000000000 Hz, new run 1 at 5000000 Hz"},
      {[&] { return make_card(moved); },
       "captures differ in card layout: tile 1 is physical tile 101 in base run 1 and 7 in new run 1"},
  };
  for (const auto& [make, message] : cases) {
    SCOPED_TRACE(message);
    const Card next = make();
    const auto result = tarn_report::diff_cards(base.view(), next.view());
    EXPECT_FALSE(result.has_value());
    if (result) continue;
    // The whole message is compared because it has to name the runs, the tile and both values,
    // which is what a user needs to find the mismatch.
    EXPECT_EQ(result.error().message(), message);
    EXPECT_EQ(result.error().kind(), tarn::ErrorKind::InvalidInput);
  }
  // Options and run lists are checked too: a negative threshold is refused even for a card against
  // itself, and so is a comparison with no runs on either side.
  EXPECT_FALSE(tarn_report::diff_cards(base.view(), base.view(), {.threshold_percent = -1}).has_value());
  EXPECT_FALSE(tarn_report::diff_cards(std::span<const RunView>{}, std::span<const RunView>{}).has_value());
}

TEST(CardDiff, TheJsonHoldsTheFiguresExactly) {
  const Card base = make_card(program(4, 3));
  const Card slowed = make_card(program(4, 3, [](std::size_t t, std::size_t l, const std::string& op) {
    return t == 2 && op == "gemm" ? 3000u : plain_cost(t, l, op);
  }));
  const CardDiff result = diff(base, slowed);
  const auto json = nlohmann::json::parse(tarn_report::diff_json(result));
  EXPECT_EQ(json["format"], "tarn-diff");
  EXPECT_EQ(json["version"], tarn_report::kDiffFormatVersion);
  EXPECT_EQ(json["verdict"]["status"], "regression");
  EXPECT_EQ(json["kernels"][0]["name"], "k_gemm");
  EXPECT_EQ(json["kernels"][0]["tiles"][0]["tile"], 2);
  // Three layers at 3000 cycles each on tile 2. The value is compared as an integer, so the JSON
  // must hold cycles and not a rounded time.
  EXPECT_EQ(json["kernels"][0]["tiles"][0]["new_cycles"], 9000);
  EXPECT_EQ(json["tiles"].size(), 4u);
  EXPECT_EQ(json["syncs"].size(), 3u);
  EXPECT_TRUE(json["syncs"][0]["base_gating_tile"].is_number());
  const std::string csv = tarn_report::diff_csv(result);
  // One header line and one line for each kernel, each ended by a newline, the last included.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + static_cast<std::ptrdiff_t>(result.kernels.size()));
  EXPECT_THAT(tarn_report::diff_text(result), ::testing::StartsWith("REGRESSION: 1 kernel regressed"));
  EXPECT_THAT(tarn_report::diff_text(diff(base, base)), ::testing::StartsWith("OK: 0 kernels regressed"));
}

// The synthetic card: a second seed's noise is not flagged at the default
// thresholds, a slowed kernel is flagged on exactly the slowed tiles, and
// the result does not depend on the thread count.
TEST(CardDiff, TheSyntheticCardWithAKnownSlowdown) {
  const auto program = tarn_synthetic_card::synthetic_program(200, 20);
  const auto decoded = [&](const tarn_synthetic_card::RunVariation& variation) {
    return tarn_synthetic_card::simulate_decoded_run(program, variation, 2);
  };
  const auto base = decoded({});
  const auto reseeded = decoded({.seed = 99});
  // Three halves of the usual cycles for the GEMM kernel, on three tiles scattered over the 200 of
  // the program.
  const auto slowed = decoded({.slowdowns = {{.kernel = std::string(tarn_synthetic_card::kGemmKernel),
                                              .numerator = 3,
                                              .denominator = 2,
                                              .tiles = {5, 17, 130}}}});
  const RunView base_view{base.run.card, base.run.layout, base.samples};
  const auto noise = tarn_report::diff_cards(base_view, {reseeded.run.card, reseeded.run.layout, reseeded.samples});
  ASSERT_TRUE(noise.has_value());
  EXPECT_EQ(noise->regressions(), 0u);

  const RunView slowed_view{slowed.run.card, slowed.run.layout, slowed.samples};
  const auto one = tarn_report::diff_cards(base_view, slowed_view, {.threads = 1});
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->regressions(), 1u);
  EXPECT_EQ(one->kernels.front().name, tarn_synthetic_card::kGemmKernel);
  std::vector<std::size_t> tiles;
  for (const auto& tile : one->kernels.front().tiles) tiles.push_back(tile.tile);
  EXPECT_EQ(tiles, (std::vector<std::size_t>{5, 17, 130}));
  auto two = tarn_report::diff_cards(base_view, slowed_view, {.threads = 2});
  ASSERT_TRUE(two.has_value());
  // The result carries the options it was made with, so the thread counts have to be made equal
  // before the two can be compared whole. Any other difference is then one of the results
  // themselves.
  two->options.threads = 1;
  EXPECT_EQ(*two, *one);
}

}  // namespace

namespace {

// docs/diff-format.md shows the diff of two runs of two tiles and one
// layer, where the second tile's GEMM went from 1000 to 2500 cycles and the
// first tile gained a step: what diff_json writes for them must be that
// example, field for field.
TEST(CardDiff, TheDocumentedExampleIsWhatIsWritten) {
  const Card base = make_card(program(2, 1));
  auto tiles = program(2, 1, [](std::size_t t, std::size_t l, const std::string& op) {
    return t == 1 && op == "gemm" ? 2500u : plain_cost(t, l, op);
  });
  // Tile 0's only layer takes the phases 0 to 2 and ends at cycle 1250, so the added step follows
  // it directly, in a phase of its own.
  tiles[0].steps.push_back({kCompute, 3, 0, "extra", 1250, 1300});
  const Card slowed = make_card(tiles);
  const auto written = nlohmann::json::parse(tarn_report::diff_json(diff(base, slowed)));
  std::ostringstream doc;
  // A document that cannot be opened leaves the text empty, and the ASSERT on the heading below
  // then ends the test.
  doc << std::ifstream(TARN_DIFF_FORMAT_DOC, std::ios::binary).rdbuf();
  const std::string text = doc.str();
  const std::size_t section = text.find("## Example");
  ASSERT_NE(section, std::string::npos);
  const std::size_t open = text.find("```json\n", section);
  const std::size_t close = text.find("```", open + 8);
  ASSERT_NE(close, std::string::npos);
  // The 8 is the length of the opening fence with its newline, so the parsed text is what lies
  // between the two fences.
  const auto documented = nlohmann::json::parse(text.substr(open + 8, close - open - 8));
  // Parsed values are compared, so spacing and the order of keys in the document do not matter. On
  // a mismatch the JSON written is printed, ready to be set beside the example.
  EXPECT_EQ(documented, written) << written.dump(2);
  EXPECT_NE(text.find("version " + std::to_string(tarn_report::kDiffFormatVersion)), std::string::npos);
}

}  // namespace
