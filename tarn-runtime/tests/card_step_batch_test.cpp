// A layout card built from batches of steps: however the steps are cut into
// batches, the card is card_profile_of's as long as the batches are handed
// over in card order. (Batches filled on other threads, on the synthetic
// card's layout: tarn-synthetic/tests/card_batches_test.cpp.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/runtime/card_profile.hpp"
#include "tarn/runtime/profile_layout.hpp"
#include "tarn/runtime/testing/printers.hpp"

namespace {

using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;
using tarn_runtime::CardProfileBuilder;
using tarn_runtime::CardStepBatch;
using tarn_runtime::CardTileLayout;
using tarn_runtime::LayoutCard;
using tarn_runtime::ProfileLayout;

CardTileLayout head_of(const tarn_runtime::ProfileTileLayout& tile) {
  return {
      .physical_tile = tile.physical_tile, .file_offset = tile.file_offset, .boundary_samples = tile.boundary_samples};
}

std::vector<std::size_t> step_counts(const ProfileLayout& layout) {
  std::vector<std::size_t> counts;
  for (const auto& tile : layout.tiles) counts.push_back(tile.steps.size());
  return counts;
}

std::vector<const ProfileStep*> card_steps(const ProfileLayout& layout) {
  std::vector<const ProfileStep*> steps;
  for (const auto& tile : layout.tiles) {
    for (const ProfileStep& step : tile.steps) steps.push_back(&step);
  }
  return steps;
}

// Tiles of 0 to 8 steps over three chunks of eight tiles, empty ones first,
// among them and last; every kind, keys that recur with other numbers,
// repeated metadata names, texts that look like numbers and numbers that
// the card holds as such; local indices that are not positions on a few
// tiles.
ProfileLayout varied_layout() {
  const std::vector<std::size_t> counts{0, 3, 5, 1, 4, 0, 7, 2, 6, 3, 0, 5, 4, 2, 8, 1, 3, 0};
  const std::vector<std::string> values{"7",
                                        "007",
                                        "4294967295",
                                        "4294967296",
                                        "0x1f",
                                        "0x01",
                                        "-1",
                                        "",
                                        "tensor=1,destination_tile=2,bytes=3",
                                        "tensor=4,source_tile=0,bytes=9",
                                        "64x64",
                                        "true"};
  ProfileLayout layout{.output_offset = 40, .tiles = {}};
  for (std::size_t t = 0; t < counts.size(); ++t) {
    auto& tile =
        layout.tiles.emplace_back(tarn_runtime::ProfileTileLayout{.physical_tile = static_cast<std::uint32_t>(100 + t),
                                                                  .file_offset = 32 * t,
                                                                  .steps = {},
                                                                  .boundary_samples = t % 3 == 1});
    for (std::size_t k = 0; k < counts[t]; ++k) {
      const auto kind = static_cast<ProfileStepKind>((t + k) % 4);
      ProfileStep step{.local_index = static_cast<std::uint32_t>(k),
                       .phase = static_cast<std::uint32_t>(k),
                       .epoch = kind == ProfileStepKind::Exchange ? static_cast<std::uint32_t>(k / 2) : 0,
                       .operation = "op " + std::to_string(k % 3),
                       .kind = kind,
                       .kernel = kind == ProfileStepKind::Compute ? "gemm" : "",
                       .metadata = {{"bytes", values[(t + k) % values.size()]},
                                    {"bytes", std::to_string(10 * t + k)},
                                    {"label", "layer " + std::to_string(k % 2)}}};
      if (k % 3 == 2) step.metadata.push_back({"address", "0x" + std::to_string(40 + t)});
      tile.steps.push_back(std::move(step));
    }
  }
  for (auto& step : layout.tiles[4].steps) step.local_index = 3 - step.local_index;  // counts down
  layout.tiles[11].steps[2].local_index = 1;                                         // one repeated
  layout.tiles[16].steps.back().local_index = 9;                                     // the card's last step
  return layout;
}

void expect_card_of(const LayoutCard& got, const ProfileLayout& layout) {
  EXPECT_EQ(tarn_runtime::materialise_layout(got), layout);
  EXPECT_TRUE(got == tarn_runtime::card_profile_of(layout));
}

// The layout's steps in batches of `sizes` (summing to the card's steps),
// through one reused record and one reused batch, as a reader hands them
// over. Heads come all before the first batch, or each just before the
// batch that reaches its tile.
LayoutCard built_in_batches(const ProfileLayout& layout, const std::vector<std::size_t>& sizes, bool heads_first) {
  const auto steps = card_steps(layout);
  CardProfileBuilder builder;
  builder.set_output_offset(layout.output_offset);
  std::size_t heads = 0;
  std::size_t announced = 0;
  const auto announce_to = [&](std::size_t end) {
    while (heads < layout.tiles.size() && (announced < end || layout.tiles[heads].steps.empty())) {
      builder.add_tile_head(head_of(layout.tiles[heads]), layout.tiles[heads].steps.size());
      announced += layout.tiles[heads++].steps.size();
    }
  };
  if (heads_first) announce_to(steps.size());
  CardStepBatch batch;
  ProfileStep record;
  std::size_t at = 0;
  for (const std::size_t size : sizes) {
    for (const std::size_t end = at + size; at < end; ++at) {
      record = *steps[at];
      batch.add_step(record);
    }
    EXPECT_EQ(batch.size(), size);
    announce_to(at);
    builder.add_steps(batch);
    EXPECT_EQ(batch.size(), 0u);
  }
  announce_to(steps.size());
  return std::move(builder).finish();
}

TEST(CardStepBatch, AnyBatchingGivesTheCardOfTheLayout) {
  using Batching = std::function<std::vector<std::size_t>(const std::vector<std::size_t>& tiles, std::size_t steps)>;
  const auto cycle = [](std::vector<std::size_t> pattern) {
    return [pattern](const std::vector<std::size_t>&, std::size_t steps) {
      std::vector<std::size_t> sizes;
      for (std::size_t at = 0, i = 0; at < steps; ++i) {
        sizes.push_back(std::min(pattern[i % pattern.size()], steps - at));
        at += sizes.back();
      }
      return sizes;
    };
  };
  const std::vector<std::pair<const char*, Batching>> batchings{
      {"the whole card at once", [](const auto&, std::size_t steps) { return std::vector<std::size_t>{steps}; }},
      {"a step at a time", cycle({1})},
      {"every four steps, across tiles", cycle({4})},
      {"uneven, with empty batches", cycle({0, 5, 0, 0, 2, 11, 1})},
      {"tile by tile, empty ones too", [](const auto& tiles, std::size_t) { return tiles; }},
      {"two halves",
       [](const auto&, std::size_t steps) {
         return std::vector<std::size_t>{steps / 2, steps - steps / 2};
       }},
  };
  ProfileLayout empty_tiles{.output_offset = 0, .tiles = std::vector<tarn_runtime::ProfileTileLayout>(3)};
  empty_tiles.tiles[1].boundary_samples = true;
  for (const auto& [name, layout] : {std::pair{"varied steps", varied_layout()}, std::pair{"empty tiles", empty_tiles},
                                     std::pair{"no tiles", ProfileLayout{}}}) {
    const auto counts = step_counts(layout);
    const std::size_t steps = card_steps(layout).size();
    for (const auto& [batching, sizes_of] : batchings) {
      for (const bool heads_first : {true, false}) {
        SCOPED_TRACE(testing::Message() << name << ", " << batching
                                        << (heads_first ? ", heads first" : ", heads as needed"));
        expect_card_of(built_in_batches(layout, sizes_of(counts, steps), heads_first), layout);
      }
    }
  }
}

// Whole tiles (in chunks of eight, merged when full) before, between and
// after announced ones.
TEST(CardStepBatch, MixesWithWholeTiles) {
  const ProfileLayout layout = varied_layout();
  const auto steps = card_steps(layout);
  CardProfileBuilder builder;
  builder.set_output_offset(layout.output_offset);
  CardStepBatch batch;
  std::size_t at = 0;
  const auto by_batches = [&](std::size_t first, std::size_t end, std::size_t size) {
    std::size_t count = 0;
    for (std::size_t t = first; t < end; ++t) {
      builder.add_tile_head(head_of(layout.tiles[t]), layout.tiles[t].steps.size());
      count += layout.tiles[t].steps.size();
    }
    for (const std::size_t stop = at + count; at < stop;) {
      for (const std::size_t batch_end = std::min(at + size, stop); at < batch_end; ++at) batch.add_step(*steps[at]);
      builder.add_steps(batch);
    }
  };
  const auto whole = [&](std::size_t first, std::size_t end) {
    for (std::size_t t = first; t < end; ++t) {
      builder.add_tile(layout.tiles[t]);
      at += layout.tiles[t].steps.size();
    }
  };
  whole(0, 5);  // a chunk not yet full
  by_batches(5, 9, 3);
  whole(9, 10);
  by_batches(10, 12, 100);
  whole(12, 16);
  by_batches(16, 18, 2);  // ends with an empty tile
  expect_card_of(std::move(builder).finish(), layout);
}

std::string internal_stop(const std::function<void()>& run) {
  try {
    run();
  } catch (const tarn::InternalError& error) {
    return error.what();
  }
  return "no stop";
}

TEST(CardStepBatch, StepsBeyondOrShortOfTheAnnouncedTilesStop) {
  const ProfileLayout layout = varied_layout();
  const auto& three = layout.tiles[1].steps;  // three steps
  const auto& two = layout.tiles[7].steps;    // two steps
  using testing::HasSubstr;

  // Too many, with no tile announced, and past the end of the announced
  // ones: the builder and the batch stay as they were, so the card goes on.
  CardProfileBuilder builder;
  CardStepBatch batch;
  batch.add_step(three[0]);
  EXPECT_THAT(internal_stop([&] { builder.add_steps(batch); }),
              HasSubstr("card step batch holds more steps than the tiles announced"));
  EXPECT_EQ(batch.size(), 1u);
  builder.add_tile_head(head_of(layout.tiles[1]), 3);
  builder.add_tile_head(head_of(layout.tiles[7]), 2);
  builder.add_steps(batch);
  for (const auto& step : three) {
    if (&step != &three[0]) batch.add_step(step);
  }
  batch.add_step(two[0]);
  batch.add_step(two[1]);
  batch.add_step(two[1]);
  EXPECT_THAT(internal_stop([&] { builder.add_steps(batch); }),
              HasSubstr("card step batch holds more steps than the tiles announced"));
  EXPECT_EQ(batch.size(), 5u);
  batch.clear();
  EXPECT_EQ(batch.size(), 0u);
  for (const auto& step : three) {
    if (&step != &three[0]) batch.add_step(step);
  }
  batch.add_step(two[0]);
  batch.add_step(two[1]);
  builder.add_steps(batch);
  const ProfileLayout both{.output_offset = 0, .tiles = {layout.tiles[1], layout.tiles[7]}};
  expect_card_of(std::move(builder).finish(), both);

  // Too few: finish stops, whether the tile missing steps has some or none,
  // and a whole tile cannot come before them.
  for (const std::size_t given : {0u, 1u}) {
    CardProfileBuilder short_of;
    short_of.add_tile_head(head_of(layout.tiles[7]), 2);
    for (std::size_t k = 0; k < given; ++k) batch.add_step(two[k]);
    short_of.add_steps(batch);
    EXPECT_THAT(internal_stop([&] { short_of.add_tile(layout.tiles[1]); }),
                HasSubstr("card tile added before the steps of the tiles announced"));
    short_of.add_tile_head(head_of(layout.tiles[0]), 0);
    EXPECT_THAT(internal_stop([&] { (void)std::move(short_of).finish(); }),
                HasSubstr("card tile announced without all its steps"));
  }

  // A step count that overflows the card's.
  CardProfileBuilder overflow;
  overflow.add_tile_head(head_of(layout.tiles[7]), 2);
  EXPECT_THAT(internal_stop([&] { overflow.add_tile_head({}, std::numeric_limits<std::size_t>::max()); }),
              HasSubstr("card step count overflow"));
}

}  // namespace
