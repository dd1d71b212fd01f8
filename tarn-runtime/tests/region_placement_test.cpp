#include "tarn/runtime/region_placement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tarn/runtime/testing/printers.hpp"
#include "tarn/runtime/testing/result_matchers.hpp"

namespace {

using tarn::AddressRange;
using tarn_compiler::Allocation;
using tarn_runtime::align_down;
using tarn_runtime::align_up;
using tarn_runtime::data_region_base_for_tile;
using tarn_runtime::executable_region_base_for_tile;
using Ranges = std::vector<AddressRange>;

constexpr const char* kSizeAlignmentMessage = "data region size must be nonzero and alignment must be a power of two";

// The placed base in hexadecimal, or the failure message, so that a table
// row states either outcome in one string.
std::string outcome(const tarn::Result<std::uint32_t>& result) {
  if (!result) return result.error().message();
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", *result);
  return buffer;
}

TEST(AddressHelpers, AlignAndOverlap) {
  EXPECT_EQ(align_up(0x5A000, 0x4000), 0x5C000u);
  EXPECT_EQ(align_up(0x50000, 0x4000), 0x50000u);
  EXPECT_EQ(align_up(0, 1), 0u);
  EXPECT_EQ(align_up(0xFFFFBFFF, 0x4000), 0xFFFFC000u);
  EXPECT_EQ(align_down(0x4C010, 0x4000), 0x4C000u);
  EXPECT_EQ(align_down(0xFFFFFFFF, 0x4000), 0xFFFFC000u);
  EXPECT_FALSE(tarn_runtime::ranges_overlap(0, 4, 4, 8));
  EXPECT_FALSE(tarn_runtime::ranges_overlap(4, 8, 0, 4));
  EXPECT_TRUE(tarn_runtime::ranges_overlap(0, 5, 4, 8));
  EXPECT_TRUE(tarn_runtime::ranges_overlap(4, 8, 0, 5));
}

TEST(AddressHelpers, AlignmentZeroAndOverflowStop) {
  EXPECT_THROW((void)align_up(16, 0), tarn::InternalError);
  EXPECT_THROW((void)align_down(16, 0), tarn::InternalError);
  // value + alignment is formed first, so even an aligned value this close
  // to the top stops.
  EXPECT_THROW((void)align_up(0xFFFFC000, 0x4000), tarn::InternalError);
}

TEST(AllocationRange, EndOrOverflow) {
  const auto top = tarn_runtime::allocation_range(Allocation{.address = 0xFFFFFF00, .size = 0xFF});
  ASSERT_THAT(top, tarn_testing::Succeeded());
  EXPECT_EQ(*top, (AddressRange{0xFFFFFF00, 0xFFFFFFFF}));
  const auto over = tarn_runtime::allocation_range(Allocation{.address = 0xFFFFFF00, .size = 0x100});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "allocation address overflow");
  EXPECT_EQ(over.error().kind(), tarn::ErrorKind::OutOfRange);
}

struct DataCase {
  const char* what;
  Ranges allocations;
  std::uint16_t tile;
  std::uint32_t runtime_end;
  std::uint32_t size;
  std::uint32_t alignment;
  Ranges additional;
  std::string expected;
};

TEST(DataRegionPlacement, WorkedPlacementsAndMessages) {
  const std::vector<DataCase> cases{
      {"ends exactly where the first fixed reservation starts", {}, 0, 0x58000, 16, 16, {}, "0x4c000"},
      {"aligned past the first fixed reservation", {}, 0, 0x58000, 24, 8, {}, "0x4c018"},
      {"unaligned size past the first fixed reservation", {}, 0, 0x58000, 17, 1, {}, "0x4c018"},
      {"above the runtime image", {}, 0, 0x58000, 0x90000, 16, {}, "0x58000"},
      {"one byte too many",
       {},
       0,
       0x58000,
       0x90001,
       16,
       {},
       "no tile-memory interval can hold 589825 bytes of static data on tile 0: 606192 free bytes, "
       "589824-byte largest gap"},
      // Gaps of 16, 16360 and 557056 bytes are measured.
      {"larger runtime image",
       {},
       3,
       0x60000,
       0x90000,
       4,
       {},
       "no tile-memory interval can hold 589824 bytes of static data on tile 3: 573432 free bytes, "
       "557056-byte largest gap"},
      {"reservations taken in any order",
       {{0x5A000, 0x5B000}, {0x58000, 0x59000}},
       0,
       0x58000,
       0x8000,
       0x1000,
       {{0x59000, 0x5A000}},
       "0x5b000"},
      {"a range above the window is ignored",
       {{0x4C000, 0xE7FF0}, {0xE8000, 0xF0000}},
       0,
       0x58000,
       16,
       16,
       {},
       "0xe7ff0"},
      {"a range across the window end leaves nothing after it",
       {{0x4C000, 0xE0000}, {0xE0000, 0xF0000}},
       0,
       0x58000,
       16,
       16,
       {},
       "no tile-memory interval can hold 16 bytes of static data on tile 0: 0 free bytes, 0-byte largest gap"},
      // An alignment this large puts the cursor above every reservation;
      // the final sum overflows and is reported as no room.
      {"final sum overflows",
       {},
       9,
       0x58000,
       0x80000000,
       0x80000000,
       {},
       "no tile-memory interval can hold 2147483648 bytes of static data on tile 9: 0 free bytes, 0-byte largest gap"},
      {"end overflows while a reservation is examined",
       {},
       0,
       0x58000,
       0xFFFFFFF0,
       1,
       {},
       "data region address overflow"},
      {"size 0", {}, 0, 0x58000, 0, 16, {}, kSizeAlignmentMessage},
      {"alignment 0", {}, 0, 0x58000, 16, 0, {}, kSizeAlignmentMessage},
      {"alignment 12", {}, 0, 0x58000, 16, 12, {}, kSizeAlignmentMessage},
      // Checked before anything else: the bad range would otherwise stop.
      {"size check comes first", {{0x4C000, 0xFFFFFFFF}}, 0, 0x58000, 0, 4, {}, kSizeAlignmentMessage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        outcome(data_region_base_for_tile(c.allocations, c.tile, c.runtime_end, c.size, c.alignment, c.additional)),
        c.expected)
        << c.what;
  }
}

TEST(DataRegionPlacement, MovingPastAReservationAtTheTopStops) {
  const Ranges to_the_top{{0x4C000, 0xFFFFFFFF}};
  EXPECT_THROW((void)data_region_base_for_tile(to_the_top, 0, 0x58000, 0x10000, 4, {}), tarn::InternalError);
}

struct ExecutableCase {
  const char* what;
  Ranges allocations;
  std::optional<std::uint16_t> tile;
  std::uint32_t runtime_end;
  std::uint32_t size;
  std::string expected;
};

TEST(ExecutableRegionPlacement, WholeElementsAndMessages) {
  const std::vector<ExecutableCase> cases{
      {"fills the window above the runtime image", {}, std::nullopt, 0x58000, 0x90000, "0x58000"},
      {"one byte takes one element", {}, std::nullopt, 0x58000, 1, "0x58000"},
      {"size 0 fits before the second fixed reservation", {}, std::nullopt, 0x58000, 0, "0x50000"},
      {"rounded to 37 elements",
       {},
       std::nullopt,
       0x58000,
       0x90001,
       "no common tile-memory interval can hold 606208 bytes of executable code"},
      {"per-tile message",
       {},
       7,
       0x58000,
       0x90001,
       "no tile 7 tile-memory interval can hold 606208 bytes of executable code"},
      {"a 4-byte allocation takes its whole element", {{0x58010, 0x58014}}, std::nullopt, 0x58000, 1, "0x5c000"},
      {"the element below a 4-byte allocation is free", {{0x5C004, 0x5C008}}, std::nullopt, 0x58000, 0x4000, "0x58000"},
      {"allocations in any order", {{0x60000, 0x60004}, {0x58000, 0x5C000}}, std::nullopt, 0x58000, 0x4000, "0x5c000"},
      {"a range above the window is ignored",
       {{0x58000, 0xE4000}, {0xE8000, 0xF0000}},
       std::nullopt,
       0x58000,
       0x4000,
       "0xe4000"},
      {"end overflows while a reservation is examined",
       {},
       std::nullopt,
       0x58000,
       0xFFFF8000,
       "executable region address overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(executable_region_base_for_tile(c.allocations, c.tile, c.runtime_end, c.size, {})), c.expected)
        << c.what;
  }
}

TEST(ExecutableRegionPlacement, WideningNearTheTopStops) {
  const Ranges near_top{{0xFFFF0000, 0xFFFFC000}};
  EXPECT_THROW((void)executable_region_base_for_tile(near_top, std::nullopt, 0x58000, 16, {}), tarn::InternalError);
  EXPECT_THROW((void)executable_region_base_for_tile({}, std::nullopt, 0x58000, 0xFFFFC000, {}), tarn::InternalError);
}

TEST(ExecutableRegionBase, ClearOfEveryTileAndFirstOverflowWins) {
  tarn_runtime::ExecutableGraph graph;
  graph.schedule.tile_count = 8;
  graph.schedule.allocations = {Allocation{.tile = 0, .address = 0x58000, .size = 0x10},
                                Allocation{.tile = 5, .address = 0x5C000, .size = 0x10}};
  EXPECT_EQ(outcome(tarn_runtime::executable_region_base(graph, 0x58000, 0x4000)), "0x60000");

  // The overflowing allocation is reported even though a later range would
  // stop the search itself.
  graph.schedule.allocations.push_back(Allocation{.tile = 1, .address = 0xFFFFFFF0, .size = 0x10});
  graph.schedule.allocations.push_back(Allocation{.tile = 2, .address = 0xFFFFC000, .size = 0});
  EXPECT_EQ(outcome(tarn_runtime::executable_region_base(graph, 0x58000, 0x4000)), "allocation address overflow");
}

}  // namespace
