// The allocator memory profile of a synthetic card-scale program: 1472
// tiles, N allocations spread evenly over them (a quarter of them staging
// buffers), one binding piece per ten allocations, and compute commands that
// write half the home tensors and read half the staged ones, so that every
// naming rule is exercised. Side by side with std::sort of the same
// allocations by (tile, address), on one and two threads, each with glibc's
// own settings, with fresh and with warm output memory (see OutputMemory).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tarn/exchange/topology.hpp"
#include "tarn/runtime/memory_profile.hpp"

namespace {

using tarn_compiler::Allocation;
using tarn_compiler::AllocationKind;
using tarn_compiler::KernelCommand;
using tarn_compiler::Phase;
using tarn_compiler::TensorId;

constexpr std::size_t kTiles = tarn_exchange::kHb40TileCount;
constexpr std::size_t kComputePhases = 32;  // each after an exchange phase
constexpr std::size_t kPiecesPerBinding = 100;

tarn_runtime::ExecutableGraph card_graph(std::size_t allocation_count) {
  tarn_runtime::ExecutableGraph graph;
  auto& schedule = graph.schedule;
  schedule.tile_count = static_cast<std::uint16_t>(kTiles);
  std::vector<Phase::Compute> computes(kComputePhases);
  schedule.allocations.reserve(allocation_count);

  for (std::size_t n = 0; n < allocation_count; ++n) {
    const auto tile = static_cast<std::uint16_t>(n % kTiles);
    const std::size_t slot = n / kTiles;
    const std::size_t compute = slot % kComputePhases;
    Allocation allocation{.tensor = TensorId{n},
                          .tile = tile,
                          .address = static_cast<std::uint32_t>(0x58000 + (slot * 0x340) % 0x8F000),
                          .size = 0x200,
                          .live_from = slot,
                          .live_until = slot + 8,
                          .kind = AllocationKind::Home{}};
    KernelCommand command{.tile = tile, .output = TensorId{n}, .specialization = {.operation = "gelu_f16"}};
    switch (n % 8) {
      case 0:
        command.specialization.operation = "gemm_f32_accumulate";
        command.metadata = {{"output_block_column", std::to_string(slot % 7)},
                            {"output_block_row", std::to_string(slot % 5)}};
        computes[compute].commands.push_back(std::move(command));
        break;
      case 1:
      case 4:
        command.metadata = {{"label", "layer " + std::to_string(compute) + " GeLU"}};
        computes[compute].commands.push_back(std::move(command));
        break;
      case 3:
      case 7:
        allocation.kind = AllocationKind::ExchangeStaging{2 * compute};
        if (n % 8 == 7) {
          command.output = TensorId{allocation_count + n};
          command.inputs = {TensorId{n}};
          computes[compute].commands.push_back(std::move(command));
        }
        break;
      default:
        break;
    }
    schedule.allocations.push_back(allocation);
  }
  for (auto& compute : computes) {
    schedule.phases.push_back(Phase::Exchange{});
    schedule.phases.push_back(std::move(compute));
  }

  const std::size_t pieces = allocation_count / 10;
  for (std::size_t first = 0; first < pieces; first += kPiecesPerBinding) {
    tarn_package::Binding binding{.name = "binding " + std::to_string(first / kPiecesPerBinding), .dtype = "f32"};
    for (std::size_t n = first; n < first + kPiecesPerBinding && n < pieces; ++n) {
      binding.slices.push_back({.tile = static_cast<std::uint32_t>((n * 7) % kTiles),
                                .tile_address = static_cast<std::uint32_t>(0x58000 + (n * 0x1100) % 0x8F000),
                                .size = 0x800});
    }
    auto& list = first % 3 == 0 ? graph.host_inputs : first % 3 == 1 ? graph.host_outputs : graph.outputs;
    list.push_back(std::move(binding));
  }
  return graph;
}

const tarn_runtime::ExecutableGraph& cached_graph(std::size_t allocation_count) {
  static std::map<std::size_t, tarn_runtime::ExecutableGraph> graphs;
  auto found = graphs.find(allocation_count);
  if (found == graphs.end()) found = graphs.emplace(allocation_count, card_graph(allocation_count)).first;
  return found->second;
}

// Output memory. Fresh: each iteration's output is freed and malloc_trim
// hands the free pages back to the system under paused timing, so the next
// one writes its output to pages never touched, as a run in a new process
// does; on this kind of machine first touch of a page costs more than the
// work that fills it. Warm: freed memory stays with the process, so
// outputs reuse pages already touched. Both sides pay the same way in each
// mode, and both free their output outside the timing.
// Default: glibc's own settings, untouched, as in a program that never
// calls mallopt; these runs are registered first, since the other modes'
// settings last for the rest of the process.
enum class OutputMemory : std::int64_t { Warm = 0, Fresh = 1, Default = 2 };

OutputMemory output_memory(const benchmark::State& state, std::size_t arg) {
  return static_cast<OutputMemory>(state.range(arg));
}

// Warm, freed memory stays in the process; fresh, the heaps of other
// threads give theirs back when a block of 64 KiB or more is freed (past
// the trim threshold), and malloc_trim gives back the main heap's. Blocks
// up to 32 MiB come from the heaps in both modes. Small blocks that the
// per-thread caches hold can keep part of another thread's heap in use, so
// the two-thread fresh runs touch fewer fresh pages than the one-thread
// ones; GLIBC_TUNABLES=glibc.malloc.tcache_count=0 makes them all fresh (and
// every small allocation slower, the profile's more than the sort's).
// False when the settings were no longer glibc's own (a default run after
// another mode's).
bool set_output_memory(OutputMemory memory) {
  static bool changed = false;
  if (memory == OutputMemory::Default) return !changed;
  changed = true;
  mallopt(M_TRIM_THRESHOLD, memory == OutputMemory::Warm ? INT_MAX : 128 << 10);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  return true;
}

void release_freed_memory(OutputMemory memory) {
  if (memory == OutputMemory::Fresh) malloc_trim(0);
}

void BM_AllocatorMemoryProfile(benchmark::State& state) {
  const auto allocation_count = static_cast<std::size_t>(state.range(0));
  const tarn_runtime::MemoryProfileOptions options{.threads = static_cast<std::size_t>(state.range(1))};
  const auto memory = output_memory(state, 2);
  const auto& graph = cached_graph(allocation_count);
  if (!set_output_memory(memory)) {
    state.SkipWithError("glibc's settings were changed by an earlier run");
    return;
  }
  // A first, untimed run leaves its freed memory to the warm ones.
  static_cast<void>(tarn_runtime::allocator_memory_profile(graph, options));
  release_freed_memory(memory);
  for (auto _ : state) {
    auto profile = tarn_runtime::allocator_memory_profile(graph, options);
    if (!profile) state.SkipWithError(profile.error().message().c_str());
    benchmark::DoNotOptimize(profile);
    state.PauseTiming();
    profile = tarn_package::memory_profile::MemoryProfile();
    release_freed_memory(memory);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(allocation_count));
}
// The yardstick: a copy of the same allocations sorted with std::sort by
// (tile, address), the least any profile in (tile, address) order has to
// do. The copy is its output: warm, one vector is refilled; otherwise it
// is a new vector each time.
void BM_SortAllocationsByTileAndAddress(benchmark::State& state) {
  const auto allocation_count = static_cast<std::size_t>(state.range(0));
  const auto memory = output_memory(state, 1);
  const auto& allocations = cached_graph(allocation_count).schedule.allocations;
  if (!set_output_memory(memory)) {
    state.SkipWithError("glibc's settings were changed by an earlier run");
    return;
  }
  std::vector<Allocation> warm(allocations);
  if (memory != OutputMemory::Warm) warm = std::vector<Allocation>();
  release_freed_memory(memory);
  for (auto _ : state) {
    std::vector<Allocation> fresh;
    auto& copy = memory != OutputMemory::Warm ? fresh : warm;
    copy.assign(allocations.begin(), allocations.end());
    std::sort(copy.begin(), copy.end(), [](const Allocation& left, const Allocation& right) {
      return left.tile != right.tile ? left.tile < right.tile : left.address < right.address;
    });
    benchmark::DoNotOptimize(copy.data());
    state.PauseTiming();
    // (`= {}` would keep the capacity.)
    fresh = std::vector<Allocation>();
    release_freed_memory(memory);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(allocation_count));
}
void timed(benchmark::internal::Benchmark* benchmark) {
  benchmark->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
}

void profile_args(benchmark::internal::Benchmark* benchmark, std::vector<std::int64_t> memory) {
  timed(benchmark->ArgNames({"allocations", "threads", "memory"})
            ->ArgsProduct({{100'000, 1'000'000}, {1, 2}, std::move(memory)}));
}

void sort_args(benchmark::internal::Benchmark* benchmark, std::vector<std::int64_t> memory) {
  timed(benchmark->ArgNames({"allocations", "memory"})->ArgsProduct({{100'000, 1'000'000}, std::move(memory)}));
}

// memory: 2 glibc's own settings, 1 fresh, 0 warm (see OutputMemory); the
// runs with glibc's own settings come first.
BENCHMARK(BM_AllocatorMemoryProfile)->Apply([](auto* benchmark) { profile_args(benchmark, {2}); });
BENCHMARK(BM_SortAllocationsByTileAndAddress)->Apply([](auto* benchmark) { sort_args(benchmark, {2}); });
BENCHMARK(BM_AllocatorMemoryProfile)->Apply([](auto* benchmark) { profile_args(benchmark, {1, 0}); });
BENCHMARK(BM_SortAllocationsByTileAndAddress)->Apply([](auto* benchmark) { sort_args(benchmark, {1, 0}); });

}  // namespace
