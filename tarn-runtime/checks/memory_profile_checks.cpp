#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "cases.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/runtime/memory_profile.hpp"
#include "tarn/runtime/testing/result_matchers.hpp"

namespace tarn_runtime::tests {

using tarn_compiler::Allocation;
using tarn_compiler::TensorId;

void allocator_profile_covers_every_tile_and_labels_bindings() {
  const auto physical_zero = tarn_exchange::Topology::hb40().physical(0);
  ASSERT_THAT(physical_zero, tarn_testing::Succeeded());

  ExecutableGraph graph;
  graph.schedule.allocations = {Allocation{.tensor = TensorId{3},
                                           .tile = 0,
                                           .address = 0xA0000,
                                           .size = 4096,
                                           .live_from = 0,
                                           .live_until = std::numeric_limits<std::size_t>::max(),
                                           .kind = tarn_compiler::AllocationKind::Home{}}};
  graph.schedule.tile_count = 1472;
  graph.host_inputs = {tarn_package::Binding{
      .name = "left",
      .dtype = "f32",
      .shape = {1024},
      .slices = {{.tile = *physical_zero, .tile_address = 0xA0000, .file_offset = 0, .size = 4096}},
  }};

  const auto profile = allocator_memory_profile(graph);
  ASSERT_THAT(profile, tarn_testing::Succeeded());
  ASSERT_EQ(profile->tiles.size(), 1472u);
  ASSERT_EQ(profile->tiles[0].regions.size(), 1u);
  EXPECT_EQ(profile->tiles[0].regions[0].name, "left");
  for (std::size_t tile = 1; tile < profile->tiles.size(); ++tile) {
    EXPECT_THAT(profile->tiles[tile].regions, ::testing::IsEmpty()) << "tile " << tile;
  }
}

}  // namespace tarn_runtime::tests
