#include "tarn/runtime/memory_profile.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "tarn/base/checked.hpp"
#include "tarn/base/text.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/package/tile_memory.hpp"

namespace tarn_runtime {
namespace {

using tarn_compiler::Allocation;
using tarn_compiler::KernelCommand;
using tarn_compiler::Phase;
using tarn_compiler::TensorId;
using tarn_package::memory_profile::MemoryProfile;
using tarn_package::memory_profile::MemoryRegion;
using tarn_package::memory_profile::TileMemory;

std::string_view command_label(const KernelCommand& command) {
  const auto label = command.metadata.find("label");
  return label != command.metadata.end() ? std::string_view(label->second)
                                         : std::string_view(command.specialization.operation);
}

std::string join_names(std::span<const std::string_view> names) {
  std::size_t size = 0;
  for (const auto name : names) size += name.size() + 2;
  std::string out;
  out.reserve(size);
  // The separator goes between names, empty ones included.
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (n > 0) out += ", ";
    out += names[n];
  }
  return out;
}

// The naming rules in order; `find_reader(phase, compute, tile, tensor)`
// gives the first command of that compute phase on the tile that reads the
// tensor, or null.
template <class FindReader>
std::string profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                         std::span<const std::string_view> binding_names, const OutputNames& output_names,
                         FindReader&& find_reader) {
  if (!binding_names.empty()) return join_names(binding_names);
  if (const auto writer = output_names.find({allocation.tile, allocation.tensor}); writer != output_names.end()) {
    return writer->second;
  }
  const auto* staging = std::get_if<tarn_compiler::AllocationKind::ExchangeStaging>(&allocation.kind);
  std::string name = "tensor ";
  tarn::text::append_decimal(name, allocation.tensor.value);
  if (staging == nullptr) {
    name += " home";
    return name;
  }

  // The data staged in an exchange is read by the compute phase that follows.
  const std::size_t next =
      tarn::value_or_internal(tarn::checked_add(staging->phase, std::size_t{1}), "staging phase number overflow");
  const auto& phases = graph.schedule.phases;
  if (next < phases.size()) {
    if (const auto* compute = std::get_if<Phase::Compute>(&phases[next])) {
      if (const KernelCommand* reader = find_reader(next, *compute, allocation.tile, allocation.tensor)) {
        return tarn::text::concat({"input to ", command_label(*reader)});
      }
    }
  }
  name += " staging for phase ";
  tarn::text::append_decimal(name, staging->phase);
  return name;
}

const KernelCommand* scan_for_reader(const Phase::Compute& compute, std::uint16_t tile, TensorId tensor) {
  for (const auto& command : compute.commands) {
    if (command.tile == tile && std::ranges::find(command.inputs, tensor) != command.inputs.end()) return &command;
  }
  return nullptr;
}

// First readers of staged tensors, indexed one compute phase at a time on
// first use, so that naming many staging buffers of one phase does not
// rescan the phase's commands for each.
class ReaderIndex {
 public:
  explicit ReaderIndex(std::size_t phase_count) : indexed_(phase_count, false) {}

  const KernelCommand* find(std::size_t phase, const Phase::Compute& compute, std::uint16_t tile, TensorId tensor) {
    if (!indexed_[phase]) {
      indexed_[phase] = true;
      for (const auto& command : compute.commands) {
        for (const auto input : command.inputs) first_reader_.try_emplace(Key{phase, {command.tile, input}}, &command);
      }
    }
    const auto found = first_reader_.find(Key{phase, {tile, tensor}});
    return found != first_reader_.end() ? found->second : nullptr;
  }

 private:
  struct Key {
    std::size_t phase{};
    TileTensorKey reader;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      return std::hash<TileTensorKey>{}(key.reader) ^ (key.phase * 0xC2B2AE3D27D4EB4Full);
    }
  };

  std::vector<bool> indexed_;
  std::unordered_map<Key, const KernelCommand*, KeyHash> first_reader_;
};

// Indices 0..n-1 grouped by `group_of(i)` with a stable counting sort:
// group g is order[offsets[g], offsets[g + 1]), in index order. Indices whose
// group is `group_count` or more are left out.
struct IndexGroups {
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> order;
};

template <class GroupOf>
IndexGroups group_indices(std::size_t n, std::size_t group_count, GroupOf&& group_of) {
  IndexGroups groups;
  groups.offsets.assign(group_count + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t group = group_of(i);
    if (group < group_count) ++groups.offsets[group + 1];
  }
  for (std::size_t group = 0; group < group_count; ++group) groups.offsets[group + 1] += groups.offsets[group];
  groups.order.resize(groups.offsets.back());
  std::vector<std::size_t> next(groups.offsets.begin(), groups.offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t group = group_of(i);
    if (group < group_count) groups.order[next[group]++] = i;
  }
  return groups;
}

struct BindingPiece {
  std::uint32_t start{};
  std::uint32_t end{};
  const std::string* name{};
};

// The pieces of every host-visible binding grouped by physical tile, each
// group sorted by (start, end), with the running maximum of ends beside it:
// it tells a backwards walk when no earlier piece can reach an address.
struct BindingPieces {
  std::vector<std::size_t> offsets;  // group of tile t: [offsets[t], offsets[t + 1])
  std::vector<BindingPiece> pieces;
  std::vector<std::uint32_t> prefix_ends;
};

BindingPieces index_binding_pieces(const ExecutableGraph& graph, std::size_t physical_tiles) {
  std::vector<BindingPiece> pieces;
  std::vector<std::uint32_t> tiles;
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const auto& binding : *bindings) {
      for (const auto& slice : binding.slices) {
        if (slice.tile >= physical_tiles)
          tarn::internal_error("binding slice on a physical tile the card does not have");
        const auto size = tarn::saturating_narrow<std::uint32_t>(slice.size);
        pieces.push_back({slice.tile_address, tarn::saturating_add(slice.tile_address, size), &binding.name});
        tiles.push_back(slice.tile);
      }
    }
  }
  auto groups = group_indices(pieces.size(), physical_tiles, [&](std::size_t n) { return tiles[n]; });

  BindingPieces index;
  index.offsets = std::move(groups.offsets);
  index.pieces.reserve(pieces.size());
  for (const std::size_t n : groups.order) index.pieces.push_back(pieces[n]);

  index.prefix_ends.resize(index.pieces.size());
  for (std::size_t tile = 0; tile < physical_tiles; ++tile) {
    const auto first = index.pieces.begin() + static_cast<std::ptrdiff_t>(index.offsets[tile]);
    const auto last = index.pieces.begin() + static_cast<std::ptrdiff_t>(index.offsets[tile + 1]);
    std::sort(first, last, [](const BindingPiece& left, const BindingPiece& right) {
      return left.start != right.start ? left.start < right.start : left.end < right.end;
    });
    std::uint32_t maximum = 0;
    for (std::size_t n = index.offsets[tile]; n < index.offsets[tile + 1]; ++n) {
      maximum = std::max(maximum, index.pieces[n].end);
      index.prefix_ends[n] = maximum;
    }
  }
  return index;
}

// Appends to `names` the sorted, distinct names of the pieces on
// `physical_tile` that overlap [address, end).
void overlapping_binding_names(const BindingPieces& index, std::uint16_t physical_tile, std::uint32_t address,
                               std::uint32_t end, std::vector<std::string_view>& names) {
  const std::size_t base = index.offsets[physical_tile];
  const auto first = index.pieces.begin() + static_cast<std::ptrdiff_t>(base);
  const auto last = index.pieces.begin() + static_cast<std::ptrdiff_t>(index.offsets[physical_tile + 1u]);
  auto interval = static_cast<std::size_t>(
      std::partition_point(first, last, [end](const BindingPiece& piece) { return piece.start < end; }) - first);
  while (interval > 0) {
    if (index.prefix_ends[base + interval - 1] <= address) break;
    --interval;
    const auto& piece = index.pieces[base + interval];
    if (piece.end > address) names.emplace_back(*piece.name);
  }
  std::ranges::sort(names);
  names.erase(std::ranges::unique(names).begin(), names.end());
}

OutputNames command_output_names(const tarn_compiler::Schedule& schedule) {
  // Sized for one key per command up front: rehashing a card's worth of
  // names as they arrive costs more than the few unused buckets.
  std::size_t commands = 0;
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = std::get_if<Phase::Compute>(&phase)) commands += compute->commands.size();
  }
  OutputNames names;
  names.reserve(commands);
  for (const auto& phase : schedule.phases) {
    const auto* compute = std::get_if<Phase::Compute>(&phase);
    if (compute == nullptr) continue;
    for (const auto& command : compute->commands) {
      const auto [entry, inserted] = names.try_emplace(TileTensorKey{command.tile, command.output});
      if (inserted) entry->second = allocation_command_name(command);
    }
  }
  return names;
}

}  // namespace

std::string allocation_command_name(const KernelCommand& command) {
  const auto& metadata = command.metadata;
  if (command.specialization.operation.starts_with("gemm_")) {
    const auto row = metadata.find("output_block_row");
    const auto column = metadata.find("output_block_column");
    if (row != metadata.end() && column != metadata.end()) {
      return tarn::text::concat({"GEMM accumulator block (", row->second, ", ", column->second, ")"});
    }
  }
  return tarn::text::concat({"output of ", command_label(command)});
}

std::string allocation_profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                                    std::span<const std::string> binding_names, const OutputNames& output_names) {
  const std::vector<std::string_view> names(binding_names.begin(), binding_names.end());
  return profile_name(graph, allocation, names, output_names,
                      [](std::size_t, const Phase::Compute& compute, std::uint16_t tile, TensorId tensor) {
                        return scan_for_reader(compute, tile, tensor);
                      });
}

tarn::Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph) {
  const auto topology = tarn_exchange::Topology::hb40();
  const auto& schedule = graph.schedule;
  const auto bindings = index_binding_pieces(graph, topology.tile_count());
  const auto output_names = command_output_names(schedule);
  ReaderIndex readers(schedule.phases.size());
  const auto find_reader = [&readers](std::size_t phase, const Phase::Compute& compute, std::uint16_t tile,
                                      TensorId tensor) { return readers.find(phase, compute, tile, tensor); };
  // Allocations on tiles beyond the schedule's tile count are not reported.
  const auto groups = group_indices(schedule.allocations.size(), schedule.tile_count,
                                    [&](std::size_t n) { return schedule.allocations[n].tile; });

  MemoryProfile profile{tarn_package::TILE_MEMORY_BASE, tarn_package::TILE_MEMORY_SIZE, {}};
  profile.tiles.reserve(schedule.tile_count);
  std::vector<std::size_t> order;
  std::vector<std::string_view> names;
  for (std::uint16_t logical = 0; logical < schedule.tile_count; ++logical) {
    const auto physical = topology.physical(logical);
    if (!physical) return std::unexpected<tarn::Error>(physical.error());

    // Index order breaks ties, which keeps equal regions in schedule order.
    order.assign(groups.order.begin() + static_cast<std::ptrdiff_t>(groups.offsets[logical]),
                 groups.order.begin() + static_cast<std::ptrdiff_t>(groups.offsets[logical + 1u]));
    std::ranges::sort(order, [&](std::size_t left, std::size_t right) {
      const auto& a = schedule.allocations[left];
      const auto& b = schedule.allocations[right];
      return std::tie(a.address, a.live_from, a.live_until, left) <
             std::tie(b.address, b.live_from, b.live_until, right);
    });

    TileMemory tile{logical, *physical, {}};
    tile.regions.reserve(order.size());
    for (const std::size_t n : order) {
      const auto& allocation = schedule.allocations[n];
      names.clear();
      overlapping_binding_names(bindings, *physical, allocation.address,
                                tarn::saturating_add(allocation.address, allocation.size), names);
      const bool staging = std::holds_alternative<tarn_compiler::AllocationKind::ExchangeStaging>(allocation.kind);
      tile.regions.push_back(MemoryRegion{
          .address = allocation.address,
          .size = allocation.size,
          .category = staging ? "exchange_staging" : "home",
          .name = profile_name(graph, allocation, names, output_names, find_reader),
          .tensor = allocation.tensor.value,
          .live_from = allocation.live_from,
          .live_until = allocation.live_until,
      });
    }
    profile.tiles.push_back(std::move(tile));
  }
  return profile;
}

}  // namespace tarn_runtime
