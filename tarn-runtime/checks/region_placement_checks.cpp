#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cases.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/error.hpp"
#include "tarn/package/tile_memory.hpp"
#include "tarn/runtime/region_placement.hpp"
#include "tarn/runtime/testing/printers.hpp"
#include "tarn/runtime/testing/result_matchers.hpp"

namespace tarn_runtime::tests {

using tarn_compiler::Allocation;
using tarn_compiler::TensorId;

void executable_placement_reserves_complete_memory_elements() {
  const std::uint32_t element = 0x4000;
  const std::uint32_t runtime_end = 0x5A000;
  const std::uint32_t allocation_address =
      tarn::value_or_internal(tarn::checked_add(align_up(runtime_end, element), element), "fixture address");
  ASSERT_EQ(allocation_address, 0x60000u);

  ExecutableGraph graph;
  graph.schedule.allocations = {Allocation{.tensor = TensorId{1},
                                           .tile = 0,
                                           .address = allocation_address,
                                           .size = 4,
                                           .live_from = 0,
                                           .live_until = 1,
                                           .kind = tarn_compiler::AllocationKind::Home{}}};
  graph.schedule.tile_count = 1;
  const std::uint32_t required = 16385;

  const auto base = executable_region_base(graph, runtime_end, required);
  ASSERT_THAT(base, tarn_testing::Succeeded());
  const std::uint32_t end = *base + align_up(required, element);

  EXPECT_EQ(*base % element, 0u);
  EXPECT_GE(*base, align_up(runtime_end, element));
  EXPECT_FALSE(
      ranges_overlap(*base, end, align_down(allocation_address, element), align_up(allocation_address + 4, element)));
  // The 16 KiB gap [0x5C000, 0x60000) cannot take two elements.
  EXPECT_EQ(*base, 0x64000u);
}

void static_data_placement_uses_multiple_available_intervals() {
  const std::uint32_t memory_base = 0x4C000;
  const std::uint32_t first_gap_start = 0x59000;
  const std::uint32_t first_gap_end = 0x59014;
  const std::vector<tarn::AddressRange> allocations{{0x4C008, 0x50000}, {first_gap_end, first_gap_end + 0x1000}};

  const auto first = data_region_base_for_tile(allocations, 0, first_gap_start, 16, 4, {});
  ASSERT_THAT(first, tarn_testing::Succeeded());
  const std::vector<tarn::AddressRange> taken{{*first, *first + 16}};
  const auto second = data_region_base_for_tile(allocations, 0, first_gap_start, 16, 4, taken);
  ASSERT_THAT(second, tarn_testing::Succeeded());

  for (const std::uint32_t address : {*first, *second}) {
    EXPECT_EQ(address % 4, 0u);
    EXPECT_GE(address, memory_base);
    EXPECT_LE(address + 16, memory_base + tarn_package::TILE_MEMORY_SIZE);
    for (const auto& range : allocations) EXPECT_FALSE(ranges_overlap(address, address + 16, range.start, range.end));
  }
  EXPECT_FALSE(ranges_overlap(*first, *first + 16, *second, *second + 16));
  EXPECT_GE(*second, first_gap_end + 0x1000);
  // The 20-byte gap above the runtime image takes the first region; the 4
  // bytes it leaves cannot take the second.
  EXPECT_EQ(*first, 0x59000u);
  EXPECT_EQ(*second, 0x5A014u);
}

}  // namespace tarn_runtime::tests
