/*
 * Checks how a schedule's allocations become a per-tile memory profile: which tile a region lands
 * on, how regions are ordered and how each one is named. The small builders make allocations,
 * bindings and commands, a test puts them in an ExecutableGraph, and region_names reduces the
 * profile to the names of one tile. A name comes from the overlapping bindings first, then from
 * the first command that writes the tensor or, for a staging buffer, from its reader in the next
 * phase, and last from the tensor number. Later tests compare thread counts on a large graph and
 * call the naming functions directly.
 */
#include "tarn/runtime/memory_profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tarn/exchange/topology.hpp"
#include "tarn/runtime/testing/printers.hpp"
#include "tarn/runtime/testing/result_matchers.hpp"

namespace {

using tarn_compiler::Allocation;
using tarn_compiler::AllocationKind;
using tarn_compiler::KernelCommand;
using tarn_compiler::OpId;
using tarn_compiler::Phase;
using tarn_compiler::TensorId;
using tarn_package::Binding;
using tarn_package::RegionSlice;
using tarn_package::memory_profile::MemoryRegion;
using tarn_runtime::ExecutableGraph;
using tarn_runtime::OutputNames;

// Serves both as an open-ended live_until and as a phase number whose successor does not fit in a
// size_t.
constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

// Leaves live_from and live_until at their defaults, so a test that depends on the live range sets
// them afterwards.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return {.tensor = TensorId{tensor}, .tile = tile, .address = address, .size = size, .kind = AllocationKind::Home{}};
}

// Address and size are fixed, so several staging buffers on one tile tie on address and live range
// and stay in schedule order.
Allocation staging(std::size_t tensor, std::uint16_t tile, std::size_t phase) {
  return {.tensor = TensorId{tensor},
          .tile = tile,
          .address = 0x80000,
          .size = 64,
          .kind = AllocationKind::ExchangeStaging{phase}};
}

Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return {.name = std::move(name), .dtype = "f32", .shape = {16}, .slices = std::move(slices)};
}

// The tile here is a physical number, while home, staging and command take logical ones: logical 2
// is physical 64. The size is 64 bits wide although addresses have 32, so a piece can reach past
// the end of the address space.
RegionSlice piece(std::uint32_t tile, std::uint32_t address, std::uint64_t size) {
  return {.tile = tile, .tile_address = address, .file_offset = 0, .size = size};
}

KernelCommand command(std::uint16_t tile, std::size_t output, std::vector<TensorId> inputs, std::string operation,
                      tarn_compiler::Metadata metadata = {}) {
  return {.tile = tile,
          .output = TensorId{output},
          .inputs = std::move(inputs),
          .specialization = {.operation = std::move(operation)},
          .metadata = std::move(metadata)};
}

// The names of one tile's regions, in profile order.
std::vector<std::string> region_names(const ExecutableGraph& graph, std::size_t tile = 0) {
  const auto profile = tarn_runtime::allocator_memory_profile(graph);
  // A fatal assertion cannot be used in a function that returns a value, so a failed profile is
  // recorded here and the empty list returned below then fails the caller's comparison too.
  EXPECT_THAT(profile, tarn_testing::Succeeded());
  std::vector<std::string> names;
  if (!profile || tile >= profile->tiles.size()) return names;
  for (const auto& region : profile->tiles[tile].regions) names.push_back(region.name);
  return names;
}

TEST(AllocatorMemoryProfile, RegionCopiesTheAllocationAndTheTileItsNumbers) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 3;
  auto allocation = home(3, 2, 0xA0000, 4096);
  allocation.live_from = 5;
  allocation.live_until = kMaxSize;
  // The home allocation is scheduled first but has the higher address, so the expected regions
  // come out in the opposite order.
  graph.schedule.allocations = {allocation, staging(4, 2, 9)};

  const auto profile = tarn_runtime::allocator_memory_profile(graph);
  ASSERT_THAT(profile, tarn_testing::Succeeded());
  EXPECT_EQ(profile->memory_base, 0x4C000u);
  EXPECT_EQ(profile->memory_size, 0x9C000u);
  ASSERT_EQ(profile->tiles.size(), 3u);
  EXPECT_EQ(profile->tiles[1].logical_tile, 1u);
  EXPECT_EQ(profile->tiles[1].physical_tile, 2u);
  EXPECT_EQ(profile->tiles[2].physical_tile, 64u);
  EXPECT_EQ(profile->tiles[2].regions, (std::vector<MemoryRegion>{
                                           {0x80000, 64, "exchange_staging", "tensor 4 staging for phase 9", 4, 0, 0},
                                           {0xA0000, 4096, "home", "tensor 3 home", 3, 5, kMaxSize},
                                       }));
}

TEST(AllocatorMemoryProfile, TileCountBounds) {
  ExecutableGraph graph;
  // Tile 0 exists in the second case below, but tile 5 does not even when the count is 5, because
  // the tiles are then 0 to 4. Such an allocation is dropped without an error, which leaves one
  // region.
  graph.schedule.allocations = {home(1, 0, 0x60000, 4), home(2, 5, 0x60000, 4)};

  graph.schedule.tile_count = 0;
  const auto empty = tarn_runtime::allocator_memory_profile(graph);
  ASSERT_THAT(empty, tarn_testing::Succeeded());
  EXPECT_THAT(empty->tiles, ::testing::IsEmpty());
  EXPECT_EQ(empty->memory_base, 0x4C000u);
  EXPECT_EQ(empty->memory_size, 0x9C000u);

  // The allocation on tile 5 lies beyond the schedule's tiles.
  graph.schedule.tile_count = 5;
  const auto five = tarn_runtime::allocator_memory_profile(graph);
  ASSERT_THAT(five, tarn_testing::Succeeded());
  std::size_t regions = 0;
  for (const auto& tile : five->tiles) regions += tile.regions.size();
  EXPECT_EQ(regions, 1u);

  // One more than the 1472 logical tiles, numbered 0 to 1471. This is returned as an error, unlike
  // the bad graphs in BadInputStops, which throw.
  graph.schedule.tile_count = 1473;
  const auto too_many = tarn_runtime::allocator_memory_profile(graph);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message(), "logical tile 1472 is out of range");
}

TEST(AllocatorMemoryProfile, RegionsSortByAddressThenLiveRangeKeepingScheduleOrder) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  auto later = home(1, 0, 0x60000, 4);
  later.live_from = 7;
  auto earlier = home(2, 0, 0x60000, 4);
  earlier.live_from = 3;
  auto longer = home(3, 0, 0x60000, 4);
  longer.live_from = 3;
  longer.live_until = 9;
  // At 0x60000 tensors 2 and 3 both start at 3, so live_until decides: 0 for tensor 2 comes before
  // 9 for tensor 3, although tensor 3 is scheduled first. Tensor 1 starts at 7 and follows them.
  // Tensors 5 and 6 tie on everything and keep their schedule order, which needs a stable sort.
  graph.schedule.allocations = {later,   home(4, 0, 0x70000, 4), home(5, 0, 0x50000, 4), longer,
                                earlier, home(6, 0, 0x50000, 4)};
  EXPECT_EQ(region_names(graph), (std::vector<std::string>{"tensor 5 home", "tensor 6 home", "tensor 2 home",
                                                           "tensor 3 home", "tensor 1 home", "tensor 4 home"}));
}

TEST(AllocatorMemoryProfile, BindingPiecesNameTheAllocationsTheyOverlap) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 3;
  graph.schedule.allocations = {home(1, 0, 0x60000, 0x100),      // weights and bias, bias twice
                                home(2, 0, 0x61000, 0x100),      // touched on both sides only
                                home(3, 0, 0x62080, 0),          // zero size strictly inside "inner"
                                home(4, 0, 0x62000, 0),          // zero size at the start of "inner"
                                home(5, 0, 0x80000, 0x10),       // reached only by the long piece of "long"
                                home(6, 2, 0x60000, 0x10),       // logical 2 is physical 64
                                home(7, 0, 0xFFFFFFF0, 0x100)};  // its end saturates
  // The "weights" piece covers 0x5FF00 up to 0x60100 and so overlaps tensor 1 from below. The
  // "edges" pieces end at 0x61000 and start at 0x61100, exactly the bounds of tensor 2; ends are
  // exclusive, so neither counts as an overlap.
  graph.host_inputs = {binding("weights", {piece(0, 0x5FF00, 0x200)}),
                       binding("edges", {piece(0, 0x60F00, 0x100), piece(0, 0x61100, 0x100)})};
  // Both "bias" pieces fall inside tensor 1, yet the name appears once, and it comes before
  // "weights" because names are sorted rather than listed in binding order.
  graph.host_outputs = {binding("bias", {piece(0, 0x600F0, 0x4), piece(0, 0x60010, 0x4)}),
                        binding("inner", {piece(0, 0x62000, 0x100)}), binding("long", {piece(0, 0x70000, 0x20000)})};
  // The "near" pieces start after "long" does but end before tensor 5 at 0x80000. A lookup that
  // checked just the closest preceding piece would find "near", miss "long" and fall back to the
  // tensor name.
  graph.outputs = {binding("near", {piece(0, 0x78000, 0x10), piece(0, 0x7C000, 0x10)}),
                   binding("far", {piece(64, 0x60008, 0x4), piece(2, 0x60000, 0x10)}),
                   binding("top", {piece(0, 0xFFFFFFF8, std::uint64_t{1} << 40)})};

  // Tensor 4 comes before tensor 3 because regions follow addresses, 0x62000 before 0x62080. With
  // no size, tensor 4 ends where "inner" starts and does not overlap it, while tensor 3 lies past
  // that start and does.
  EXPECT_EQ(region_names(graph),
            (std::vector<std::string>{"bias, weights", "tensor 2 home", "tensor 4 home", "inner", "long", "top"}));
  EXPECT_EQ(region_names(graph, 2), (std::vector<std::string>{"far"}));
}

// Found by fuzz_memory_profile: a binding named "" and one named "weights"
// over one 4-byte allocation at 0x60010 on tile 2 gave "weights", losing the
// separator after the empty name.
TEST(AllocatorMemoryProfile, EmptyBindingNameKeepsItsSeparator) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 3;
  graph.schedule.allocations = {home(1, 2, 0x60010, 4)};
  graph.host_inputs = {binding("", {piece(64, 0x60000, 0x100)}), binding("weights", {piece(64, 0x60010, 4)})};

  EXPECT_EQ(region_names(graph, 2), (std::vector<std::string>{", weights"}));
  const std::vector<std::string> names{"", "weights"};
  // The same names passed in directly, so the joining is checked apart from the search for
  // overlapping bindings.
  EXPECT_EQ(tarn_runtime::allocation_profile_name(graph, graph.schedule.allocations[0], names, {}), ", weights");
}

TEST(AllocatorMemoryProfile, BindingOutranksWriterAndFirstWriterWins) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 2;
  graph.schedule.phases = {
      Phase::Exchange{},
      Phase::Compute{OpId{1}, {command(1, 8, {}, "relu"), command(0, 8, {}, "gelu", {{"label", "layer 3 GeLU"}})}},
      Phase::Compute{OpId{2}, {command(0, 8, {}, "softmax"), command(0, 9, {}, "add")}},
  };
  graph.schedule.allocations = {home(8, 0, 0x60000, 16), home(9, 0, 0x70000, 16), home(8, 1, 0x60000, 16)};
  // Covers tensor 9 on tile 0, which the add command also writes; the binding name "x" wins over
  // "output of add".
  graph.host_inputs = {binding("x", {piece(0, 0x70000, 16)})};
  EXPECT_EQ(region_names(graph), (std::vector<std::string>{"output of layer 3 GeLU", "x"}));
  EXPECT_EQ(region_names(graph, 1), (std::vector<std::string>{"output of relu"}));
}

TEST(AllocatorMemoryProfile, StagingBuffersAreNamedAfterTheirReader) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 2;
  graph.schedule.phases = {
      Phase::Exchange{},
      Phase::Compute{OpId{1},
                     {command(1, 20, {TensorId{7}}, "other_tile"), command(0, 21, {TensorId{6}, TensorId{7}}, "gelu"),
                      command(0, 22, {TensorId{7}}, "second_reader")}},
      Phase::Exchange{},
  };
  // The reader is searched for in the phase right after the exchange. For phase 0 that is the
  // compute phase, where gelu is the first command on tile 0 with tensor 7 among its inputs, here
  // the second one. Nothing there reads tensor 5, phase 1 is followed by another exchange and
  // phase 2 by nothing, so those three keep the fallback name.
  graph.schedule.allocations = {staging(7, 0, 0), staging(5, 0, 0), staging(7, 0, 1), staging(7, 0, 2)};
  EXPECT_EQ(region_names(graph),
            (std::vector<std::string>{"input to gelu", "tensor 5 staging for phase 0", "tensor 7 staging for phase 1",
                                      "tensor 7 staging for phase 2"}));
}

TEST(AllocatorMemoryProfile, BadInputStops) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  // Physical tiles are numbered from 0 to 1471, so no logical tile matches this piece.
  graph.host_inputs = {binding("off_card", {piece(1472, 0x60000, 16)})};
  EXPECT_THROW((void)tarn_runtime::allocator_memory_profile(graph), tarn::InternalError);

  graph.host_inputs.clear();
  // Finding the reader needs the phase after this one, and adding one to the largest size_t would
  // wrap to 0. The call stops instead of taking phase 0 for the next phase.
  graph.schedule.allocations = {staging(7, 0, kMaxSize)};
  EXPECT_THROW((void)tarn_runtime::allocator_memory_profile(graph), tarn::InternalError);

  // A binding names the buffer before its phase is ever looked at.
  graph.host_inputs = {binding("staged", {piece(0, 0x80000, 64)})};
  EXPECT_EQ(region_names(graph), (std::vector<std::string>{"staged"}));
}

// Tiles in many chunks, each with every naming rule: bindings, first
// writers (GEMM blocks and labels), staging buffers with and without a
// reader, and regions at one address that order by live range.
ExecutableGraph many_tile_graph(std::uint16_t tiles) {
  ExecutableGraph graph;
  graph.schedule.tile_count = tiles;
  Phase::Compute compute{OpId{1}, {}};
  Binding weights = binding("weights", {});
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    // Ten tensor numbers are set aside per tile, so no tensor is shared between tiles and a name
    // put on the wrong tile shows up in the comparison.
    const std::size_t t = std::size_t{tile} * 10;
    for (std::uint32_t n = 0; n < 6; ++n) {
      // With n % 4, tensors t + 4 and t + 5 reuse the addresses of t and t + 1. As live_from falls
      // with n, the later pushed one sorts first: at 0x60000, t + 4 starts at 2 and t starts at 6.
      auto allocation = home(t + n, tile, 0x60000 + 0x100 * (n % 4), 0x80);
      allocation.live_from = 6 - n;
      graph.schedule.allocations.push_back(allocation);
    }
    graph.schedule.allocations.push_back(staging(t + 6, tile, 0));
    graph.schedule.allocations.push_back(staging(t + 7, tile, 0));
    compute.commands.push_back(command(tile, t + 1, {}, "gemm_f32_accumulate",
                                       {{"output_block_row", std::to_string(tile)}, {"output_block_column", "1"}}));
    compute.commands.push_back(
        command(tile, t + 2, {TensorId{t + 6}}, "gelu", {{"label", "layer " + std::to_string(t)}}));
    // Writes and reads the same tensors as the gelu command before it, so its name would appear if
    // the last writer or reader won.
    compute.commands.push_back(command(tile, t + 2, {TensorId{t + 6}}, "second_writer"));
    // Only the allocations at 0x60000 overlap this piece, which gives two regions named "weights"
    // on each tile.
    weights.slices.push_back(piece(tarn_exchange::hb40_logical_to_physical(tile), 0x60000, 0x40));
  }
  graph.schedule.phases = {Phase::Exchange{}, std::move(compute)};
  graph.host_inputs = {std::move(weights)};
  return graph;
}

TEST(AllocatorMemoryProfile, SameProfileForAnyNumberOfThreads) {
  const auto graph = many_tile_graph(100);
  const auto one = tarn_runtime::allocator_memory_profile(graph, {.threads = 1});
  ASSERT_THAT(one, tarn_testing::Succeeded());
  ASSERT_EQ(one->tiles.size(), 100u);
  // On tile 37 the tensors start at 370. The regions are, in order, tensors 374, 370, 375, 371,
  // 372, 373, 376 and 377, so the first two show the live range order even though their names are
  // equal.
  EXPECT_THAT(one->tiles[37].regions,
              ::testing::ElementsAre(::testing::Field(&MemoryRegion::name, "weights"),
                                     ::testing::Field(&MemoryRegion::name, "weights"),
                                     ::testing::Field(&MemoryRegion::name, "tensor 375 home"),
                                     ::testing::Field(&MemoryRegion::name, "GEMM accumulator block (37, 1)"),
                                     ::testing::Field(&MemoryRegion::name, "output of layer 370"),
                                     ::testing::Field(&MemoryRegion::name, "tensor 373 home"),
                                     ::testing::Field(&MemoryRegion::name, "input to layer 370"),
                                     ::testing::Field(&MemoryRegion::name, "tensor 377 staging for phase 0")));
  for (const std::size_t threads : {2u, 3u, 8u, 0u}) {
    // Compares whole results, so the order of tiles and regions must match the single-threaded run
    // as well as their contents.
    EXPECT_EQ(tarn_runtime::allocator_memory_profile(graph, {.threads = threads}), one) << threads << " threads";
  }
}

// Tile by tile, tile 1400's stop comes before the missing tile 1472; so it
// does whatever the threads.
TEST(AllocatorMemoryProfile, AStoppedTileComesBeforeTheMissingOne) {
  auto graph = many_tile_graph(1473);
  for (const std::size_t threads : {1u, 2u, 8u}) {
    const auto missing = tarn_runtime::allocator_memory_profile(graph, {.threads = threads});
    EXPECT_FALSE(missing.has_value()) << threads << " threads";
    if (missing) continue;
    EXPECT_EQ(missing.error().message(), "logical tile 1472 is out of range") << threads << " threads";
  }
  // Tensor 1 has no writer on tile 1400 and no binding covers 0x80000, so naming this buffer gets
  // as far as its phase number and throws. The loop above ran without it and got the ordinary
  // error.
  graph.schedule.allocations.push_back(staging(1, 1400, kMaxSize));
  for (const std::size_t threads : {1u, 2u, 8u}) {
    EXPECT_THROW((void)tarn_runtime::allocator_memory_profile(graph, {.threads = threads}), tarn::InternalError)
        << threads << " threads";
  }
}

// The block name needs both the row and the column and then ignores the label. The two values are
// copied as text, so "x" and "05" come through unchanged. With one of them absent, or with an
// operation such as "gem_f32", the name uses the label if there is one and otherwise the
// operation.
TEST(AllocationCommandName, GemmBlocksAndLabels) {
  const struct {
    KernelCommand command;
    const char* expected;
  } cases[] = {
      {command(0, 1, {}, "gemm_f32_accumulate", {{"output_block_row", "2"}, {"output_block_column", "5"}}),
       "GEMM accumulator block (2, 5)"},
      {command(0, 1, {}, "gemm_f32_accumulate",
               {{"label", "ignored"}, {"output_block_row", "x"}, {"output_block_column", "05"}}),
       "GEMM accumulator block (x, 05)"},
      {command(0, 1, {}, "gemm_f32_accumulate", {{"output_block_row", "2"}}), "output of gemm_f32_accumulate"},
      {command(0, 1, {}, "gemm_f32", {{"label", "proj"}, {"output_block_column", "5"}}), "output of proj"},
      {command(0, 1, {}, "gem_f32", {{"output_block_row", "2"}, {"output_block_column", "5"}}), "output of gem_f32"},
      {command(0, 1, {}, "gelu", {{"label", "layer 3 GeLU"}}), "output of layer 3 GeLU"},
  };
  for (const auto& c : cases) EXPECT_EQ(tarn_runtime::allocation_command_name(c.command), c.expected);
}

TEST(AllocationProfileName, RulesInOrder) {
  ExecutableGraph graph;
  // Fills phases 0 to 4 with exchanges, so the compute phase added next has index 5 and only
  // staging for phase 4 comes directly before it.
  graph.schedule.phases.resize(5, Phase::Exchange{});
  graph.schedule.phases.push_back(Phase::Compute{OpId{1},
                                                 {command(3, 9, {TensorId{7}}, "gelu_c16_to_a8"),
                                                  command(3, 10, {TensorId{8}}, "gelu", {{"label", "layer 3 GeLU"}})}});
  // The writer is recorded for tensor 3 on tile 3 alone; the same tensor on tile 4 falls back to
  // "tensor 3 home".
  const OutputNames writers{{{3, TensorId{3}}, "output of proj"}};
  const std::vector<std::string> bindings{"bias", "weights"};
  const auto name = [&](const Allocation& allocation, const std::vector<std::string>& names) {
    return tarn_runtime::allocation_profile_name(graph, allocation, names, writers);
  };

  EXPECT_EQ(name(home(3, 3, 0, 4), bindings), "bias, weights");
  EXPECT_EQ(name(home(3, 3, 0, 4), {}), "output of proj");
  EXPECT_EQ(name(home(3, 4, 0, 4), {}), "tensor 3 home");
  EXPECT_EQ(name(staging(7, 3, 4), {}), "input to gelu_c16_to_a8");
  EXPECT_EQ(name(staging(8, 3, 4), {}), "input to layer 3 GeLU");
  // Phase 5 does read tensor 7, but on tile 3, so a buffer on tile 2 has no reader.
  EXPECT_EQ(name(staging(7, 2, 4), {}), "tensor 7 staging for phase 4");
  EXPECT_EQ(name(staging(7, 3, 3), {}), "tensor 7 staging for phase 3");  // next phase is an exchange
  EXPECT_EQ(name(staging(7, 3, 5), {}), "tensor 7 staging for phase 5");  // no next phase
  EXPECT_THROW((void)name(staging(7, 3, kMaxSize), {}), tarn::InternalError);
}

TEST(TileTensorKey, EqualKeysHashAlike) {
  const std::hash<tarn_runtime::TileTensorKey> hash;
  EXPECT_EQ(hash({4, TensorId{9}}), hash({4, TensorId{9}}));
  // Unequal keys may share a hash in general; these two checks show that the tile and the tensor
  // each affect the value.
  EXPECT_NE(hash({4, TensorId{9}}), hash({5, TensorId{9}}));
  EXPECT_NE(hash({4, TensorId{9}}), hash({4, TensorId{10}}));
}

}  // namespace
