#include "synthetic_card.hpp"

#include "tarn/exchange/topology.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

namespace tarn_report_demo {
namespace {

using tarn_package::CycleSample;
using tarn_package::ProfileMetadata;
using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;

// A small deterministic generator, so that every run draws the same card.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [low, high].
  std::uint64_t between(std::uint64_t low, std::uint64_t high) { return low + next() % (high - low + 1); }

 private:
  std::uint64_t state_;
};

struct Template {
  ProfileStepKind kind;
  std::string operation;
  std::string kernel;
  std::vector<ProfileMetadata> metadata;
  std::uint64_t cycles;  // typical length
};

// Labels of the GEMM commands, layer by layer in turn.
const std::array<std::string, 3> GEMMS{"attention projection GEMM", "MLP up projection GEMM",
                                       "MLP down projection GEMM"};

std::vector<Template> layer_steps(std::size_t layer) {
  const std::string l = std::to_string(layer);
  const std::vector<ProfileMetadata> next_gemm{{"active", "true"},
                                               {"next_kernel", "gemm_f32_accumulate"},
                                               {"next_role", "inner-block-3"},
                                               {"next_layer", l}};
  const std::vector<ProfileMetadata> next_gelu{{"active", "true"},
                                               {"next_kernel", "gelu_c16_to_a8"},
                                               {"next_role", "activation"},
                                               {"next_layer", l}};
  auto exchange_gemm = next_gemm;
  exchange_gemm.insert(exchange_gemm.begin() + 1, {{"send_count", "2"},
                                                   {"receive_count", "2"},
                                                   {"send_bytes", "16384"},
                                                   {"receive_bytes", "16384"}});
  auto exchange_gelu = next_gelu;
  exchange_gelu.insert(exchange_gelu.begin() + 1, {{"send_count", "1"},
                                                   {"receive_count", "1"},
                                                   {"send_bytes", "4096"},
                                                   {"receive_bytes", "4096"}});
  return {
      {ProfileStepKind::Synchronization, "sync before exchange for gemm_f32_accumulate (inner-block-3)", "", next_gemm,
       300},
      {ProfileStepKind::Exchange, "exchange for gemm_f32_accumulate (inner-block-3)", "", exchange_gemm, 2400},
      {ProfileStepKind::Compute,
       GEMMS[layer % GEMMS.size()],
       "gemm_f32_accumulate",
       {{"role", "inner-block-3"}, {"shape", "64x64x64"}, {"worker_count", "6"}, {"active_commands", "1"},
        {"layer", l}},
       21000},
      {ProfileStepKind::Synchronization, "sync before exchange for gelu_c16_to_a8 (activation)", "", next_gelu, 300},
      {ProfileStepKind::Exchange, "exchange for gelu_c16_to_a8 (activation)", "", exchange_gelu, 900},
      {ProfileStepKind::Compute,
       "GeLU activation",
       "gelu_c16_to_a8",
       {{"role", "activation"}, {"shape", "64x64"}, {"worker_count", "6"}, {"active_commands", "1"}, {"layer", l}},
       5200},
  };
}

}  // namespace

tarn_package::ProfileReport synthetic_profile_report(const ProfileShape& shape) {
  tarn_package::ProfileReport report{.clock_hz = shape.clock_hz};
  report.tiles.resize(shape.tiles);
  const auto topology = tarn_exchange::Topology::hb40();
  for (std::size_t tile = 0; tile < shape.tiles; ++tile) {
    report.tiles[tile].physical_tile = topology.logical_to_physical[tile % topology.tile_count()];
    report.tiles[tile].samples.reserve(shape.steps_per_tile);
  }
  // Unwrapped per-tile clocks; the samples keep their low 32 bits.
  std::vector<std::uint64_t> clock(shape.tiles, shape.first_counter);
  Random random(2024);
  std::vector<Template> steps;
  for (std::size_t index = 0; index < shape.steps_per_tile; ++index) {
    const std::size_t layer = index / 6;
    if (index % 6 == 0) steps = layer_steps(layer);
    const Template& step = steps[index % 6];
    const std::uint64_t barrier = *std::max_element(clock.begin(), clock.end()) + 40;
    for (std::size_t tile = 0; tile < shape.tiles; ++tile) {
      ProfileStep profile_step{.local_index = static_cast<std::uint32_t>(index),
                               .phase = static_cast<std::uint32_t>(index / 3),
                               .epoch = step.kind == ProfileStepKind::Exchange ||
                                                step.kind == ProfileStepKind::Synchronization
                                            ? static_cast<std::uint32_t>(index / 3)
                                            : 0u,
                               .operation = step.operation,
                               .kind = step.kind,
                               .kernel = step.kernel,
                               .metadata = step.metadata};
      std::uint64_t end = 0;
      if (step.kind == ProfileStepKind::Synchronization) {
        end = barrier;  // every tile leaves the synchronisation together
      } else {
        // Work grows towards the middle rows of the card, plus noise.
        const std::uint64_t row = report.tiles[tile].physical_tile / 64u;
        const std::uint64_t centre = row > 11 ? 22 - row : row;
        const std::uint64_t work = step.cycles + step.cycles * centre / 40;
        end = clock[tile] + random.between(work * 9 / 10, work * 11 / 10);
      }
      // Some tiles have no GeLU to compute and wait.
      if (step.kernel == "gelu_c16_to_a8" && tile % 23 == 22) {
        profile_step.kind = ProfileStepKind::Idle;
        profile_step.operation = "idle during gelu_c16_to_a8 (activation)";
        profile_step.kernel.clear();
        profile_step.metadata = {{"active", "false"},
                                 {"scheduled_kernel", "gelu_c16_to_a8"},
                                 {"scheduled_role", "activation"},
                                 {"scheduled_shape", "64x64"}};
      }
      report.tiles[tile].samples.push_back(CycleSample{.step = std::move(profile_step),
                                                       .start_cycle = static_cast<std::uint32_t>(clock[tile]),
                                                       .end_cycle = static_cast<std::uint32_t>(end)});
      clock[tile] = end;
    }
  }
  return report;
}

tarn_runtime::ExecutableGraph synthetic_graph(std::size_t tiles) {
  using tarn_compiler::Allocation;
  using tarn_compiler::AllocationKind;
  using tarn_compiler::KernelCommand;
  using tarn_compiler::Phase;
  using tarn_compiler::TensorId;

  constexpr std::size_t LAYERS = 6;
  constexpr std::size_t PHASES_PER_LAYER = 4;  // exchange, GEMM, exchange, GeLU
  constexpr std::size_t OPEN = std::numeric_limits<std::size_t>::max();
  constexpr std::uint32_t WEIGHT_BLOCK = 16384;
  // Tensor numbers: one tensor per role and layer, spread over the tiles.
  const auto tensor = [](std::size_t role, std::size_t layer) { return TensorId{role * 100 + layer}; };
  enum Role : std::size_t { WEIGHTS = 1, GATHERED = 2, ACCUMULATOR = 3, STAGED = 4, ACTIVATION = 5, LOGITS = 6 };

  tarn_runtime::ExecutableGraph graph;
  auto& schedule = graph.schedule;
  schedule.tile_count = static_cast<std::uint16_t>(tiles);
  const auto topology = tarn_exchange::Topology::hb40();

  for (std::size_t layer = 0; layer < LAYERS; ++layer) {
    Phase::Compute gemm{.op = {layer * 2}};
    Phase::Compute gelu{.op = {layer * 2 + 1}};
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      const std::uint16_t physical = topology.logical_to_physical[tile];
      gemm.commands.push_back(KernelCommand{
          .tile = static_cast<std::uint16_t>(tile),
          .output = tensor(ACCUMULATOR, layer),
          .inputs = {tensor(GATHERED, layer), tensor(WEIGHTS, layer % 4)},
          .specialization = {.operation = "gemm_f32_accumulate", .shape = {64, 64, 64}, .worker_count = 6,
                             .role = "inner-block-3", .alignment = 32},
          .metadata = {{"label", GEMMS[layer % GEMMS.size()]},
                       {"layer", std::to_string(layer)},
                       {"output_block_row", std::to_string(physical / 64u)},
                       {"output_block_column", std::to_string(physical % 64u)}}});
      if (tile % 23 == 22) continue;  // no GeLU here: the tile idles
      gelu.commands.push_back(KernelCommand{
          .tile = static_cast<std::uint16_t>(tile),
          .output = tensor(ACTIVATION, layer),
          .inputs = {tensor(STAGED, layer)},
          .specialization = {.operation = "gelu_c16_to_a8", .shape = {64, 64}, .worker_count = 6,
                             .role = "activation", .alignment = 32},
          .metadata = {{"label", "layer " + std::to_string(layer) + " GeLU"}, {"layer", std::to_string(layer)}}});
    }
    schedule.phases.push_back(Phase::Exchange{});
    schedule.phases.push_back(std::move(gemm));
    schedule.phases.push_back(Phase::Exchange{});
    schedule.phases.push_back(std::move(gelu));
  }

  std::vector<tarn_package::Binding> weights(4);
  for (std::size_t layer = 0; layer < weights.size(); ++layer) {
    weights[layer] = {.name = "layer " + std::to_string(layer) + " weights", .dtype = "f32", .shape = {}};
  }
  tarn_package::Binding logits{.name = "logits", .dtype = "f32", .shape = {}};

  Random random(7);
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    const auto logical = static_cast<std::uint16_t>(tile);
    const std::uint32_t physical = topology.logical_to_physical[tile];
    const std::uint32_t row = physical / 64u;
    const std::uint32_t column = physical % 64u;
    // The allocator reuses addresses for tensors whose lives do not meet:
    // a slot is an address range handed out once and filled many times.
    std::uint32_t cursor = RUNTIME_END;
    const auto slot = [&](std::uint32_t size) {
      const std::uint32_t address = (cursor + 63u) & ~63u;
      cursor = address + size;
      return address;
    };
    const auto allocate = [&](TensorId id, std::uint32_t address, std::uint32_t size, std::size_t live_from,
                              std::size_t live_until, AllocationKind kind) {
      schedule.allocations.push_back(Allocation{.tensor = id, .tile = logical, .address = address, .size = size,
                                                .live_from = live_from, .live_until = live_until, .kind = kind});
    };
    // Weight shards are larger on the middle rows and on the left half.
    const std::uint32_t centre = row > 11 ? 22 - row : row;
    const std::uint32_t blocks =
        4 + centre + (column < 32 ? 4 : 0) + static_cast<std::uint32_t>(random.between(0, 2));
    for (std::uint32_t block = 0; block < blocks; ++block) {
      const std::uint32_t address = slot(WEIGHT_BLOCK);
      allocate(tensor(WEIGHTS, block % 4), address, WEIGHT_BLOCK, 0, OPEN, AllocationKind::Home{});
      weights[block % 4].slices.push_back({.tile = physical, .tile_address = address, .size = WEIGHT_BLOCK});
    }
    const std::uint32_t gathered = slot(8192);
    const std::uint32_t accumulator = slot(32768);
    const std::uint32_t staged = slot(16384);
    const std::uint32_t activations[2] = {slot(24576), slot(24576)};
    for (std::size_t layer = 0; layer < LAYERS; ++layer) {
      const std::size_t phase = layer * PHASES_PER_LAYER;
      allocate(tensor(GATHERED, layer), gathered, 8192, phase, phase + 2, AllocationKind::ExchangeStaging{phase});
      allocate(tensor(ACCUMULATOR, layer), accumulator, 32768, phase + 1, phase + 4, AllocationKind::Home{});
      allocate(tensor(STAGED, layer), staged, 16384, phase + 2, phase + 4,
               AllocationKind::ExchangeStaging{phase + 2});
      if (tile % 23 != 22) {
        allocate(tensor(ACTIVATION, layer), activations[layer % 2], 24576, phase + 3, phase + 8,
                 AllocationKind::Home{});
      }
    }
    if (random.between(0, 9) == 0) {
      const std::uint32_t address = slot(8192);
      allocate(tensor(LOGITS, 0), address, 8192, LAYERS * PHASES_PER_LAYER - 1, OPEN, AllocationKind::Home{});
      logits.slices.push_back({.tile = physical, .tile_address = address, .size = 8192});
    }
    if (row == 11 && column == 2) {  // one tile keeps a large scratch buffer: the card's peak
      allocate(TensorId{900}, slot(98304), 98304, 3, 20, AllocationKind::Home{});
    }
  }
  graph.host_inputs = std::move(weights);
  graph.host_outputs = {std::move(logits)};
  return graph;
}

}  // namespace tarn_report_demo
