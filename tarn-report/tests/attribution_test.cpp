// The attribution on hand-made cards whose answers are worked out by hand,
// and on the demo's synthetic card for any thread count.
#include "tarn/report/attribution.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "hand_card.hpp"
#include "tarn/report/attribution_csv.hpp"
#include "tarn/report/attribution_text.hpp"
#include "tarn/runtime/profile_layout.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

using tarn_package::ProfileStepKind;
using tarn_report::CardAttribution;

using tarn_report::testing::Card;
using tarn_report::testing::kCompute;
using tarn_report::testing::kExchange;
using tarn_report::testing::kIdle;
using tarn_report::testing::kSync;
using tarn_report::testing::make_card;
using tarn_report::testing::Step;
using tarn_report::testing::Tile;

CardAttribution attribute(const Card& card, std::size_t threads = 1) {
  auto result = tarn_report::attribute_card(card.card.card, card.card.layout, card.samples, {.threads = threads});
  if (!result) throw std::logic_error(result.error().message());
  return *result;
}

// Two tiles, two synchronisations: tile 1 is late to both, and runs longest
// after the last.
std::vector<Tile> two_tiles() {
  return {
      {.steps = {{kCompute, 0, 0, "gemm", 0, 100, "layer 0"},
                 {kSync, 1, 0, "sync", 100, 130},
                 {kExchange, 1, 0, "exchange", 130, 150},
                 {kCompute, 2, 0, "gelu", 150, 170, "gelu 0"},
                 {kSync, 3, 1, "sync", 170, 260},
                 {kCompute, 4, 0, "tail", 260, 280}}},
      {.steps = {{kCompute, 0, 0, "gemm", 0, 120, "layer 0 on 1"},
                 {kSync, 1, 0, "sync", 120, 130},
                 {kExchange, 1, 0, "exchange", 130, 150},
                 {kCompute, 2, 0, "gelu", 150, 240, "gelu 1"},
                 {kSync, 3, 1, "sync", 240, 260},
                 {kCompute, 4, 0, "tail", 260, 300}}},
  };
}

TEST(Attribution, NamesTheLateTileAndItsStepAtEachSynchronisation) {
  const CardAttribution result = attribute(make_card(two_tiles()));
  ASSERT_EQ(result.syncs.size(), 2u);
  const auto& first = result.syncs[0];
  EXPECT_EQ(std::pair(first.phase, first.epoch), std::pair(1u, 0u));
  EXPECT_EQ(first.tiles, 2u);
  EXPECT_EQ(first.gating_tile, 1u);
  EXPECT_EQ(first.min_wait_cycles, 10u);
  EXPECT_EQ(first.max_wait_cycles, 30u);
  EXPECT_EQ(first.spread_cycles(), 20u);
  EXPECT_EQ(first.total_wait_cycles, 40u);
  EXPECT_EQ(
      first.gating_step,
      (tarn_report::NamedStep{.kind = kCompute, .operation = "gemm", .kernel = "k_gemm", .label = "layer 0 on 1"}));
  EXPECT_EQ(first.gating_step_index, 0u);
  const auto& second = result.syncs[1];
  EXPECT_EQ(second.gating_tile, 1u);
  EXPECT_EQ(second.total_wait_cycles, 110u);
  EXPECT_EQ(second.spread_cycles(), 70u);
  EXPECT_EQ(second.gating_step->operation, "gelu");
  EXPECT_EQ(second.gating_step_index, 3u);

  // The later gating step costs more wait, and each gates once.
  ASSERT_EQ(result.gating_kernels.size(), 2u);
  EXPECT_EQ(result.gating_kernels[0].step.operation, "gelu");
  EXPECT_EQ(result.gating_kernels[0].total_wait_cycles, 110u);
  EXPECT_EQ(result.gating_kernels[1].step.label, "layer 0 on 1");
  EXPECT_EQ(result.gating_kernels[1].tile, 1u);
}

TEST(Attribution, SplitsEachTileSpanIntoKindsAndGaps) {
  auto tiles = two_tiles();
  // A gap of 5 between tile 0's exchange and its GeLU, and an idle step.
  tiles[0].steps[3] = {kIdle, 2, 0, "idle", 155, 170};
  const CardAttribution result = attribute(make_card(tiles));
  const auto& tile = result.tiles[0];
  EXPECT_EQ(tile.physical_tile, 100u);
  EXPECT_EQ(tile.samples, 6u);
  EXPECT_EQ(tile.span_cycles, 280u);
  EXPECT_EQ(tile.cycles(kCompute), 120u);
  EXPECT_EQ(tile.cycles(kExchange), 20u);
  EXPECT_EQ(tile.cycles(kSync), 120u);
  EXPECT_EQ(tile.cycles(kIdle), 15u);
  EXPECT_EQ(tile.gap_cycles, 5u);
  EXPECT_EQ(tile.busy_cycles(), 140u);
  EXPECT_DOUBLE_EQ(tile.share(tile.cycles(kSync)), 120.0 / 280.0);
  EXPECT_EQ(result.wait_cycles(), 120u + 30u);
  EXPECT_EQ(result.span_cycles(), 280u + 300u);
}

TEST(Attribution, TheCriticalPathFollowsTheGatingTilesStretchByStretch) {
  const CardAttribution result = attribute(make_card(two_tiles()));
  const auto& path = result.critical_path;
  // Tile 1 all the way: 130 to the first synchronisation's end, 130 to the
  // second's, and the longest tail, 40.
  EXPECT_EQ(path.length_cycles, 300u);
  EXPECT_EQ(path.run_cycles, 300u);
  EXPECT_EQ(path.gap_cycles, 0u);
  EXPECT_EQ(path.card_cycles, 580u);
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t>> kernels;
  for (const auto& kernel : path.kernels)
    kernels.emplace_back(kernel.operation, kernel.path_steps, kernel.path_cycles, kernel.card_cycles);
  EXPECT_EQ(kernels, (decltype(kernels){{"gemm", 1, 120, 220},
                                        {"gelu", 1, 90, 110},
                                        {"tail", 1, 40, 60},
                                        {"sync", 2, 30, 150},
                                        {"exchange", 1, 20, 40}}));
}

// Each case changes the two tiles, and says what the first
// synchronisation's figures become.
struct SyncCase {
  std::string name;
  std::vector<Tile> tiles;
  std::size_t tiles_taking_part;
  std::size_t unpaired;
  std::optional<std::size_t> gating_tile;
  std::uint64_t total_wait;
};

std::vector<Tile> with_third(Tile third) {
  auto tiles = two_tiles();
  tiles.push_back(std::move(third));
  return tiles;
}

TEST(Attribution, PairsTheTilesOfASynchronisation) {
  auto tied = two_tiles();
  tied[0].steps[0].end = 120;  // both wait 10: the lower tile gates
  tied[0].steps[1].start = 120;
  const Tile absent{.steps = {{kCompute, 0, 0, "gemm", 0, 500}}};
  const Tile twice{.steps = {{kSync, 1, 0, "sync", 0, 5}, {kSync, 1, 0, "sync", 5, 6}}};
  const Tile reordered{.steps = {{kSync, 3, 1, "sync", 0, 5}, {kSync, 1, 0, "sync", 5, 6}}};
  const Tile early{.steps = {{kSync, 1, 0, "sync", 0, 2}}};
  const std::vector<SyncCase> cases{
      {"tie", tied, 2, 0, 0u, 20},
      {"tile without the synchronisation", with_third(absent), 2, 0, 1u, 40},
      {"a synchronisation met twice", with_third(twice), 2, 1, 1u, 40},
      {"synchronisations out of order", with_third(reordered), 2, 1, 1u, 40},
      {"a shorter wait wins over a step before", with_third(early), 3, 0, 2u, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CardAttribution result = attribute(make_card(c.tiles));
    EXPECT_EQ(result.syncs.size(), 2u);
    if (result.syncs.empty()) continue;
    const auto& sync = result.syncs[0];
    EXPECT_EQ(sync.tiles, c.tiles_taking_part);
    EXPECT_EQ(sync.unpaired_tiles, c.unpaired);
    EXPECT_EQ(sync.gating_tile, c.gating_tile);
    EXPECT_EQ(sync.total_wait_cycles, c.total_wait);
  }
  // The third tile of "early" has no step before its synchronisation.
  const auto early_sync = attribute(make_card(with_third(early))).syncs[0];
  EXPECT_FALSE(early_sync.gating_step.has_value());
  EXPECT_FALSE(early_sync.gating_step_index.has_value());
  // A tile that cannot be paired says so, and keeps its own figures.
  const auto unpaired = attribute(make_card(with_third(twice)));
  EXPECT_FALSE(unpaired.tiles[2].paired);
  EXPECT_EQ(unpaired.tiles[2].cycles(kSync), 6u);
  EXPECT_TRUE(unpaired.tiles[0].paired);
}

// Only a tile's own counters are compared: shifting any tile's clock, over
// the counter's wrap too, and storing boundary instead of separate values,
// changes nothing.
TEST(Attribution, NeedsNoSharedClockAndReadsBothEncodings) {
  const CardAttribution expected = attribute(make_card(two_tiles()));
  for (const std::uint32_t offset : {1000u, 0xFFFFFF00u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(offset);
    auto tiles = two_tiles();
    tiles[1].offset = offset;
    tiles[0].boundary_samples = true;
    EXPECT_EQ(attribute(make_card(tiles)), expected);
  }
}

TEST(Attribution, OneTileAndNoSynchronisation) {
  const CardAttribution one = attribute(make_card({two_tiles()[1]}));
  ASSERT_EQ(one.syncs.size(), 2u);
  EXPECT_EQ(one.syncs[0].gating_tile, 0u);
  EXPECT_EQ(one.syncs[0].spread_cycles(), 0u);
  EXPECT_EQ(one.critical_path.length_cycles, 300u);

  // Without synchronisations the path is the longest tile, gaps and all.
  const CardAttribution none =
      attribute(make_card({{.steps = {{kCompute, 0, 0, "a", 0, 10}, {kCompute, 1, 0, "b", 20, 25}}},
                           {.steps = {{kCompute, 0, 0, "a", 0, 10}}}}));
  EXPECT_TRUE(none.syncs.empty());
  EXPECT_TRUE(none.gating_kernels.empty());
  EXPECT_EQ(none.critical_path.length_cycles, 25u);
  EXPECT_EQ(none.critical_path.gap_cycles, 10u);
  EXPECT_EQ(none.critical_path.kernels[0].path_cycles, 10u);

  const CardAttribution empty = attribute(make_card({}));
  EXPECT_TRUE(empty.tiles.empty());
  EXPECT_EQ(empty.critical_path.length_cycles, 0u);
  EXPECT_EQ(empty.wait_share(), 0.0);
}

TEST(Attribution, AZeroClockFails) {
  const Card card = make_card(two_tiles(), 0);
  EXPECT_FALSE(tarn_report::attribute_card(card.card.card, card.card.layout, card.samples).has_value());
}

// The synthetic card: every tile leaves a synchronisation together and all
// start at one counter value, so the critical path is the run exactly; the
// result does not depend on the thread count.
TEST(Attribution, TheSyntheticCardForAnyThreadCount) {
  const auto [run, samples] = tarn_synthetic_card::simulate_decoded_run(tarn_synthetic_card::synthetic_program(200, 4));
  const auto one = tarn_report::attribute_card(run.card, run.layout, samples, {.threads = 1});
  ASSERT_TRUE(one.has_value());
  for (const std::size_t threads : {2u, 3u, 0u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const auto many = tarn_report::attribute_card(run.card, run.layout, samples, {.threads = threads});
    EXPECT_TRUE(many.has_value());
    if (!many) continue;
    EXPECT_EQ(*many, *one);
    EXPECT_EQ(tarn_report::attribution_text(*many), tarn_report::attribution_text(*one));
  }
  EXPECT_EQ(one->syncs.size(), 4u * 2u);
  for (const auto& tile : one->tiles) {
    std::uint64_t parts = tile.gap_cycles;
    for (const auto cycles : tile.kind_cycles) parts += cycles;
    EXPECT_EQ(parts, tile.span_cycles);
  }
  EXPECT_EQ(one->critical_path.length_cycles, one->critical_path.run_cycles);
  // Each synchronisation but the run's first has a step before it.
  for (const auto& sync : one->syncs) {
    EXPECT_EQ(sync.tiles, 200u);
    EXPECT_EQ(sync.gating_step.has_value(), &sync != &one->syncs.front());
  }
}

// Every row of every CSV has the header's number of fields, and texts with
// commas and quotes come back as one field each.
TEST(Attribution, TheCsvFilesHaveTheirHeadersColumns) {
  auto tiles = two_tiles();
  tiles[1].steps[0].label = "a \"quoted\", label";
  const CardAttribution result = attribute(make_card(tiles));
  const auto fields = [](const std::string& line) {
    std::size_t count = 1;
    bool quoted = false;
    for (const char c : line) {
      if (c == '"') quoted = !quoted;
      if (c == ',' && !quoted) ++count;
    }
    return count;
  };
  for (const std::string& csv :
       {tarn_report::attribution_csv(result), tarn_report::syncs_csv(result), tarn_report::critical_path_csv(result)}) {
    std::istringstream lines(csv);
    std::string header;
    std::getline(lines, header);
    std::size_t rows = 0;
    for (std::string line; std::getline(lines, line); ++rows) EXPECT_EQ(fields(line), fields(header)) << line;
    EXPECT_GT(rows, 0u);
  }
  EXPECT_NE(tarn_report::syncs_csv(result).find("\"a \"\"quoted\"\", label\""), std::string::npos);
  EXPECT_EQ(tarn_report::critical_path_csv(result).substr(tarn_report::critical_path_csv(result).rfind("gaps")),
            "gaps,,,0,0,0.000000,,\n");
}

}  // namespace

namespace {

// A run with known slow tiles: at the synchronisation after each slowed
// GEMM one of the slowed tiles gates, late by that GEMM, which then lies on
// the critical path of that stretch.
TEST(Attribution, FindsTheTilesThatTheImbalancedRunSlowed) {
  constexpr std::size_t kTiles = 256;
  constexpr std::size_t kLayers = 12;
  const auto program = tarn_synthetic_card::synthetic_program(kTiles, kLayers);
  for (const std::uint64_t seed : {1u, 7u}) {
    SCOPED_TRACE(seed);
    const auto variation = tarn_synthetic_card::imbalance_variation(seed, kTiles, kLayers);
    EXPECT_FALSE(variation.slowdowns.empty());
    const auto [run, samples] = tarn_synthetic_card::simulate_decoded_run(program, variation);
    const auto result = tarn_report::attribute_card(run.card, run.layout, samples);
    EXPECT_TRUE(result.has_value());
    if (!result) continue;
    EXPECT_EQ(result->syncs.size(), 2 * kLayers);
    if (result->syncs.size() != 2 * kLayers) continue;
    std::uint64_t slowed_path_steps = 0;
    for (const auto& slowdown : variation.slowdowns) {
      EXPECT_EQ(slowdown.layers.size(), 1u);
      if (slowdown.layers.size() != 1u) continue;
      SCOPED_TRACE(::testing::Message() << "the slowed GEMM of layer " << slowdown.layers[0]);
      // Two synchronisations a layer; the second follows the GEMM.
      const auto& sync = result->syncs[2 * slowdown.layers[0] + 1];
      EXPECT_TRUE(sync.gating_tile.has_value());
      EXPECT_TRUE(sync.gating_step.has_value());
      if (!sync.gating_tile || !sync.gating_step) continue;
      EXPECT_THAT(slowdown.tiles, ::testing::Contains(*sync.gating_tile));
      EXPECT_EQ(sync.gating_step->kernel, slowdown.kernel);
      ++slowed_path_steps;
    }
    // Every slowed GEMM gates, so the GEMMs gate most often, and each puts
    // one step on the path.
    EXPECT_EQ(result->gating_kernels.front().step.kernel, tarn_synthetic_card::kGemmKernel);
    std::uint64_t gemm_path_steps = 0;
    for (const auto& kernel : result->critical_path.kernels) {
      if (kernel.kernel == tarn_synthetic_card::kGemmKernel) gemm_path_steps += kernel.path_steps;
    }
    EXPECT_GE(gemm_path_steps, slowed_path_steps);
  }
}

}  // namespace
