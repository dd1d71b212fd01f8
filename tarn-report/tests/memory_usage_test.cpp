/*
 * Checks how a tile's regions turn into byte counts within the memory window, and how those counts
 * become the peak tile and the CSV. The window is worked out from the profile first and then
 * handed to the count for one tile; the count for a whole profile takes the profile itself. The
 * default fixture window runs from 0x4C000 up to 0xE8000, and the expected figures follow from it.
 */
#include "tarn/report/memory_usage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "report_fixtures.hpp"
#include "tarn/report/memory_usage_csv.hpp"
#include "tarn/runtime/testing/printers.hpp"

namespace {

using tarn_package::memory_profile::TileMemory;
using tarn_report::CategoryBytes;
using tarn_report::MemoryMapOptions;
using tarn_report::testing::memory_profile;
using tarn_report::testing::region;

// Overlapping regions count once, a region is clipped at the window's end,
// and one outside the window counts nothing.
TileMemory busy_tile() {
  // In use are 0x60000 to 0x61800 and, after clipping, 0xE7000 to 0xE8000: 0x1800 + 0x1000 =
  // 0x2800 bytes.
  return {.logical_tile = 3,
          .physical_tile = 66,
          .regions = {region(0x1000, 0x10, "home", "below the window"), region(0x60000, 0x1000, "home", "a"),
                      region(0x60000, 0x100, "exchange_staging", "inside a"),
                      region(0x60800, 0x1000, "home", "overlaps a"), region(0xE7000, 0x2000, "home", "past the end")}};
}

TEST(TileUsage, BytesInUseByCategoryReservedAndLargestFreeBlock) {
  const auto window = tarn_report::memory_window(memory_profile({}));
  struct Case {
    MemoryMapOptions options;
    std::uint32_t reserved;
  };
  // The fixed reservations take 8 + 0x8000 bytes, and a runtime image up to 0x5A000 adds 0x2000.
  // Both lie below the regions, so the largest free block is the same in both cases.
  for (const auto& c : {Case{{}, 0x8008}, Case{{.runtime_end = 0x5A000}, 0xA008}}) {
    const auto usage = tarn_report::tile_usage(busy_tile(), window, c.options);
    EXPECT_EQ(usage.logical_tile, 3u);
    EXPECT_EQ(usage.physical_tile, 66u);
    // The region count includes the one outside the window, although it adds no bytes.
    EXPECT_EQ(usage.regions, 5u);
    EXPECT_EQ(usage.bytes_in_use, 0x1800u + 0x1000u);
    // Overlaps are merged within a category but not between categories, so these add up to 0x2900,
    // more than the 0x2800 in use.
    EXPECT_EQ(usage.by_category, (std::vector<CategoryBytes>{{"exchange_staging", 0x100}, {"home", 0x2800}}));
    EXPECT_EQ(usage.reserved_bytes, c.reserved);
    EXPECT_EQ(usage.largest_free_block, 0xE7000u - 0x61800u);
    EXPECT_EQ(usage.largest_free_address, 0x61800u);
  }
}

TEST(TileUsage, EmptyAndFullTiles) {
  const auto window = tarn_report::memory_window(memory_profile({}));
  const auto empty = tarn_report::tile_usage(TileMemory{}, window, {});
  EXPECT_EQ(empty.bytes_in_use, 0u);
  EXPECT_THAT(empty.by_category, ::testing::IsEmpty());
  // Reservations are not counted as in use, yet they break up free space: the largest block starts
  // after the one that ends at 0x58000.
  EXPECT_EQ(empty.largest_free_block, 0xE8000u - 0x58000u);
  EXPECT_EQ(empty.largest_free_address, 0x58000u);

  const auto full =
      tarn_report::tile_usage(TileMemory{.regions = {region(0x4C000, 0x9C000, "home", "everything")}}, window, {});
  EXPECT_EQ(full.bytes_in_use, 0x9C000u);
  EXPECT_EQ(full.reserved_bytes, 0u);  // covered by the region already
  EXPECT_EQ(full.largest_free_block, 0u);
  // With no free block the address falls back to the start of the window.
  EXPECT_EQ(full.largest_free_address, 0x4C000u);
}

TEST(TileUsage, AWindowThatRunsPastTheAddressSpaceIsClipped) {
  auto profile = memory_profile({});
  // Base plus size is 0x100001000, which does not fit in 32 bits, so the window ends at 0xFFFFFFFF
  // instead of wrapping round to 0x1000.
  profile.memory_base = 0xFFFFF000u;
  profile.memory_size = 0x2000u;
  EXPECT_EQ(tarn_report::memory_window(profile), (tarn::AddressRange{0xFFFFF000u, 0xFFFFFFFFu}));
  const auto usage = tarn_report::tile_usage(TileMemory{.regions = {region(0xFFFFFF00u, 0xFFu, "home", "top")}},
                                             tarn_report::memory_window(profile), {});
  EXPECT_EQ(usage.bytes_in_use, 0xFFu);
}

TEST(MemoryUsage, PeakTileAndCsv) {
  const auto profile = memory_profile({
      TileMemory{.logical_tile = 0, .physical_tile = 0, .regions = {region(0x60000, 0x100, "home", "x")}},
      busy_tile(),
      TileMemory{.logical_tile = 4, .physical_tile = 1409, .regions = {region(0x60000, 0x2800, "odd,name", "y")}},
  });
  const auto usage = tarn_report::memory_usage(profile, {.runtime_end = 0x5A000});
  ASSERT_EQ(usage.size(), 3u);
  // The result is an index into the usage list, not a logical tile number: index 1 is logical tile
  // 3.
  EXPECT_EQ(tarn_report::peak_tile(usage), 1u);  // the first of two equal tiles
  EXPECT_EQ(tarn_report::peak_tile({}), std::nullopt);
  // The category columns are the union over the three tiles, with 0 where a tile lacks one, and a
  // name with a comma is quoted. Row and position come from the physical tile: 1409 = 22 * 64 + 1.
  EXPECT_EQ(tarn_report::memory_usage_csv(usage),
            "logical_tile,physical_tile,row,position,regions,bytes_in_use,bytes_exchange_staging,bytes_home,"
            "\"bytes_odd,name\",reserved_bytes,largest_free_block,largest_free_address\n"
            "0,0,0,0,1,256,0,256,0,40968,556800,0x60100\n"
            "3,66,1,2,5,10240,256,10240,0,40968,546816,0x61800\n"
            "4,1409,22,1,1,10240,0,0,10240,40968,546816,0x62800\n");
}

}  // namespace
