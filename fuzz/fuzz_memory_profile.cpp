// The allocator memory profile on random graphs, against a brute-force
// reference: every allocation of every reported tile, in (address,
// live_from, live_until) order with ties in schedule order, named by every
// binding piece that overlaps it (a plain scan of all pieces, with the
// saturating ends), else by the naming rules read straight from the
// schedule. Failures must be the topology's text for logical tile 1472; a
// binding piece on a tile the card lacks, and a staging phase whose
// successor cannot be numbered, must stop.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/runtime/memory_profile.hpp"

namespace {

using tarn_compiler::Allocation;
using tarn_compiler::AllocationKind;
using tarn_compiler::KernelCommand;
using tarn_compiler::Phase;
using tarn_compiler::TensorId;
using tarn_fuzz::pick;
using tarn_package::Binding;
using tarn_package::memory_profile::MemoryProfile;
using tarn_package::memory_profile::MemoryRegion;
using tarn_package::memory_profile::TileMemory;
using tarn_runtime::ExecutableGraph;

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;

// A handful of nearby addresses, so that pieces and allocations touch,
// nest and overlap often.
std::uint32_t address(FuzzedDataProvider& in) {
  static constexpr std::uint32_t kAddresses[] = {0x60000, 0x60004, 0x60010, 0x60100, 0x61000, 0xFFFFFFF0, 0xFFFFFFFF};
  return in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegral<std::uint32_t>() : pick(in, kAddresses);
}

std::uint16_t small_tile(FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<std::uint16_t>(0, 5); }

TensorId tensor(FuzzedDataProvider& in) { return TensorId{in.ConsumeIntegralInRange<std::size_t>(0, 5)}; }

KernelCommand command(FuzzedDataProvider& in) {
  static constexpr const char* kOperations[] = {"gemm_f16_accumulate", "gemm_", "add_f16", "gelu_c16_to_a8", ""};
  static constexpr const char* kLabels[] = {"layer 3 GeLU", "", "bias"};
  KernelCommand command;
  command.tile = small_tile(in);
  command.output = tensor(in);
  command.inputs.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& input : command.inputs) input = tensor(in);
  command.specialization.operation = pick(in, kOperations);
  command.specialization.role = in.ConsumeBool() ? "elementwise" : "";
  if (in.ConsumeBool()) command.metadata["label"] = pick(in, kLabels);
  if (in.ConsumeBool()) command.metadata["output_block_row"] = std::to_string(in.ConsumeIntegralInRange<int>(0, 3));
  if (in.ConsumeBool()) command.metadata["output_block_column"] = std::to_string(in.ConsumeIntegralInRange<int>(0, 3));
  if (in.ConsumeBool()) command.metadata["layer"] = "3";
  return command;
}

ExecutableGraph graph(FuzzedDataProvider& in) {
  static constexpr const char* kNames[] = {"weights", "bias", "left", "a, b", ""};
  ExecutableGraph graph;
  auto& schedule = graph.schedule;
  // Whole cards are slow to profile: keep them rare. (An exhausted input
  // reads as 0, which picks a small count.)
  switch (in.ConsumeIntegralInRange<int>(0, 511)) {
    case 509:
      schedule.tile_count = 1472;
      break;
    case 510:
      schedule.tile_count = 1473;
      break;
    case 511:
      schedule.tile_count = in.ConsumeIntegral<std::uint16_t>();
      break;
    default:
      schedule.tile_count = in.ConsumeIntegralInRange<std::uint16_t>(0, 6);
  }

  schedule.phases.resize(in.ConsumeIntegralInRange<std::size_t>(0, 5));
  for (auto& phase : schedule.phases) {
    if (in.ConsumeBool()) continue;  // an exchange phase
    Phase::Compute compute{tarn_compiler::OpId{in.ConsumeIntegralInRange<std::size_t>(0, 9)}, {}};
    compute.commands.resize(in.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (auto& c : compute.commands) c = command(in);
    phase = std::move(compute);
  }

  schedule.allocations.resize(in.ConsumeIntegralInRange<std::size_t>(0, 12));
  for (auto& allocation : schedule.allocations) {
    allocation.tensor = tensor(in);
    allocation.tile = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegral<std::uint16_t>() : small_tile(in);
    allocation.address = address(in);
    static constexpr std::uint32_t kSizes[] = {0, 1, 4, 0x10, 0xF0, 0x1000, 0xFFFFFFFF};
    allocation.size = pick(in, kSizes);
    static constexpr std::size_t kLive[] = {0, 1, 2, kSizeMax};
    allocation.live_from = pick(in, kLive);
    allocation.live_until = pick(in, kLive);
    if (in.ConsumeBool()) {
      const std::size_t phase = in.ConsumeIntegralInRange<int>(0, 7) == 0
                                    ? kSizeMax
                                    : in.ConsumeIntegralInRange<std::size_t>(0, schedule.phases.size() + 1);
      allocation.kind = AllocationKind::ExchangeStaging{phase};
    }
  }

  for (auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    bindings->resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (auto& binding : *bindings) {
      binding.name = pick(in, kNames);
      binding.slices.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
      for (auto& slice : binding.slices) {
        slice.tile = in.ConsumeIntegralInRange<int>(0, 31) == 0
                         ? in.ConsumeIntegral<std::uint32_t>()
                         : tarn_exchange::hb40_logical_to_physical(small_tile(in));
        slice.tile_address = address(in);
        static constexpr std::uint64_t kSizes[] = {0, 1, 4, 0x10, 0x100, 0x1000, 0xFFFFFFFF, 0x100000000, ~0ull};
        slice.size = pick(in, kSizes);
      }
    }
  }
  return graph;
}

// --- The reference ---------------------------------------------------------

std::string label(const KernelCommand& command) {
  const auto found = command.metadata.find("label");
  return found != command.metadata.end() ? found->second : command.specialization.operation;
}

std::string command_name(const KernelCommand& command) {
  const auto& metadata = command.metadata;
  if (command.specialization.operation.rfind("gemm_", 0) == 0 && metadata.contains("output_block_row") &&
      metadata.contains("output_block_column")) {
    return "GEMM accumulator block (" + metadata.at("output_block_row") + ", " + metadata.at("output_block_column") +
           ")";
  }
  return "output of " + label(command);
}

struct Stop {};

// The name of `allocation`, or Stop where the staging rule cannot number the
// phase after it.
std::variant<std::string, Stop> reference_name(const ExecutableGraph& graph, const Allocation& allocation,
                                               const std::vector<std::string>& binding_names) {
  if (!binding_names.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < binding_names.size(); ++i) joined += (i == 0 ? "" : ", ") + binding_names[i];
    return joined;
  }
  // The first command in schedule order that writes the tensor on the tile.
  for (const auto& phase : graph.schedule.phases) {
    if (const auto* compute = std::get_if<Phase::Compute>(&phase)) {
      for (const auto& command : compute->commands) {
        if (command.tile == allocation.tile && command.output == allocation.tensor) return command_name(command);
      }
    }
  }
  const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind);
  if (staging == nullptr) return "tensor " + std::to_string(allocation.tensor.value) + " home";
  if (staging->phase == kSizeMax) return Stop{};
  const std::size_t next = staging->phase + 1;
  if (next < graph.schedule.phases.size()) {
    if (const auto* compute = std::get_if<Phase::Compute>(&graph.schedule.phases[next])) {
      for (const auto& command : compute->commands) {
        if (command.tile == allocation.tile &&
            std::ranges::find(command.inputs, allocation.tensor) != command.inputs.end()) {
          return "input to " + label(command);
        }
      }
    }
  }
  return "tensor " + std::to_string(allocation.tensor.value) + " staging for phase " + std::to_string(staging->phase);
}

// Names of every piece on `physical` that overlaps [address, address + size),
// distinct and in byte order.
std::vector<std::string> overlapping_names(const ExecutableGraph& graph, std::uint32_t physical,
                                           const Allocation& allocation) {
  const std::uint64_t start = allocation.address;
  const std::uint64_t end = std::min(kMax32, start + allocation.size);
  std::vector<std::string> names;
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const Binding& binding : *bindings) {
      for (const auto& slice : binding.slices) {
        if (slice.tile != physical) continue;
        const std::uint64_t piece_end = std::min(kMax32, slice.tile_address + std::min(kMax32, slice.size));
        if (slice.tile_address < end && piece_end > start) names.push_back(binding.name);
      }
    }
  }
  std::ranges::sort(names);
  names.erase(std::ranges::unique(names).begin(), names.end());
  return names;
}

struct Expected {
  std::optional<MemoryProfile> profile;
  std::string message;  // when the call fails
  bool stops = false;
};

Expected reference_profile(const ExecutableGraph& graph) {
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const Binding& binding : *bindings) {
      for (const auto& slice : binding.slices) {
        if (slice.tile >= tarn_exchange::kHb40TileCount) return {.profile = {}, .message = {}, .stops = true};
      }
    }
  }
  MemoryProfile profile{0x4C000, 0x9C000, {}};
  const auto& allocations = graph.schedule.allocations;
  for (std::uint32_t logical = 0; logical < graph.schedule.tile_count; ++logical) {
    if (logical >= tarn_exchange::kHb40TileCount) {
      return {.profile = {}, .message = "logical tile " + std::to_string(logical) + " is out of range", .stops = false};
    }
    const auto physical = tarn_exchange::hb40_logical_to_physical(static_cast<std::uint16_t>(logical));
    std::vector<const Allocation*> mine;
    for (const auto& allocation : allocations) {
      if (allocation.tile == logical) mine.push_back(&allocation);
    }
    // Pointers into the list compare in list order, which breaks ties.
    std::ranges::sort(mine, [](const Allocation* a, const Allocation* b) {
      return std::tie(a->address, a->live_from, a->live_until, a) <
             std::tie(b->address, b->live_from, b->live_until, b);
    });
    TileMemory tile{static_cast<std::uint16_t>(logical), physical, {}};
    for (const Allocation* allocation : mine) {
      const auto name = reference_name(graph, *allocation, overlapping_names(graph, physical, *allocation));
      if (std::holds_alternative<Stop>(name)) return {.profile = {}, .message = {}, .stops = true};
      tile.regions.push_back(MemoryRegion{
          .address = allocation->address,
          .size = allocation->size,
          .category =
              std::holds_alternative<AllocationKind::ExchangeStaging>(allocation->kind) ? "exchange_staging" : "home",
          .name = std::get<std::string>(name),
          .tensor = allocation->tensor.value,
          .live_from = allocation->live_from,
          .live_until = allocation->live_until,
      });
    }
    profile.tiles.push_back(std::move(tile));
  }
  return {.profile = std::move(profile), .message = {}, .stops = false};
}

std::string describe(const MemoryProfile& profile) {
  std::string out;
  for (const auto& tile : profile.tiles) {
    for (const auto& region : tile.regions) {
      out += "tile " + std::to_string(tile.logical_tile) + " @" + std::to_string(region.address) + "+" +
             std::to_string(region.size) + " " + region.category + " '" + region.name + "' live " +
             std::to_string(region.live_from) + ".." + std::to_string(region.live_until) + "\n";
    }
  }
  return out;
}

// The public naming entry points against the reference, outside the profile.
void check_naming_functions(const ExecutableGraph& graph) {
  tarn_runtime::OutputNames output_names;
  for (const auto& phase : graph.schedule.phases) {
    if (const auto* compute = std::get_if<Phase::Compute>(&phase)) {
      for (const auto& command : compute->commands) {
        const std::string name = tarn_runtime::allocation_command_name(command);
        FUZZ_REQUIRE(name == command_name(command), "allocation_command_name: " + name);
        output_names.try_emplace({command.tile, command.output}, name);
      }
    }
  }
  for (const auto& allocation : graph.schedule.allocations) {
    if (allocation.tile >= tarn_exchange::kHb40TileCount) continue;
    const auto physical = tarn_exchange::hb40_logical_to_physical(allocation.tile);
    const auto names = overlapping_names(graph, physical, allocation);
    const auto expected = reference_name(graph, allocation, names);
    const auto got =
        tarn_fuzz::call([&] { return tarn_runtime::allocation_profile_name(graph, allocation, names, output_names); });
    if (std::holds_alternative<Stop>(expected)) {
      FUZZ_REQUIRE(got.stopped(), "allocation_profile_name must stop when the staging phase cannot be numbered");
    } else {
      FUZZ_REQUIRE(!got.stopped() && *got.value == std::get<std::string>(expected),
                   "allocation_profile_name: " + (got.stopped() ? got.fault : *got.value));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  FuzzedDataProvider in(data, length);
  const auto input = graph(in);
  // Taken last, so that the seeds keep their meaning; 1 once the bytes run out.
  const auto threads = in.ConsumeIntegralInRange<std::size_t>(1, 3);
  const auto expected = reference_profile(input);
  const auto got = tarn_fuzz::call([&] { return tarn_runtime::allocator_memory_profile(input, {.threads = threads}); });
  if (expected.stops) {
    FUZZ_REQUIRE(got.stopped(), "the profile must stop on an unknown physical tile or an unnumbered staging successor");
  } else {
    FUZZ_REQUIRE(!got.stopped(), "unexpected internal stop: " + got.fault);
    const auto& result = *got.value;
    if (expected.profile) {
      FUZZ_REQUIRE(result.has_value(), "profile failed: " + tarn_fuzz::message_of(result));
      FUZZ_REQUIRE(*result == *expected.profile, "profile differs from the reference.\ngot:\n" + describe(*result) +
                                                     "expected:\n" + describe(*expected.profile));
    } else {
      FUZZ_REQUIRE(!result && result.error().message() == expected.message,
                   "expected the message '" + expected.message + "', got '" + tarn_fuzz::message_of(result) + "'");
    }
  }
  check_naming_functions(input);
  return 0;
}
