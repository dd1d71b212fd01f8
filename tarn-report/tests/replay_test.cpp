// The replay: the demo's runs given back to the cycle without a change and
// predicted from one another with one; hand-made cards whose savings are
// worked out by hand; the change texts and their refusals.
#include "tarn/report/replay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "hand_card.hpp"
#include "tarn/report/attribution.hpp"
#include "tarn/report/replay_change.hpp"
#include "tarn/report/replay_opportunities.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

using tarn_report::CardReplay;
using tarn_report::ReplayChange;
using tarn_report::ReplayIndex;
using tarn_report::testing::Card;
using tarn_report::testing::kCompute;
using tarn_report::testing::kExchange;
using tarn_report::testing::kSync;
using tarn_report::testing::make_card;
using tarn_report::testing::Tile;

ReplayIndex index_of(const tarn_runtime::CardProfile& card, const tarn_runtime::CardProfileLayout& layout,
                     const tarn_runtime::CardSamples& samples, std::size_t threads = 1) {
  auto index = tarn_report::index_replay(card, layout, samples, {.threads = threads});
  if (!index) throw std::logic_error(index.error().message());
  return *index;
}

ReplayIndex index_of(const Card& card) { return index_of(card.card.card, card.card.layout, card.samples); }

std::vector<ReplayChange> changes_of(const std::vector<std::string>& texts) {
  std::vector<ReplayChange> out;
  for (const auto& text : texts) {
    auto change = tarn_report::parse_replay_change(text);
    if (!change) throw std::logic_error(change.error().message());
    out.push_back(*change);
  }
  return out;
}

CardReplay replay(const ReplayIndex& index, const std::vector<std::string>& texts = {}) {
  const auto changes = changes_of(texts);
  auto result = tarn_report::replay_card(index, changes);
  if (!result) throw std::logic_error(result.error().message());
  return *result;
}

// Without a change the demo's run comes back to the cycle: every tile's
// span and every departure (no residual), the attribution's gating tiles
// and its critical path; for any thread count.
TEST(Replay, WithoutAChangeGivesBackTheMeasuredRun) {
  struct Case {
    std::size_t tiles;
    std::size_t layers;
    tarn_synthetic_card::RunVariation variation;
  };
  const std::vector<Case> cases{
      {64, 3, {}},
      {200, 4, {.seed = 9, .slowdowns = {}}},
      {256, 12, tarn_synthetic_card::imbalance_variation(7, 256, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tiles);
    const auto program = tarn_synthetic_card::synthetic_program(c.tiles, c.layers);
    const auto [run, samples] = tarn_synthetic_card::simulate_decoded_run(program, c.variation);
    const ReplayIndex index = index_of(run.card, run.layout, samples);
    const CardReplay result = replay(index);
    EXPECT_EQ(result.predicted_run_cycles, result.measured_run_cycles);
    EXPECT_EQ(result.baseline_run_cycles, result.measured_run_cycles);
    EXPECT_EQ(result.run_residual_cycles(), 0);
    EXPECT_EQ(result.largest_tile_residual_cycles(), 0u);
    for (const auto& tile : result.tiles) EXPECT_EQ(tile.predicted_span_cycles, tile.measured_span_cycles);
    const auto attribution = tarn_report::attribute_card(run.card, run.layout, samples);
    ASSERT_TRUE(attribution.has_value());
    ASSERT_EQ(result.syncs.size(), attribution->syncs.size());
    for (std::size_t s = 0; s < result.syncs.size(); ++s) {
      EXPECT_EQ(result.syncs[s].residual_cycles, 0u);
      EXPECT_EQ(result.syncs[s].measured_gating_tile, attribution->syncs[s].gating_tile);
      EXPECT_EQ(result.syncs[s].predicted_gating_tile, attribution->syncs[s].gating_tile);
      EXPECT_FALSE(result.syncs[s].gating_changed);
      EXPECT_EQ(result.syncs[s].predicted_wait_cycles, attribution->syncs[s].total_wait_cycles);
    }
    EXPECT_EQ(result.critical_path, attribution->critical_path);
    EXPECT_EQ(replay(index_of(run.card, run.layout, samples, 3)), result);
  }
}

// Two tiles and one synchronisation: tile 1 arrives last (at 120, its
// wait 10 the latency) and both leave at 130; then each runs its tail.
std::vector<Tile> two_tiles() {
  return {
      {.steps = {{kCompute, 0, 0, "gemm", 0, 100},
                 {kSync, 1, 0, "sync", 100, 130},
                 {kCompute, 2, 0, "tail", 130, 150}}},
      {.steps = {{kCompute, 0, 0, "gemm", 0, 60},
                 {kCompute, 0, 0, "gelu", 60, 120},
                 {kSync, 1, 0, "sync", 120, 130},
                 {kCompute, 2, 0, "tail", 130, 160}}},
  };
}

struct Saving {
  std::string name;
  std::vector<Tile> tiles;
  std::vector<std::string> changes;
  std::uint64_t run;  // predicted
  std::vector<std::uint64_t> spans;
  std::optional<std::size_t> gating;  // of the first synchronisation
};

// Savings worked out by hand. A tile's own clock (its offset) and how its
// counters are stored change nothing.
TEST(Replay, SavesWhatTheHandWorkedOutSays) {
  auto with_solo = two_tiles();
  with_solo.push_back({.steps = {{kCompute, 0, 0, "solo", 0, 200}}});
  // A tile that meets the synchronisation twice cannot be paired: it runs on
  // its own, its synchronisation steps kept as steps.
  auto with_unpaired = two_tiles();
  with_unpaired.push_back(
      {.steps = {{kSync, 1, 0, "sync", 0, 5}, {kCompute, 0, 0, "gemm", 5, 95}, {kSync, 1, 0, "sync", 95, 99}}});
  // A straggler: tile 2 arrives at 300, and all leave at 310. By their
  // steps' cycles, tile 1 is the median up to the synchronisation (100,
  // 120, 300) and tile 0 after it (20, 30, 10).
  const std::vector<Tile> three{
      {.steps = {{kCompute, 0, 0, "gemm", 0, 100},
                 {kSync, 1, 0, "sync", 100, 310},
                 {kCompute, 2, 0, "tail", 310, 330}}},
      {.steps = {{kCompute, 0, 0, "gemm", 0, 60},
                 {kCompute, 0, 0, "gelu", 60, 120},
                 {kSync, 1, 0, "sync", 120, 310},
                 {kCompute, 2, 0, "tail", 310, 340}}},
      {.steps = {{kCompute, 0, 0, "gemm", 0, 300},
                 {kSync, 1, 0, "sync", 300, 310},
                 {kCompute, 2, 0, "tail", 310, 320}}},
  };
  const std::vector<Saving> cases{
      {"nothing changed", two_tiles(), {}, 160, {150, 160}, 1u},
      // Tile 0 waits anyway: its GEMM is off the critical path.
      {"off the path", two_tiles(), {"k_gemm:0.5@0"}, 160, {150, 160}, 1u},
      // Tile 1's GeLU at half (30) or gone: tile 0 now arrives last, at 100,
      // so the run saves 20, not 30 or 60.
      {"the gating tile, halved", two_tiles(), {"k_gelu:1/2"}, 140, {130, 140}, 0u},
      {"the gating tile, gone", two_tiles(), {"k_gelu:0"}, 140, {130, 140}, 0u},
      // Both GEMMs at 80 on the stretch: tile 1 arrives at 140.
      {"balanced", two_tiles(), {"balance:k_gemm"}, 180, {170, 180}, 1u},
      {"by operation", two_tiles(), {"operation=gelu:2"}, 220, {210, 220}, 1u},
      // Every compute step twice as long, the GEMMs halved back.
      {"by kind, compounded", two_tiles(), {"kind=compute:2", "k_gemm:0.5"}, 250, {230, 250}, 1u},
      // The straggler with the median's cycles arrives with tile 1 (the
      // lower tile of equals gates) and runs tile 0's tail.
      {"a straggler made the median", three, {"2=median"}, 160, {150, 160, 150}, 1u},
      // The median after the other changes: tile 1's halved GEMM and GeLU.
      {"the median of changed steps", three, {"2=median", "k_gemm:0.5"}, 130, {120, 130, 120}, 1u},
      // The tile without synchronisations sets the run; only its own steps
      // change its span.
      {"no synchronisation", with_solo, {"k_gemm:0.5"}, 200, {120, 130, 200}, 1u},
      {"no synchronisation, halved", with_solo, {"k_solo:0.5"}, 160, {150, 160, 100}, 1u},
      {"an unpaired tile", with_unpaired, {"k_gemm:0.5@2"}, 160, {150, 160, 54}, 1u},
  };
  for (const Saving& c : cases) {
    SCOPED_TRACE(c.name);
    auto shifted = c.tiles;
    shifted[1].offset = 0xFFFFFF00u;
    shifted[0].boundary_samples = true;
    for (const auto& tiles : {c.tiles, shifted}) {
      const CardReplay result = replay(index_of(make_card(tiles)), c.changes);
      EXPECT_EQ(result.predicted_run_cycles, c.run);
      std::vector<std::uint64_t> spans;
      for (const auto& tile : result.tiles) spans.push_back(tile.predicted_span_cycles);
      EXPECT_EQ(spans, c.spans);
      ASSERT_FALSE(result.syncs.empty());
      EXPECT_EQ(result.syncs[0].predicted_gating_tile, c.gating);
      EXPECT_EQ(result.syncs[0].gating_changed, c.gating != result.syncs[0].measured_gating_tile);
    }
  }
}

// With tile 1's GeLU halved, tile 0 gates: the path is its GEMM, the
// barrier's latency as its synchronisation step, and then tile 1's tail,
// the longer; the card's cycles change by the GeLU's 30 and the waits' 10.
TEST(Replay, TheCriticalPathAfterAChange) {
  const Card card = make_card(two_tiles());
  const CardReplay result = replay(index_of(card), {"k_gelu:1/2"});
  const auto& path = result.critical_path;
  EXPECT_EQ(path.length_cycles, 140u);
  EXPECT_EQ(path.run_cycles, 140u);
  EXPECT_EQ(path.gap_cycles, 0u);
  EXPECT_EQ(path.card_cycles, 160u + 30u + 50u + 30u);
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t>> kernels;
  for (const auto& kernel : path.kernels)
    kernels.emplace_back(kernel.operation, kernel.path_steps, kernel.path_cycles, kernel.card_cycles);
  EXPECT_EQ(kernels,
            (decltype(kernels){{"gemm", 1, 100, 160}, {"tail", 1, 30, 50}, {"sync", 1, 10, 30}, {"gelu", 0, 0, 30}}));
  EXPECT_EQ(result.syncs[0].predicted_wait_cycles, 30u);
  EXPECT_EQ(result.syncs[0].measured_wait_cycles, 40u);
}

// Tiles that take part in different synchronisations: tiles 0 and 1 in A
// and B, tile 1 in C too, where tile 2 (on a clock of its own) first
// joins. Tile 2 starts in the frame where C's departure (130, from tile
// 1) puts it: at 100. Its work before C, halved (25 to 13), still gates C.
TEST(Replay, TilesThatTakePartInDifferentSynchronisations) {
  const Card card = make_card({
      {.steps = {{kSync, 1, 0, "a", 0, 10},
                 {kCompute, 2, 0, "x", 10, 50},
                 {kSync, 3, 0, "b", 50, 100},
                 {kCompute, 4, 0, "x", 100, 120}}},
      {.steps = {{kSync, 1, 0, "a", 0, 10},
                 {kCompute, 2, 0, "x", 10, 90},
                 {kSync, 3, 0, "b", 90, 100},
                 {kSync, 5, 0, "c", 100, 130},
                 {kCompute, 6, 0, "x", 130, 140}}},
      {.steps = {{kCompute, 4, 0, "y", 0, 25}, {kSync, 5, 0, "c", 25, 30}, {kCompute, 6, 0, "x", 30, 60}},
       .offset = 5000},
  });
  const ReplayIndex index = index_of(card);
  const CardReplay as_is = replay(index);
  EXPECT_EQ(as_is.largest_tile_residual_cycles(), 0u);
  for (const auto& sync : as_is.syncs) EXPECT_EQ(sync.residual_cycles, 0u);
  std::vector<std::uint64_t> starts;
  for (const auto& tile : as_is.tiles) starts.push_back(tile.start_cycles);
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 0, 100}));
  EXPECT_EQ(as_is.syncs[2].baseline_departure_cycles, 130u);
  EXPECT_EQ(as_is.syncs[2].measured_gating_tile, 2u);

  const CardReplay halved = replay(index, {"k_y:0.5"});
  std::vector<std::uint64_t> spans;
  for (const auto& tile : halved.tiles) spans.push_back(tile.predicted_span_cycles);
  EXPECT_EQ(spans, (std::vector<std::uint64_t>{120, 128, 48}));
  EXPECT_EQ(halved.syncs[2].predicted_departure_cycles, 118u);
  EXPECT_EQ(halved.predicted_run_cycles, 128u);

  // The opportunities take each tile's row from the others' arrivals:
  // what replay_card finds for the same change.
  const auto opportunities = tarn_report::replay_opportunities(index);
  ASSERT_TRUE(opportunities.has_value());
  for (const auto& row : opportunities->tiles) {
    const auto median = replay(index, {std::to_string(row.tile) + "=median"});
    EXPECT_EQ(row.saving_cycles, median.saving_cycles()) << "tile " << row.tile;
  }
  for (const auto& row : opportunities->steps) {
    const std::vector<ReplayChange> twice{{.text = {}, .what = tarn_report::ScaleSteps{row.steps, {1, 2}, {}}}};
    EXPECT_EQ(row.twice_faster_saving_cycles, tarn_report::replay_card(index, twice)->saving_cycles());
  }
}

// Counters that do not fit the model: both tiles leave synchronisation A
// at 10, but tile 0 says B ended 120 later and tile 1 says 140. The replay
// keeps the shortest wait (tile 0's, 20) as the latency and replays B's
// departure at 130, which tile 1's counters miss by 20.
TEST(Replay, ReportsWhatTheModelLeavesUnexplained) {
  const std::vector<Tile> tiles{
      {.steps = {{kSync, 1, 0, "a", 0, 10}, {kCompute, 2, 0, "gemm", 10, 110}, {kSync, 3, 0, "b", 110, 130}}},
      {.steps = {{kSync, 1, 0, "a", 0, 10}, {kCompute, 2, 0, "gemm", 10, 100}, {kSync, 3, 0, "b", 100, 150}}},
  };
  const CardReplay result = replay(index_of(make_card(tiles)));
  ASSERT_EQ(result.syncs.size(), 2u);
  EXPECT_EQ(result.syncs[0].residual_cycles, 0u);
  EXPECT_EQ(result.syncs[1].baseline_departure_cycles, 130u);
  EXPECT_EQ(result.syncs[1].residual_cycles, 20u);
  EXPECT_EQ(result.measured_run_cycles, 150u);
  EXPECT_EQ(result.baseline_run_cycles, 130u);
  EXPECT_EQ(result.run_residual_cycles(), 20);
  EXPECT_EQ(result.largest_tile_residual_cycles(), 20u);
  // A change is reckoned against the replay, not the counters.
  const CardReplay faster = replay(index_of(make_card(tiles)), {"k_gemm:0.5"});
  EXPECT_EQ(faster.predicted_run_cycles, 80u);  // tile 0 arrives at 60, leaves at 80
  EXPECT_EQ(faster.saving_cycles(), 50);
}

// Stretches and groups of more cycles than 32 bits hold: two steps of 3e9
// cycles each (the counter wraps during the second), on a tile with a
// synchronisation of its own and on one without.
TEST(Replay, StretchesOfMoreCyclesThanThirtyTwoBitsHold) {
  constexpr std::uint32_t kLong = 3'000'000'000u;
  constexpr std::uint32_t kWrapped = kLong + kLong;  // 6e9 less 2^32
  const Card card = make_card({
      {.steps = {{kCompute, 0, 0, "gemm", 0, kLong},
                 {kCompute, 0, 0, "gemm", kLong, kWrapped},
                 {kSync, 1, 0, "sync", kWrapped, kWrapped + 10},
                 {kCompute, 2, 0, "tail", kWrapped + 10, kWrapped + 110}}},
      {.steps = {{kCompute, 0, 0, "solo", 0, kLong}, {kCompute, 0, 0, "solo", kLong, kWrapped}}},
  });
  const ReplayIndex index = index_of(card);
  const std::uint64_t six = 6'000'000'000u;
  const auto spans = [&](const std::vector<std::string>& changes) {
    std::vector<std::uint64_t> out;
    for (const auto& tile : replay(index, changes).tiles) out.push_back(tile.predicted_span_cycles);
    return out;
  };
  EXPECT_EQ(spans({}), (std::vector<std::uint64_t>{six + 110, six}));
  EXPECT_EQ(replay(index).run_residual_cycles(), 0);
  EXPECT_EQ(spans({"k_gemm:0.5"}), (std::vector<std::uint64_t>{six / 2 + 110, six}));
  EXPECT_EQ(spans({"k_solo:1/3"}), (std::vector<std::uint64_t>{six + 110, six / 3}));
  // One tile is its own mean and median.
  EXPECT_EQ(spans({"balance:k_gemm", "0=median", "1=median"}), (std::vector<std::uint64_t>{six + 110, six}));
  // Twice as fast: every compute step saves half of tile 0's 6e9 + 100;
  // tile 0's GEMMs alone leave tile 1 the longest, 110 shorter; its tail, 50.
  const auto opportunities = tarn_report::replay_opportunities(index);
  ASSERT_TRUE(opportunities.has_value());
  std::vector<std::pair<std::string, std::int64_t>> twice;
  for (const auto& row : opportunities->steps)
    twice.emplace_back(row.steps.kernel.value_or("compute"), row.twice_faster_saving_cycles);
  EXPECT_EQ(twice, (decltype(twice){{"compute", 3'000'000'050}, {"k_gemm", 110}, {"k_tail", 50}, {"k_solo", 0}}));
}

// Changes that the card cannot take, each named with its text.
TEST(Replay, RefusesChangesTheCardDoesNotHave) {
  const Card card = make_card(two_tiles());
  const ReplayIndex index = index_of(card);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"k_conv:2", "k_conv:2: no step has kernel \"k_conv\""},
      {"operation=conv:2", "operation=conv:2: no step has operation \"conv\""},
      {"kind=idle:2", "kind=idle:2: no step has kind idle"},
      {"operation=sync:0.5",
       "operation=sync:0.5: only synchronisation steps have operation \"sync\"; their waits are what the replay "
       "works out"},
      {"balance:k_conv", "balance:k_conv: no step has kernel \"k_conv\""},
      {"k_gemm:2@1,2-9", "k_gemm:2@1,2-9: tile 2 is past the card's 2 tiles"},
      {"2=median", "2=median: tile 2 is past the card's 2 tiles"},
  };
  for (const auto& [text, message] : cases) {
    const auto result = tarn_report::replay_card(index, changes_of({text}));
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().message(), message);
  }
  const Card zero_clock = make_card(two_tiles(), 0);
  EXPECT_FALSE(tarn_report::index_replay(zero_clock.card.card, zero_clock.card.layout, zero_clock.samples).has_value());
  // An empty card replays to nothing.
  const Card none = make_card({});
  const ReplayIndex empty_index = index_of(none);
  const CardReplay empty = replay(empty_index);
  EXPECT_TRUE(empty.tiles.empty());
  EXPECT_EQ(empty.predicted_run_cycles, 0u);
  const auto nothing = tarn_report::replay_opportunities(empty_index);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->steps.empty());
  EXPECT_TRUE(nothing->tiles.empty());
}

TEST(ReplayChange, ReadsItsForms) {
  using tarn_report::BalanceSteps;
  using tarn_report::MedianTile;
  using tarn_report::ScaleSteps;
  using tarn_report::StepSelector;
  const auto kernel = [](std::string name) { return StepSelector{.kernel = std::move(name)}; };
  const std::vector<std::pair<std::string, ReplayChange::What>> good{
      {"gemm:2", ScaleSteps{kernel("gemm"), {2, 1}, {}}},
      {"gemm:1/2@5,17,100-103,16", ScaleSteps{kernel("gemm"), {1, 2}, {{5, 5}, {16, 17}, {100, 103}}}},
      {"gemm:0.8", ScaleSteps{kernel("gemm"), {4, 5}, {}}},
      {"gemm:0", ScaleSteps{kernel("gemm"), {0, 1}, {}}},
      {"gemm:64.000000000@0", ScaleSteps{kernel("gemm"), {64, 1}, {{0, 0}}}},
      {"gemm:4/6", ScaleSteps{kernel("gemm"), {2, 3}, {}}},
      {"layer 1: gemm@a:1.25", ScaleSteps{kernel("layer 1: gemm@a"), {5, 4}, {}}},
      {"kernel=kind=x:2", ScaleSteps{kernel("kind=x"), {2, 1}, {}}},
      {"operation=MLP up:0.5@3-3", ScaleSteps{{.operation = "MLP up"}, {1, 2}, {{3, 3}}}},
      {"kind=exchange:0.8", ScaleSteps{{.kind = kExchange}, {4, 5}, {}}},
      {"balance:gemm", BalanceSteps{kernel("gemm")}},
      {"balance:kind=compute", BalanceSteps{{.kind = kCompute}}},
      {"17=median", MedianTile{17}},
  };
  for (const auto& [text, what] : good) {
    const auto parsed = tarn_report::parse_replay_change(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->what, what) << text;
    EXPECT_EQ(parsed->text, text);
  }
  const std::vector<std::pair<std::string, std::string>> bad{
      {"gemm", "expected KERNEL:FACTOR[@TILES], balance:KERNEL or TILE=median"},
      {"", "expected KERNEL:FACTOR[@TILES], balance:KERNEL or TILE=median"},
      {":2", "names no kernel"},
      {"kernel=:2", "names no kernel"},
      {"operation=:2", "names no operation"},
      {"balance:", "names no kernel"},
      {"kind=gemm:2", "kind \"gemm\" is not one of compute, exchange, idle"},
      {"kind=synchronisation:0.5", "synchronisation waits are what the replay works out; they cannot be changed"},
      {"balance:kind=synchronization", "synchronisation waits are what the replay works out; they cannot be changed"},
      {"gemm:x", "factor \"x\" is not a decimal such as 0.8 or 1.25, nor a fraction such as 1/2"},
      {"gemm:", "factor \"\" is not a decimal such as 0.8 or 1.25, nor a fraction such as 1/2"},
      {"gemm:-1", "factor \"-1\" is not a decimal such as 0.8 or 1.25, nor a fraction such as 1/2"},
      {"gemm:.5", "factor \".5\" is not a decimal such as 0.8 or 1.25, nor a fraction such as 1/2"},
      {"gemm:1/0", "factor \"1/0\" is not a decimal such as 0.8 or 1.25, nor a fraction such as 1/2"},
      {"gemm:1/2/3", "factor \"1/2/3\" is not a decimal such as 0.8 or 1.25, nor a fraction such as 1/2"},
      {"gemm:0.0000000001", "factor \"0.0000000001\" is not a decimal such as 0.8 or 1.25, nor a fraction such as 1/2"},
      {"gemm:65", "factor 65 is not from 0 to 64"},
      {"gemm:129/2", "factor 129/2 is not from 0 to 64"},
      {"gemm:2@", "tiles \"\" are not a list of tiles and ranges such as 5,17,100-103"},
      {"gemm:2@5,,6", "tiles \"5,,6\" are not a list of tiles and ranges such as 5,17,100-103"},
      {"gemm:2@-5", "tiles \"-5\" are not a list of tiles and ranges such as 5,17,100-103"},
      {"gemm:2@9-3", "tiles 9-3 run backwards"},
      {"x=median", "tile \"x\" is not a tile number"},
      {"=median", "tile \"\" is not a tile number"},
  };
  for (const auto& [text, what] : bad) {
    const auto parsed = tarn_report::parse_replay_change(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message(), text + ": " + what);
  }
}

// A run slowed by a factor on some tiles, replayed with the inverse
// factor, predicts the run of the same seed without the slowdown, and that
// run, replayed with the factor, predicts the slowed one: the run within
// 0.1 % of its length and each tile's span within 0.5 %.
TEST(Replay, PredictsARunFromTheSameRunSlowedDown) {
  using tarn_synthetic_card::Slowdown;
  const std::string gemm(tarn_synthetic_card::kGemmKernel);
  const std::string gelu(tarn_synthetic_card::kGeluKernel);
  struct Case {
    std::size_t tiles;
    std::size_t layers;
    tarn_synthetic_card::RunVariation base;  // the slowdown goes on top
    Slowdown slowdown;
  };
  const auto seeded = [](std::uint64_t seed) {
    return tarn_synthetic_card::RunVariation{.seed = seed, .slowdowns = {}};
  };
  auto imbalanced = tarn_synthetic_card::imbalance_variation(7, 256, 12);
  const std::vector<Case> cases{
      {128, 6, seeded(2024), {.kernel = gemm, .numerator = 2, .denominator = 1, .tiles = {5, 17}}},
      {200, 5, seeded(9), {.kernel = gelu, .numerator = 3, .denominator = 2, .tiles = {3, 4, 5, 100}}},
      {96, 8, seeded(3), {.kernel = gemm, .numerator = 5, .denominator = 4, .tiles = {}}},
      {64, 4, seeded(5), {.kernel = gemm, .numerator = 64, .denominator = 1, .tiles = {7}}},
      {256, 12, imbalanced, {.kernel = gelu, .numerator = 2, .denominator = 1, .tiles = {10, 20, 200}}},
      {300,
       6,
       tarn_synthetic_card::imbalance_variation(1, 300, 6),
       {.kernel = gelu, .numerator = 7, .denominator = 4, .tiles = {0, 1, 2, 299}}},
  };
  const auto change_text = [](const Slowdown& slowdown, std::uint32_t top, std::uint32_t bottom) {
    std::string text = slowdown.kernel + ":" + std::to_string(top) + "/" + std::to_string(bottom);
    for (std::size_t n = 0; n < slowdown.tiles.size(); ++n)
      text += (n == 0 ? "@" : ",") + std::to_string(slowdown.tiles[n]);
    return text;
  };
  const auto expect_close = [](const CardReplay& predicted, const CardReplay& actual) {
    const double run = static_cast<double>(actual.measured_run_cycles);
    EXPECT_LE(std::abs(static_cast<double>(predicted.predicted_run_cycles) - run), 0.001 * run)
        << predicted.predicted_run_cycles << " against " << actual.measured_run_cycles;
    ASSERT_EQ(predicted.tiles.size(), actual.tiles.size());
    for (std::size_t t = 0; t < actual.tiles.size(); ++t) {
      const double span = static_cast<double>(actual.tiles[t].measured_span_cycles);
      EXPECT_LE(std::abs(static_cast<double>(predicted.tiles[t].predicted_span_cycles) - span), 0.005 * span)
          << "tile " << t;
    }
  };
  for (const Case& c : cases) {
    const std::string text = change_text(c.slowdown, c.slowdown.numerator, c.slowdown.denominator);
    SCOPED_TRACE(std::to_string(c.tiles) + " tiles, " + text);
    const auto program = tarn_synthetic_card::synthetic_program(c.tiles, c.layers);
    auto slowed_variation = c.base;
    slowed_variation.slowdowns.push_back(c.slowdown);
    const auto base = tarn_synthetic_card::simulate_decoded_run(program, c.base);
    const auto slowed = tarn_synthetic_card::simulate_decoded_run(program, slowed_variation);
    const ReplayIndex base_index = index_of(base.run.card, base.run.layout, base.samples);
    const ReplayIndex slowed_index = index_of(slowed.run.card, slowed.run.layout, slowed.samples);
    const CardReplay base_as_is = replay(base_index);
    const CardReplay slowed_as_is = replay(slowed_index);
    expect_close(replay(slowed_index, {change_text(c.slowdown, c.slowdown.denominator, c.slowdown.numerator)}),
                 base_as_is);
    expect_close(replay(base_index, {text}), slowed_as_is);
  }
}

// Each row is what replay_card says of its change, tile rows included;
// the tiles slowed most straggle most, and the GEMMs, most of the run, head
// the steps; for any thread count.
TEST(ReplayOpportunities, RankWhatTheReplaysSave) {
  const std::string gemm(tarn_synthetic_card::kGemmKernel);
  const tarn_synthetic_card::RunVariation variation{
      .seed = 11,
      .slowdowns = {{.kernel = gemm, .numerator = 2, .denominator = 1, .tiles = {5}, .layers = {1}},
                    {.kernel = gemm, .numerator = 3, .denominator = 1, .tiles = {40}, .layers = {3}}}};
  const auto [run, samples] =
      tarn_synthetic_card::simulate_decoded_run(tarn_synthetic_card::synthetic_program(96, 5), variation);
  const ReplayIndex index = index_of(run.card, run.layout, samples);
  const auto opportunities = tarn_report::replay_opportunities(index, {.threads = 1});
  ASSERT_TRUE(opportunities.has_value());
  const auto& rows = *opportunities;
  EXPECT_EQ(rows.baseline_run_cycles, replay(index).baseline_run_cycles);

  const auto saving_of = [&](tarn_report::ReplayChange::What what) {
    const std::vector<ReplayChange> changes{{.text = {}, .what = std::move(what)}};
    const auto result = tarn_report::replay_card(index, changes);
    if (!result) throw std::logic_error(result.error().message());
    return result->saving_cycles();
  };
  ASSERT_FALSE(rows.steps.empty());
  for (const auto& row : rows.steps) {
    SCOPED_TRACE(row.steps.operation.value_or("") + " " + row.steps.kernel.value_or(""));
    EXPECT_EQ(row.tenth_faster_saving_cycles, saving_of(tarn_report::ScaleSteps{row.steps, {9, 10}, {}}));
    EXPECT_EQ(row.twice_faster_saving_cycles, saving_of(tarn_report::ScaleSteps{row.steps, {1, 2}, {}}));
    EXPECT_EQ(row.balanced_saving_cycles, saving_of(tarn_report::BalanceSteps{row.steps}));
  }
  // Every compute step first, then every GEMM, then the costliest GEMM group.
  ASSERT_GE(rows.steps.size(), 3u);
  EXPECT_EQ(rows.steps[0].steps, (tarn_report::StepSelector{.kind = kCompute}));
  EXPECT_EQ(rows.steps[1].steps, (tarn_report::StepSelector{.kernel = gemm}));
  EXPECT_EQ(rows.steps[2].scope, tarn_report::OpportunityScope::Group);
  EXPECT_EQ(rows.steps[2].steps.kernel, gemm);
  EXPECT_GT(rows.steps[1].balanced_saving_cycles, 0);

  ASSERT_EQ(rows.tiles.size(), 96u);
  for (const auto& row : rows.tiles) {
    EXPECT_EQ(row.saving_cycles, saving_of(tarn_report::MedianTile{row.tile})) << "tile " << row.tile;
  }
  EXPECT_EQ(rows.tiles[0].tile, 40u);
  EXPECT_EQ(rows.tiles[1].tile, 5u);
  EXPECT_GT(rows.tiles[1].saving_cycles, rows.tiles[2].saving_cycles);

  EXPECT_EQ(tarn_report::replay_opportunities(index, {.threads = 3}), opportunities);
}

}  // namespace
