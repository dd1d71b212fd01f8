// The allocator memory profile: every logical tile's allocations as memory
// regions with their live range, a category and a name a person can read
// (the host binding that lies there, the kernel output written there, the
// kernel input an exchange stages there, or a plain tensor description).
//
//   auto profile = tarn_runtime::allocator_memory_profile(graph, {.threads = 0});
//   if (!profile) return std::unexpected(profile.error());  // e.g. too many tiles
//   for (const auto& tile : profile->tiles)
//     for (const auto& region : tile.regions) use(region.address, region.size, region.name);
//
// The profile names allocations from the graph's bindings and commands; it
// runs in O(n log n) over allocations, binding pieces and commands, with
// the tiles shared among threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>

#include "tarn/base/error.hpp"
#include "tarn/compiler/ids.hpp"
#include "tarn/compiler/schedule.hpp"
#include "tarn/package/memory_profile.hpp"
#include "tarn/runtime/executable_graph.hpp"

namespace tarn_runtime {

// A tensor on one logical tile: the key of the kernel output names.
struct TileTensorKey {
  std::uint16_t tile{};
  tarn_compiler::TensorId tensor;
  friend bool operator==(const TileTensorKey&, const TileTensorKey&) = default;
};

}  // namespace tarn_runtime

template <>
struct std::hash<tarn_runtime::TileTensorKey> {
  // The tensor's hash mixed with the tile, so that one tensor spread over
  // many tiles does not fall into one bucket.
  std::size_t operator()(const tarn_runtime::TileTensorKey& key) const noexcept {
    std::size_t seed = std::hash<tarn_compiler::TensorId>{}(key.tensor);
    seed ^= std::hash<std::uint16_t>{}(key.tile) + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    return seed;
  }
};

namespace tarn_runtime {

// For each (tile, tensor): the name of the first command in schedule order
// that writes the tensor on the tile.
using OutputNames = std::unordered_map<TileTensorKey, std::string>;

struct MemoryProfileOptions {
  std::size_t threads{0};  // worker threads; 0 takes the hardware's count
};

// The profile of every logical tile 0 .. tile_count - 1, with its hb40
// physical number; the same for any number of threads. Fails with the
// topology's error when the schedule has more tiles than the card; stops
// with an internal error for a binding piece on a physical tile the card
// lacks, or a staging phase whose successor cannot be numbered (the lowest
// such tile's, whatever the threads).
[[nodiscard]] tarn::Result<tarn_package::memory_profile::MemoryProfile> allocator_memory_profile(
    const ExecutableGraph& graph, const MemoryProfileOptions& options = {});

// "GEMM accumulator block (row, column)" for a gemm_ kernel that carries
// both block coordinates, else "output of " and the command's label (its
// "label" metadata, or the kernel name).
[[nodiscard]] std::string allocation_command_name(const tarn_compiler::KernelCommand& command);

// The first name that applies: the overlapping bindings `binding_names`
// joined with ", "; the writer's name from `output_names`; "input to " the
// first reader in the compute phase right after a staging exchange; the
// staging description; the home description.
[[nodiscard]] std::string allocation_profile_name(const ExecutableGraph& graph,
                                                  const tarn_compiler::Allocation& allocation,
                                                  std::span<const std::string> binding_names,
                                                  const OutputNames& output_names);

}  // namespace tarn_runtime
