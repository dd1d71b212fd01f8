/*
 * Checks the tile numbering from three sides: hand-worked values, the table as a whole, and inputs
 * past the card. The last test covers the words built by sans().
 */
#include "tarn/exchange/topology.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "tarn/exchange/sans.hpp"

namespace {

using tarn_exchange::hb40_logical_to_physical;

TEST(Hb40, WorkedNumbering) {
  // The cases sit on the turns of the snake: 44 to 47 cross from block 0 to block 1, and 91 to 92
  // from block 1 to block 2. The last, 1471, is pair 735, block 31, row 0, column 61, lane 1,
  // hence 63.
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 0},     {1, 2},  {2, 64}, {3, 66}, {44, 1408}, {45, 1410}, {46, 1409},
      {47, 1411}, {91, 3}, {92, 4}, {93, 6}, {1470, 61}, {1471, 63},
  };
  for (const auto& [logical, physical] : cases) {
    EXPECT_EQ(hb40_logical_to_physical(logical), physical) << "logical " << logical;
  }
}

TEST(Hb40, TableIsAPermutationOfTheCard) {
  const auto topology = tarn_exchange::Topology::hb40();
  ASSERT_EQ(topology.tile_count(), 1472u);
  std::vector<int> seen(1472, 0);
  for (const auto physical : topology.logical_to_physical) {
    // Fatal, because the value indexes seen straight afterwards.
    ASSERT_LT(physical, 1472u);
    ++seen[physical];
  }
  // With 1472 entries for 1472 slots, a count of one everywhere rules out both gaps and
  // duplicates.
  EXPECT_THAT(seen, ::testing::Each(1));

  // Physical positions 0..7 of row 0, read back to logical numbers.
  std::vector<std::uint16_t> inverse(1472);
  for (std::uint16_t logical = 0; logical < 1472; ++logical) inverse[topology.logical_to_physical[logical]] = logical;
  EXPECT_EQ(std::vector<std::uint16_t>(inverse.begin(), inverse.begin() + 8),
            (std::vector<std::uint16_t>{0, 90, 1, 91, 92, 182, 93, 183}));
}

TEST(Hb40, DefinedBeyondTheCardWithoutOverflow) {
  // 65535: pair 32767, lane 1, block 1424 (even), row 15, column 2848.
  EXPECT_EQ(hb40_logical_to_physical(65535), 15 * 64 + 2848 + 2);
}

TEST(Topology, PhysicalRejectsTilesBeyondTheCount) {
  const auto topology = tarn_exchange::Topology::hb40();
  EXPECT_EQ(topology.physical(1471), 63);
  // 1472 is the first number past the table, so this pins the bound as exclusive.
  const auto missing = topology.physical(1472);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().diagnostic(), "Tile(1472)");
  EXPECT_EQ(missing.error().message(), "logical tile 1472 is out of range");
}

TEST(Sans, SelectorInLowByte) {
  EXPECT_EQ(tarn_exchange::sans(0), 0x40C00000u);
  EXPECT_EQ(tarn_exchange::sans(1), 0x40C00001u);
  EXPECT_EQ(tarn_exchange::sans(255), 0x40C000FFu);
}

}  // namespace
