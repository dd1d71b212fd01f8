// Comparing cards in tests: the same tables in the same order, step for
// step (expect_same_tables), and with them the same layout
// (expect_same_card), so that a card built another way (on more threads,
// tile by tile, from a file) is shown to be the very same card.
//
//   expect_same_card(*read->card, card_profile_of(layout).value());
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/testing/printers.hpp"

namespace tarn_runtime::tests {

inline void expect_same_tables(const CardProfile& a, const CardProfile& b) {
  ASSERT_EQ(a.tile_count(), b.tile_count());
  ASSERT_EQ(a.text_count(), b.text_count());
  for (std::uint32_t id = 0; id < b.text_count(); ++id) EXPECT_EQ(a.text(id), b.text(id));
  EXPECT_EQ(a.form_count(), b.form_count());
  EXPECT_EQ(a.patch_count(), b.patch_count());
  EXPECT_TRUE(std::ranges::equal(a.step_forms(), b.step_forms()));
  EXPECT_TRUE(std::ranges::equal(a.step_patches(), b.step_patches()));
  for (std::size_t t = 0; t < b.tile_count(); ++t) {
    EXPECT_EQ(a.tile_number(t), b.tile_number(t));
    EXPECT_EQ(a.materialise(t), b.materialise(t)) << "tile " << t;
  }
}

inline void expect_same_card(const LayoutCard& got, const LayoutCard& want) {
  EXPECT_EQ(got.layout, want.layout);
  expect_same_tables(got.card, want.card);
}

}  // namespace tarn_runtime::tests
