// A layout card built from batches filled on other threads, on the
// synthetic card's layout (tiles of exchanges, GEMMs and GeLUs with
// per-tile numbers): on whichever threads the batches are filled, the card
// is card_profile_of's as long as the batches are handed over in card
// order. The runtime's own batching cases are in
// tarn-runtime/tests/card_step_batch_test.cpp; this one lives here because
// the runtime's tests do not use the synthetic card, which stands above it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "tarn/runtime/card_builder.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/profile_layout.hpp"
#include "tarn/runtime/testing/printers.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

using tarn_package::ProfileStep;
using tarn_runtime::CardProfileBuilder;
using tarn_runtime::CardStepBatch;
using tarn_runtime::CardTileLayout;
using tarn_runtime::LayoutCard;
using tarn_runtime::ProfileLayout;

CardTileLayout head_of(const tarn_runtime::ProfileTileLayout& tile) {
  return {
      .physical_tile = tile.physical_tile, .file_offset = tile.file_offset, .boundary_samples = tile.boundary_samples};
}

std::vector<const ProfileStep*> card_steps(const ProfileLayout& layout) {
  std::vector<const ProfileStep*> steps;
  for (const auto& tile : layout.tiles) {
    for (const ProfileStep& step : tile.steps) steps.push_back(&step);
  }
  return steps;
}

void expect_card_of(const LayoutCard& got, const ProfileLayout& layout) {
  EXPECT_EQ(tarn_runtime::materialise_layout(got), layout);
  EXPECT_TRUE(got == tarn_runtime::card_profile_of(layout));
}

// Batches filled on `threads` threads, each reusing two batches in turn,
// and handed over in card order on this thread as each becomes ready.
LayoutCard built_on_threads(const ProfileLayout& layout, std::size_t size, std::size_t threads) {
  constexpr std::size_t kSlots = 2;
  constexpr std::size_t kFree = std::numeric_limits<std::size_t>::max();
  const auto steps = card_steps(layout);
  const std::size_t runs = (steps.size() + size - 1) / size;
  std::vector<CardStepBatch> batches(threads * kSlots);
  std::vector<std::size_t> holds(batches.size(), kFree);  // the run a batch holds, ready
  std::mutex mutex;
  std::condition_variable changed;
  const auto slot_of = [&](std::size_t run) { return run % threads * kSlots + run / threads % kSlots; };

  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      ProfileStep record;
      for (std::size_t run = w; run < runs; run += threads) {
        const std::size_t slot = slot_of(run);
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return holds[slot] == kFree; });
        }
        for (std::size_t n = run * size; n < std::min(steps.size(), (run + 1) * size); ++n) {
          record = *steps[n];
          batches[slot].add_step(record);
        }
        {
          const std::lock_guard lock(mutex);
          holds[slot] = run;
        }
        changed.notify_all();
      }
    });
  }
  CardProfileBuilder builder;
  builder.set_output_offset(layout.output_offset);
  for (const auto& tile : layout.tiles) builder.add_tile_head(head_of(tile), tile.steps.size());
  for (std::size_t run = 0; run < runs; ++run) {
    const std::size_t slot = slot_of(run);
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return holds[slot] == run; });
    }
    builder.add_steps(batches[slot]);
    {
      const std::lock_guard lock(mutex);
      holds[slot] = kFree;
    }
    changed.notify_all();
  }
  for (auto& worker : workers) worker.join();
  return std::move(builder).finish();
}

// The synthetic card's layout (tiles of exchanges, GEMMs and GeLUs with
// per-tile numbers), a few tiles misnumbered.
TEST(CardStepBatch, BatchesFilledOnOtherThreadsGiveTheCard) {
  auto layout = tarn_synthetic_card::simulate_profiled_run(tarn_synthetic_card::synthetic_program(40, 6)).layout;
  std::ranges::reverse(layout.tiles[3].steps);
  layout.tiles[21].steps.back().local_index += 5;
  for (const std::size_t threads : {1u, 2u, 3u}) {
    for (const std::size_t size : {1u, 29u, 1000u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, batches of " << size);
      expect_card_of(built_on_threads(layout, size, threads), layout);
    }
  }
}

}  // namespace
