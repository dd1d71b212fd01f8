// The compiled schedule that the runtime reads: tensor layouts, the ordered
// exchange and compute phases, and every tile's allocations.
//
// A phase number is a position in `Schedule::phases`. Tile numbers here are
// logical (0 .. tile_count - 1). Records are plain values; tagged unions are
// std::variant of plain structs, with the variant names as member aliases:
//
//   Phase phase = Phase::Compute{OpId{2}, {command}};
//   if (const auto* compute = std::get_if<Phase::Compute>(&phase)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "tarn/compiler/ids.hpp"

namespace tarn_compiler {

enum class Sharding : std::uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

// How a tensor is spread over tiles; carried, not read by the runtime.
struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;
  Sharding sharding{Sharding::Replicated};
  std::uint32_t alignment{};
  friend bool operator==(const Layout&, const Layout&) = default;
};

// One tile-to-tile copy of an exchange phase.
struct Transfer {
  std::uint16_t source_tile{};
  std::uint16_t destination_tile{};
  TensorId tensor;
  std::uint32_t bytes{};
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// Which kernel variant a call uses.
struct SpecializationKey {
  std::string operation;  // the kernel name
  std::vector<std::size_t> shape;
  std::uint8_t worker_count{};
  std::string role;  // may be empty
  std::uint32_t alignment{};
  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

// Free-form labels; ordered by key, which fixes the order of profile metadata.
using Metadata = std::map<std::string, std::string>;

// One kernel call of a compute phase, before lowering.
struct KernelCommand {
  std::uint16_t tile{};
  TensorId output;
  std::vector<TensorId> inputs;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  Metadata metadata;
  friend bool operator==(const KernelCommand&, const KernelCommand&) = default;
};

struct ExchangePhase {
  std::vector<Transfer> transfers;
  friend bool operator==(const ExchangePhase&, const ExchangePhase&) = default;
};

struct ComputePhase {
  OpId op;
  std::vector<KernelCommand> commands;  // any number per tile, in order
  friend bool operator==(const ComputePhase&, const ComputePhase&) = default;
};

// An exchange or a compute phase.
struct Phase : std::variant<ExchangePhase, ComputePhase> {
  using Exchange = ExchangePhase;
  using Compute = ComputePhase;
  using variant::variant;
};

struct HomeAllocation {
  friend bool operator==(const HomeAllocation&, const HomeAllocation&) = default;
};

// A staging buffer that receives the tensor during exchange phase `phase`.
struct ExchangeStagingAllocation {
  std::size_t phase{};
  friend bool operator==(const ExchangeStagingAllocation&, const ExchangeStagingAllocation&) = default;
};

// Why an allocation holds memory.
struct AllocationKind : std::variant<HomeAllocation, ExchangeStagingAllocation> {
  using Home = HomeAllocation;
  using ExchangeStaging = ExchangeStagingAllocation;
  using variant::variant;
};

// A tensor's place in one tile's memory. `live_from`/`live_until` are in
// the compiler's numbering; the runtime only copies and sorts by them.
struct Allocation {
  TensorId tensor;
  std::uint16_t tile{};
  std::uint32_t address{};
  std::uint32_t size{};
  std::size_t live_from{};
  std::size_t live_until{};
  AllocationKind kind;
  friend bool operator==(const Allocation&, const Allocation&) = default;
};

struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;  // in execution order
  std::vector<Allocation> allocations;
  std::uint16_t tile_count{};
  std::map<std::uint16_t, std::uint32_t> peak_sram;  // carried, not read
  friend bool operator==(const Schedule&, const Schedule&) = default;
};

}  // namespace tarn_compiler
