// Variations of the synthetic card's simulated run: slowdowns lengthen
// exactly the steps they name, by their factor; the imbalance variation's
// tiles are the last to reach the synchronisation after their GEMM; seeds
// choose deterministically.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

using tarn_package::ProfileStepKind;
using tarn_synthetic_card::kFirstCounter;
using tarn_synthetic_card::kGeluKernel;
using tarn_synthetic_card::kGemmKernel;
using tarn_synthetic_card::kStepsPerLayer;
using tarn_synthetic_card::RunVariation;
using tarn_synthetic_card::Slowdown;

// Cycles of every step, by tile and step.
std::vector<std::vector<std::uint32_t>> step_cycles(const tarn_synthetic_card::CardRun& run) {
  // The decoder reads the host result as raw bytes, so the buffer is viewed through as_bytes. The
  // view borrows run.host_result, and run outlives the call.
  const auto samples =
      tarn_runtime::decode_card(run.card, run.layout, std::as_bytes(std::span(run.host_result)), 1'330'000'000);
  EXPECT_TRUE(samples.has_value()) << samples.error().message();
  // An expectation does not end the function, so a failed decode leaves here with no tiles at all.
  // Callers compare the outer size before they index into the result.
  if (!samples) return {};
  std::vector<std::vector<std::uint32_t>> cycles(run.card.tile_count());
  for (std::size_t t = 0; t < cycles.size(); ++t) {
    for (std::size_t k = 0; k < run.card.tile_step_count(t); ++k) {
      // The decoded samples lie in one flat sequence for the whole card, tile after tile. A tile's
      // step k is therefore found at the tile's first step plus k.
      const std::size_t at = run.card.first_step(t) + k;
      cycles[t].push_back(samples->end_cycles()[at] - samples->start_cycles()[at]);
    }
  }
  return cycles;
}

// A std::string is built from a string_view only by an explicit constructor, so the designated
// initialisers below need this conversion spelled out.
std::string kernel(std::string_view name) { return std::string(name); }

// Every step that does work keeps its cycles but the slowed ones, which
// take theirs times the factor (rounded down); synchronisations absorb the
// difference. Idle tiles have no GeLU to slow.
TEST(SyntheticRun, SlowdownsLengthenExactlyTheirStepsByTheirFactor) {
  // Three layers of six steps give steps 0 to 17. Within a layer the GEMM is step 2 and the GeLU
  // step 5, which is where the step numbers in the cases come from.
  const auto program = tarn_synthetic_card::synthetic_program(40, 3);
  const auto plain = tarn_synthetic_card::simulate_card_run(program, 1);
  const auto base = step_cycles(plain);
  // A step missing from `slowed` is held to its cycles in the plain run, so the set has to name
  // each step whose length changes, synchronisations aside.
  struct Case {
    std::string name;
    std::vector<Slowdown> slowdowns;
    std::set<std::pair<std::size_t, std::size_t>> slowed;  // (tile, step)
  };
  std::set<std::pair<std::size_t, std::size_t>> every_first_gemm;
  // Step 2 is the GEMM of layer 0. All 40 tiles are listed because the case that uses this set
  // leaves its tile list empty, which means every tile.
  for (std::size_t t = 0; t < 40; ++t) every_first_gemm.insert({t, 2});
  // Expected steps are layer * 6 + 2 for a GEMM and layer * 6 + 5 for a GeLU: layer 1's GEMM is
  // step 8, layer 2's GeLU step 17. An empty tile or layer list covers all of them, so tile 5 with
  // no layers named gives steps 2, 8 and 14.
  const std::vector<Case> cases{
      {"one GEMM",
       {{.kernel = kernel(kGemmKernel), .numerator = 3, .denominator = 2, .tiles = {13}, .layers = {1}}},
       {{13, 8}}},
      {"GeLUs of two tiles, unsorted",
       {{.kernel = kernel(kGeluKernel), .numerator = 5, .denominator = 1, .tiles = {30, 0}, .layers = {2}}},
       {{0, 17}, {30, 17}}},
      {"every tile",
       {{.kernel = kernel(kGemmKernel), .numerator = 7, .denominator = 4, .tiles = {}, .layers = {0}}},
       every_first_gemm},
      {"every layer",
       {{.kernel = kernel(kGemmKernel), .numerator = 64, .denominator = 1, .tiles = {5}, .layers = {}}},
       {{5, 2}, {5, 8}, {5, 14}}},
      {"faster, down to 1/64",
       {{.kernel = kernel(kGemmKernel), .numerator = 1, .denominator = 64, .tiles = {5}, .layers = {}},
        {.kernel = kernel(kGeluKernel), .numerator = 4, .denominator = 5, .tiles = {5}, .layers = {1}}},
       {{5, 2}, {5, 8}, {5, 11}, {5, 14}}},
      {"two factors on one tile",
       {{.kernel = kernel(kGemmKernel), .numerator = 3, .denominator = 1, .tiles = {1}, .layers = {0}},
        {.kernel = kernel(kGeluKernel), .numerator = 11, .denominator = 10, .tiles = {1}, .layers = {0}}},
       {{1, 2}, {1, 5}}},
      {"an idle tile's GeLU",
       {{.kernel = kernel(kGeluKernel), .numerator = 2, .denominator = 1, .tiles = {22}, .layers = {}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed keeps its default, as in the plain run, so any difference from `base` comes from
    // the slowdowns alone.
    const RunVariation variation{.slowdowns = c.slowdowns};
    const auto run = tarn_synthetic_card::simulate_card_run(program, 1, kFirstCounter, variation);
    // The profiled run and the card run are two ways into the simulation, and the same variation
    // must give the same host result through both.
    EXPECT_EQ(tarn_synthetic_card::simulate_profiled_run(program, kFirstCounter, variation).host_result,
              run.host_result);
    // With nothing slowed the whole host result must match, including the synchronisations that
    // the step loop below passes over.
    if (c.slowed.empty()) {
      EXPECT_EQ(run.host_result, plain.host_result);
    }
    const auto cycles = step_cycles(run);
    EXPECT_EQ(cycles.size(), base.size());
    // Guards the indexing of `base` below, since step_cycles gives an empty result when decoding
    // fails.
    if (cycles.size() != base.size()) continue;
    for (std::size_t t = 0; t < cycles.size(); ++t) {
      for (std::size_t k = 0; k < cycles[t].size(); ++k) {
        // A synchronisation lasts until the other tiles arrive, so its length shifts with any
        // slowed step and has no fixed expected value.
        if (run.card.step(t, k).kind == ProfileStepKind::Synchronization) continue;
        // Held in 64 bits so that a 32-bit cycle count times the numerator cannot wrap.
        // Multiplying before dividing rounds only once: 101 cycles at 3/2 become 303 / 2 = 151.
        std::uint64_t expected = base[t][k];
        if (c.slowed.contains({t, k})) {
          // The conditional applies to the whole `||` expression. A lone slowdown is always the
          // one meant; where a case has two, the GEMM's must come first and the GeLU's second.
          // Step 14 is 2 modulo 6 and takes entry 0, step 11 is 5 modulo 6 and takes entry 1.
          const auto& slowdown = c.slowdowns[c.slowdowns.size() == 1 || k % kStepsPerLayer == 2 ? 0 : 1];
          expected = expected * slowdown.numerator / slowdown.denominator;
        }
        EXPECT_EQ(cycles[t][k], expected) << "tile " << t << ", step " << k;
      }
    }
  }
}

TEST(SyntheticRun, TheSeedDrawsTheStepTimes) {
  const auto program = tarn_synthetic_card::synthetic_program(16, 2);
  const auto plain = tarn_synthetic_card::simulate_card_run(program, 1);
  const auto seeded = [&](std::uint64_t seed) {
    return tarn_synthetic_card::simulate_card_run(program, 1, kFirstCounter, {.seed = seed}).host_result;
  };
  // Naming the default seed outright must change nothing against a run given no variation.
  EXPECT_EQ(seeded(tarn_synthetic_card::kRunSeed), plain.host_result);
  EXPECT_EQ(seeded(7), seeded(7));
  EXPECT_NE(seeded(7), plain.host_result);
  // A seed changes the values recorded, not how much is recorded.
  EXPECT_EQ(seeded(7).size(), plain.host_result.size());
}

// What an imbalance variation is made of, whatever its seed.
void expect_imbalance_shape(const RunVariation& variation, std::size_t tiles, std::size_t layers) {
  // The seed given to imbalance_variation picks tiles and layers only; the seed of the step times
  // stays at its default until a caller replaces it.
  EXPECT_EQ(variation.seed, tarn_synthetic_card::kRunSeed);
  ASSERT_FALSE(variation.slowdowns.empty());
  EXPECT_TRUE(tarn_synthetic_card::check_variation(variation, tiles, layers).has_value());
  std::size_t previous_layer = 0;
  for (std::size_t n = 0; n < variation.slowdowns.size(); ++n) {
    const Slowdown& slowdown = variation.slowdowns[n];
    EXPECT_EQ(slowdown.kernel, kGemmKernel);
    EXPECT_EQ(slowdown.numerator, tarn_synthetic_card::kImbalanceFactor);
    EXPECT_EQ(slowdown.denominator, 1u);
    EXPECT_EQ(slowdown.layers.size(), 1u) << "slowdown " << n;
    // Skips the entry before layers[0] is read, as the expectation above does not stop the loop.
    if (slowdown.layers.size() != 1u) continue;
    // Layers must rise strictly, so no layer has two slowdowns. The first entry is exempt because
    // it may well be layer 0, which is not greater than the initial previous_layer.
    if (n > 0) {
      EXPECT_GT(slowdown.layers[0], previous_layer);
    }
    previous_layer = slowdown.layers[0];
    EXPECT_GE(slowdown.tiles.size(), 1u);
    // One to three tiles are slowed in a layer, and no more than the run has.
    EXPECT_LE(slowdown.tiles.size(), std::min<std::size_t>(3, tiles));
    // Looks for a neighbouring pair whose left tile is not below its right one. Finding none means
    // the tiles rise strictly, so both {5, 2} and {3, 3} would fail.
    EXPECT_TRUE(std::adjacent_find(slowdown.tiles.begin(), slowdown.tiles.end(), std::greater_equal<>()) ==
                slowdown.tiles.end());
  }
}

TEST(ImbalanceVariation, ASeedChoosesOnceAndDifferentSeedsChooseDifferently) {
  // Besides an ordinary size, this takes the smallest run, where the only tile and layer must be
  // chosen, and one with exactly as many tiles as a slowdown may name.
  for (const auto& [tiles, layers] : std::vector<std::pair<std::size_t, std::size_t>>{{64, 8}, {1, 1}, {3, 2}}) {
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
      SCOPED_TRACE(std::to_string(tiles) + " tiles, " + std::to_string(layers) + " layers, seed " +
                   std::to_string(seed));
      const auto variation = tarn_synthetic_card::imbalance_variation(seed, tiles, layers);
      EXPECT_EQ(variation, tarn_synthetic_card::imbalance_variation(seed, tiles, layers));
      expect_imbalance_shape(variation, tiles, layers);
    }
  }
  std::set<std::vector<std::pair<std::size_t, std::vector<std::size_t>>>> choices;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    std::vector<std::pair<std::size_t, std::vector<std::size_t>>> choice;
    for (const auto& slowdown : tarn_synthetic_card::imbalance_variation(seed, 64, 8).slowdowns) {
      // Layer and tiles identify a choice completely, because kernel and factor are the same for
      // every seed.
      choice.emplace_back(slowdown.layers[0], slowdown.tiles);
    }
    choices.insert(choice);
  }
  EXPECT_EQ(choices.size(), 20u);

  // About one layer in four on a long run; the card's tiles at most.
  const auto long_run = tarn_synthetic_card::imbalance_variation(3, 5000, 400);
  // 5000 tiles were asked for, yet the check is made against 1472, so a chosen tile numbered 1472
  // or above would be refused.
  expect_imbalance_shape(long_run, 1472, 400);
  // A quarter of 400 layers is 100, and the bounds leave 40 on either side for the seed's draw.
  EXPECT_GT(long_run.slowdowns.size(), 60u);
  EXPECT_LT(long_run.slowdowns.size(), 140u);
  EXPECT_EQ(long_run, tarn_synthetic_card::imbalance_variation(3, 1472, 400));

  // With no tile or no layer to choose from, the result is an empty variation, not an error.
  EXPECT_TRUE(tarn_synthetic_card::imbalance_variation(3, 0, 8).slowdowns.empty());
  EXPECT_TRUE(tarn_synthetic_card::imbalance_variation(3, 64, 0).slowdowns.empty());
}

// The synchronisation after a slowed GEMM (step 6l + 3): every slowed tile
// arrives after every other tile, so waits less, whatever the step times'
// seed and wherever on the card the tile sits.
TEST(ImbalanceVariation, TheSlowedTilesWaitLeastAtTheSynchronisationAfterTheirGemm) {
  struct Case {
    std::size_t tiles;
    std::size_t layers;
    std::uint64_t first_seed;
    std::uint64_t seeds;
  };
  // The last two numbers are a first seed and a count: the small run tries seeds 0 to 11, the full
  // card 100 and 101.
  for (const Case& c : {Case{64, 8, 0, 12}, Case{1472, 8, 100, 2}}) {
    const auto program = tarn_synthetic_card::synthetic_program(c.tiles, c.layers);
    for (std::uint64_t seed = c.first_seed; seed < c.first_seed + c.seeds; ++seed) {
      for (const std::uint64_t run_seed : {tarn_synthetic_card::kRunSeed, seed}) {
        SCOPED_TRACE(std::to_string(c.tiles) + " tiles, imbalance seed " + std::to_string(seed) + ", run seed " +
                     std::to_string(run_seed));
        auto variation = tarn_synthetic_card::imbalance_variation(seed, c.tiles, c.layers);
        // Replaces only the seed of the step times, after the slowed tiles are chosen, so one
        // choice is tried under two sets of step times.
        variation.seed = run_seed;
        const auto run = tarn_synthetic_card::simulate_card_run(program, 0, kFirstCounter, variation);
        const auto cycles = step_cycles(run);
        EXPECT_EQ(cycles.size(), c.tiles);
        if (cycles.size() != c.tiles) continue;
        for (const Slowdown& slowdown : variation.slowdowns) {
          // The synchronisation directly follows the GEMM at step 2 of its layer; for layer 2 that
          // is 2 * 6 + 3 = 15.
          const std::size_t sync = slowdown.layers[0] * kStepsPerLayer + 3;
          const ProfileStepKind kind = run.card.step(0, sync).kind;
          EXPECT_EQ(kind, ProfileStepKind::Synchronization) << "layer " << slowdown.layers[0];
          if (kind != ProfileStepKind::Synchronization) continue;
          // Both bounds start at the extreme that the first tile of their group replaces: 0 for a
          // maximum, UINT32_MAX for a minimum.
          std::uint32_t longest_slowed_wait = 0;
          std::uint32_t shortest_other_wait = UINT32_MAX;
          for (std::size_t t = 0; t < c.tiles; ++t) {
            const bool slowed = std::ranges::find(slowdown.tiles, t) != slowdown.tiles.end();
            // Each tile updates just one bound, the maximum if it is slowed and the minimum if
            // not.
            auto& bound = slowed ? longest_slowed_wait : shortest_other_wait;
            bound = slowed ? std::max(bound, cycles[t][sync]) : std::min(bound, cycles[t][sync]);
          }
          // Comparing the two extremes covers every pair: if the slowed tile that waits longest
          // still waits less than the shortest other wait, all slowed tiles do.
          EXPECT_LT(longest_slowed_wait, shortest_other_wait) << "layer " << slowdown.layers[0];
        }
      }
    }
  }
}

TEST(CheckVariation, RefusesWhatTheRunCannotHoldWithItsText) {
  const auto gemm = [](std::vector<std::size_t> tiles, std::vector<std::size_t> layers, std::uint32_t numerator = 2,
                       std::uint32_t denominator = 1) {
    return Slowdown{.kernel = kernel(kGemmKernel),
                    .numerator = numerator,
                    .denominator = denominator,
                    .tiles = std::move(tiles),
                    .layers = std::move(layers)};
  };
  // Sixteen slowdowns, one a tile, with factors (n + 2)/1 for n below `distinct` and 2/1 (as 4/2) past it.
  const auto factors = [&](std::size_t distinct) {
    std::vector<Slowdown> slowdowns;
    for (std::uint32_t n = 0; n < 16; ++n) {
      // With 15 distinct, n = 0 to 14 give factors 2 to 16 and the last entry's 4/2 equals the
      // first one's 2/1, so it adds no sixteenth factor. With 16, the factors run from 2 to 17.
      // Each slowdown has its own tile, so none overlap.
      slowdowns.push_back(n < distinct ? gemm({n}, {}, n + 2) : gemm({n}, {}, 4, 2));
    }
    return slowdowns;
  };
  // `error` is the names of the slowdowns at fault followed by `reason`. When no particular
  // slowdown is at fault, as with too many factors, at_fault is empty and both texts are the same.
  struct Case {
    std::vector<Slowdown> slowdowns;
    std::string error;  // empty: accepted
    std::vector<std::size_t> at_fault{};
    std::string reason{};  // the error after the names of the slowdowns at fault
  };
  // Cases are checked against 40 tiles and 3 layers, so tile 39 and layer 2 are the last accepted,
  // 40 and 3 the first refused. Factor limits are inclusive and go by value: 2/128 passes as 1/64,
  // while 129/2 is 64.5 and fails. Two slowdowns clash only when kernel, tile and layer all
  // coincide, with an empty list counting as every tile or layer.
  const std::vector<Case> cases{
      {{gemm({39}, {2}, 64), gemm({0}, {0}, 1), gemm({1}, {}, 129, 128)}, ""},
      {{gemm({1, 5}, {0}), gemm({5}, {1}), gemm({}, {2}), {.kernel = kernel(kGeluKernel), .tiles = {5}}}, ""},
      {factors(15), ""},
      {{gemm({0}, {0}), {.kernel = "", .tiles = {1}}}, "slowdown 1 names no kernel", {1}, " names no kernel"},
      // Faster, down to 1/64.
      {{gemm({0}, {0}, 1, 2), gemm({1}, {}, 1, 64), gemm({2}, {}, 2, 128)}, ""},
      {{gemm({0}, {0}, 1, 65)},
       "slowdown 0: factor 1/65 is not from 1/64 to 64",
       {0},
       ": factor 1/65 is not from 1/64 to 64"},
      {{gemm({0}, {0}, 0, 1)},
       "slowdown 0: factor 0/1 is not from 1/64 to 64",
       {0},
       ": factor 0/1 is not from 1/64 to 64"},
      {{gemm({0}, {0}, 129, 2)},
       "slowdown 0: factor 129/2 is not from 1/64 to 64",
       {0},
       ": factor 129/2 is not from 1/64 to 64"},
      {{gemm({0}, {0}, 2, 0)},
       "slowdown 0: factor 2/0 is not from 1/64 to 64",
       {0},
       ": factor 2/0 is not from 1/64 to 64"},
      {{gemm({3, 40}, {0})},
       "slowdown 0: tile 40 is past the run's 40 tiles",
       {0},
       ": tile 40 is past the run's 40 tiles"},
      {{gemm({3}, {1, 3})},
       "slowdown 0: layer 3 is past the run's 3 layers",
       {0},
       ": layer 3 is past the run's 3 layers"},
      {{gemm({9, 1, 5}, {}), gemm({7, 5}, {2})},
       "slowdowns 0 and 1 both slow kernel gemm_f32_accumulate on tile 5 in layer 2",
       {0, 1},
       " both slow kernel gemm_f32_accumulate on tile 5 in layer 2"},
      {{gemm({}, {1}), gemm({8}, {})},
       "slowdowns 0 and 1 both slow kernel gemm_f32_accumulate on tile 8 in layer 1",
       {0, 1},
       " both slow kernel gemm_f32_accumulate on tile 8 in layer 1"},
      // The pair at fault is the first in order, whatever lies between.
      {{gemm({2}, {0}), gemm({30}, {}), gemm({}, {0}, 3), gemm({30}, {2})},
       "slowdowns 0 and 2 both slow kernel gemm_f32_accumulate on tile 2 in layer 0",
       {0, 2},
       " both slow kernel gemm_f32_accumulate on tile 2 in layer 0"},
      {factors(16), "more than 15 distinct slowdown factors", {}, "more than 15 distinct slowdown factors"},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE("case " + std::to_string(n));
    const RunVariation variation{.slowdowns = cases[n].slowdowns};
    const auto checked = tarn_synthetic_card::check_variation(variation, 40, 3);
    if (cases[n].error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      EXPECT_FALSE(checked.has_value());
      // There is no error to read from an accepted variation, so the remaining expectations are
      // skipped.
      if (checked) continue;
      EXPECT_EQ(checked.error().message(), cases[n].error);
      EXPECT_EQ(checked.error().kind(), tarn::ErrorKind::InvalidInput);
      EXPECT_EQ(checked.error().slowdowns(), cases[n].at_fault);
      EXPECT_EQ(checked.error().reason(), cases[n].reason);
      // Passed on as a plain error, the text stays.
      const tarn::Result<void> passed = checked;
      EXPECT_EQ(passed.error().message(), cases[n].error);
    }
  }
  // The simulation takes as many layers as its longest tile has.
  const std::vector<std::size_t> steps{18, 12};
  // At six steps a layer the tiles have 3 and 2 layers. Layer 2 is accepted for tile 1, although
  // that tile ends after layer 1, because the longest tile sets the limit.
  EXPECT_NO_THROW(tarn_synthetic_card::RunSimulation(steps, kFirstCounter, {.slowdowns = {gemm({1}, {2})}}));
  // Layer 3 is past even the longest tile, and the constructor reports it by throwing where
  // check_variation returns an error.
  EXPECT_THROW(tarn_synthetic_card::RunSimulation(steps, kFirstCounter, {.slowdowns = {gemm({1}, {3})}}),
               tarn::InternalError);
}

}  // namespace
