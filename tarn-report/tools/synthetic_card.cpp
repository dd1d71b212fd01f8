/*
 * Builds a made-up program for a many-tile card and simulates the cycle counters that a profiled
 * run of it would leave. The first half fills a schedule with allocations, phases and each tile's
 * lowered steps, which must agree on phase numbers and addresses. The second half turns those
 * steps into a profile layout and a block of 32-bit counters, either from explicit step lists or
 * from a profile card. Both ways share the same placement and simulation code. Random draws come
 * from fixed seeds, so equal arguments give equal data, but changing the number or order of draws
 * changes the values that follow.
 */
#include "synthetic_card.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "synthetic_commands.hpp"
#include "tarn/exchange/sans.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/runtime/card_profile.hpp"
#include "tarn/runtime/profile_steps.hpp"

namespace tarn_synthetic_card {
namespace {

using tarn_compiler::Allocation;
using tarn_compiler::AllocationKind;
using tarn_compiler::KernelCommand;
using tarn_compiler::LoweredTileStep;
using tarn_compiler::Phase;
using tarn_compiler::TensorId;
using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;

// A small deterministic generator, so that every run draws the same card.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // The state moves by a fixed odd step, so it passes through all 2^64 values before repeating;
  // the shifts and multiplications then scatter neighbouring states.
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

// Labels of the GEMM commands, layer by layer in turn.
const std::array<std::string, 3> kGemms{"attention projection GEMM", "MLP up projection GEMM",
                                        "MLP down projection GEMM"};

constexpr std::size_t kPhasesPerLayer = 4;  // exchange, GEMM, exchange, GeLU
// Marks an allocation that is never released.
constexpr std::size_t kOpen = std::numeric_limits<std::size_t>::max();
constexpr std::uint32_t kWeightBlock = 16384;
constexpr std::uint32_t kExchangeBlock = 8192;

// One tensor per role and layer, spread over the tiles.
enum Role : std::size_t { Weights = 1, Gathered = 2, Accumulator = 3, Staged = 4, Activation = 5, Logits = 6 };
// Ids stay distinct while layer numbers are below 100000: Gathered in layer 3 is 200003. The
// weights use the block number modulo 4 instead of a layer.
TensorId tensor(Role role, std::size_t layer) { return TensorId{role * 100000 + layer}; }

// Picks tiles 22, 45, 68 and so on. Allocation and scheduling both ask this function, so a tile
// without an activation tensor gets no command that writes one.
bool idles_in_gelu(std::size_t tile) { return tile % 23 == 22; }

// Where one tile keeps its tensors.
struct TileSlots {
  std::vector<std::uint32_t> weights;  // one per block; block b holds tensor Weights (b % 4)
  std::uint32_t gathered{};
  std::uint32_t accumulator{};
  std::uint32_t staged{};
  std::array<std::uint32_t, 2> activations{};
};

}  // namespace

// Allocations are made tile by tile first, with phase numbers worked out from the layer; the
// phases are then appended in the same order, four per layer. Changing the order or number of
// phases in the second part means changing the lifetimes in the first.
SyntheticProgram synthetic_program(std::size_t tiles, std::size_t layers) {
  SyntheticProgram out;
  auto& graph = out.graph;
  auto& schedule = graph.schedule;
  // Caps the count at the size of the card, since each logical tile is looked up in the topology
  // and stored in 16 bits.
  tiles = std::min<std::size_t>(tiles, tarn_exchange::kHb40TileCount);
  schedule.tile_count = static_cast<std::uint16_t>(tiles);
  const auto topology = tarn_exchange::Topology::hb40();
  const auto physical_of = [&](std::size_t tile) { return std::uint32_t{topology.logical_to_physical[tile]}; };

  // Memory: the allocator reuses addresses for tensors whose lives do not
  // meet; a slot is an address range handed out once and filled many times.
  std::vector<TileSlots> slots(tiles);
  // Four weight tensors are shared by all layers; the block loop and the GEMM inputs both choose
  // among them modulo 4.
  std::vector<tarn_package::Binding> weights(4);
  for (std::size_t w = 0; w < weights.size(); ++w) {
    weights[w] = {.name = "layer " + std::to_string(w) + " weights", .dtype = "f32", .shape = {}};
  }
  tarn_package::Binding logits{.name = "logits", .dtype = "f32", .shape = {}};
  // One generator serves all tiles in turn, with two draws per tile. Another draw would alter the
  // tiles after it.
  Random random(7);
  const std::size_t last_phase = layers * kPhasesPerLayer - 1;
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    const auto logical = static_cast<std::uint16_t>(tile);
    const std::uint32_t physical = physical_of(tile);
    const std::uint32_t row = physical / 64u;
    const std::uint32_t column = physical % 64u;
    // Each tile's memory is filled upwards from the end of the runtime's area; the cursor never
    // moves back.
    std::uint32_t cursor = kRuntimeEnd;
    const auto slot = [&](std::uint32_t size) {
      // Rounds up to a multiple of 64: a cursor at 100 gives address 128, and one already at 128
      // stays.
      const std::uint32_t address = (cursor + 63u) & ~63u;
      cursor = address + size;
      return address;
    };
    const auto allocate = [&](TensorId id, std::uint32_t address, std::uint32_t size, std::size_t live_from,
                              std::size_t live_until, AllocationKind kind) {
      schedule.allocations.push_back(Allocation{.tensor = id,
                                                .tile = logical,
                                                .address = address,
                                                .size = size,
                                                .live_from = live_from,
                                                .live_until = live_until,
                                                .kind = kind});
    };
    TileSlots& place = slots[tile];
    // Weight shards are larger on the middle rows and on the left half.
    const std::uint32_t centre = row > 11 ? 22 - row : row;
    // At least 4 blocks, so every tile holds a block of each of the four weight tensors, as the
    // GEMM commands need. Row 11 on the left half gets 19 to 21.
    const std::uint32_t blocks = 4 + centre + (column < 32 ? 4 : 0) + static_cast<std::uint32_t>(random.between(0, 2));
    for (std::uint32_t block = 0; block < blocks; ++block) {
      const std::uint32_t address = slot(kWeightBlock);
      place.weights.push_back(address);
      allocate(tensor(Weights, block % 4), address, kWeightBlock, 0, kOpen, AllocationKind::Home{});
      // Bindings name the physical tile, while allocations in the schedule name the logical one;
      // the address is the same in both.
      weights[block % 4].slices.push_back({.tile = physical, .tile_address = address, .size = kWeightBlock});
    }
    place.gathered = slot(kExchangeBlock);
    place.accumulator = slot(32768);
    place.staged = slot(16384);
    // Two slots, because an activation is still live when the next layer writes its own.
    place.activations = {slot(24576), slot(24576)};
    for (std::size_t layer = 0; layer < layers; ++layer) {
      // The end of a lifetime is the first phase that no longer needs the tensor. In layer 0 the
      // gathered block lives in phases 0 and 1, up to 2, and its slot is filled again from phase
      // 4.
      const std::size_t phase = layer * kPhasesPerLayer;
      allocate(tensor(Gathered, layer), place.gathered, kExchangeBlock, phase, phase + 2,
               AllocationKind::ExchangeStaging{phase});
      allocate(tensor(Accumulator, layer), place.accumulator, 32768, phase + 1, phase + 4, AllocationKind::Home{});
      allocate(tensor(Staged, layer), place.staged, 16384, phase + 2, phase + 4,
               AllocationKind::ExchangeStaging{phase + 2});
      if (!idles_in_gelu(tile)) {
        // Layer 0 is live from 3 to 8 and layer 1 from 7 to 12, so they overlap in phase 7 and
        // need different slots. Layer 2 starts at 11 and can take the first slot again.
        allocate(tensor(Activation, layer), place.activations[layer % 2], 24576, phase + 3, phase + 8,
                 AllocationKind::Home{});
      }
    }
    // About one tile in ten holds a piece of the logits, written in the last phase and kept open.
    if (random.between(0, 9) == 0) {
      const std::uint32_t address = slot(8192);
      allocate(tensor(Logits, 0), address, 8192, last_phase, kOpen, AllocationKind::Home{});
      logits.slices.push_back({.tile = physical, .tile_address = address, .size = 8192});
    }
    // This is physical tile 11 * 64 + 2 = 706, so a program with few tiles may not contain it. The
    // id 900 lies below the ids made by tensor(), and the lifetime is cut to the phases that
    // exist.
    if (row == 11 && column == 2) {  // the card's peak tile
      allocate(TensorId{900}, slot(98304), 98304, 3, std::min<std::size_t>(20, last_phase + 1), AllocationKind::Home{});
    }
  }
  // Moved after the tile loop, once the slices of all tiles have been added.
  graph.host_inputs = std::move(weights);
  graph.host_outputs = {std::move(logits)};

  // Phases and each tile's lowered program, side by side.
  out.programs.resize(tiles);
  for (std::size_t tile = 0; tile < tiles; ++tile) out.programs[tile].tile = static_cast<std::uint16_t>(tile);
  const auto exchange = [&](std::size_t layer, Role role) {
    // The index this phase will have once it is pushed at the end; pushing it earlier would give
    // the steps the wrong number.
    const std::size_t phase = schedule.phases.size();
    Phase::Exchange phase_record;
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      // Transfers form a ring: each tile sends to the next and the last one to tile 0.
      phase_record.transfers.push_back({.source_tile = static_cast<std::uint16_t>(tile),
                                        .destination_tile = static_cast<std::uint16_t>((tile + 1) % tiles),
                                        .tensor = tensor(role, layer),
                                        .bytes = kExchangeBlock});
      // Exchanges fall on even phases, so half the phase number counts them without gaps: phases
      // 0, 2, 4 are epochs 0, 1, 2.
      out.programs[tile].steps.push_back(LoweredTileStep::Exchange{
          .phase = phase, .epoch = phase / 2, .row = {tarn_exchange::sans(1), tarn_exchange::sans(0)}});
    }
    schedule.phases.push_back(std::move(phase_record));
  };
  const auto compute = [&](std::size_t op, KernelCommand command, std::uint32_t output_address,
                           std::vector<std::uint32_t> input_addresses, Phase::Compute& phase_record) {
    const std::size_t phase = schedule.phases.size();
    // Lowered before the command is moved into the phase below, since both need it. The phase
    // itself is pushed by the caller after all tiles, so each tile sees the same number.
    out.programs[command.tile].steps.push_back(
        lowered_command(command, {op}, phase, output_address, std::move(input_addresses)));
    phase_record.commands.push_back(std::move(command));
  };
  for (std::size_t layer = 0; layer < layers; ++layer) {
    const std::string layer_text = std::to_string(layer);
    exchange(layer, Gathered);
    // Operations are numbered in pairs: layer 3 has GEMM 6 and GeLU 7.
    Phase::Compute gemm{.op = {layer * 2}};
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      const std::uint32_t physical = physical_of(tile);
      // Labels repeat every 3 layers and weights every 4: layer 5 is an "MLP down projection GEMM"
      // that reads weight tensor 1. The addresses are the slots allocated above for the same
      // tensors.
      compute(layer * 2,
              KernelCommand{.tile = static_cast<std::uint16_t>(tile),
                            .output = tensor(Accumulator, layer),
                            .inputs = {tensor(Gathered, layer), tensor(Weights, layer % 4)},
                            .arguments = {64},
                            .specialization = gemm_specialization(),
                            .metadata = {{"label", kGemms[layer % kGemms.size()]},
                                         {"layer", layer_text},
                                         {"output_block_row", std::to_string(physical / 64u)},
                                         {"output_block_column", std::to_string(physical % 64u)}}},
              slots[tile].accumulator, {slots[tile].gathered, slots[tile].weights[layer % 4]}, gemm);
    }
    schedule.phases.push_back(std::move(gemm));
    exchange(layer, Staged);
    Phase::Compute gelu{.op = {layer * 2 + 1}};
    const std::size_t gelu_phase = schedule.phases.size();
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      if (idles_in_gelu(tile)) {
        // An idle tile still gets a step, so its program keeps pace with the others phase by
        // phase, but the phase records no command for it.
        out.programs[tile].steps.push_back(LoweredTileStep::IdleCompute{.op = {layer * 2 + 1}, .phase = gelu_phase});
        continue;
      }
      compute(layer * 2 + 1,
              KernelCommand{.tile = static_cast<std::uint16_t>(tile),
                            .output = tensor(Activation, layer),
                            .inputs = {tensor(Staged, layer)},
                            .specialization = {.operation = "gelu_c16_to_a8",
                                               .shape = {64, 64},
                                               .worker_count = 6,
                                               .role = "activation",
                                               .alignment = 32},
                            .metadata = {{"label", "layer " + layer_text + " GeLU"}, {"layer", layer_text}}},
              slots[tile].activations[layer % 2], {slots[tile].staged}, gelu);
    }
    schedule.phases.push_back(std::move(gelu));
  }
  return out;
}

namespace {

// Typical cycles of a step that does work (synchronisations wait instead).
std::uint64_t typical_cycles(ProfileStepKind kind, std::string_view operation, std::string_view kernel) {
  // Idle steps take as long as a compute step with a kernel other than the GEMM, because idle
  // tiles sit beside tiles running the GeLU.
  switch (kind) {
    case ProfileStepKind::Compute:
      return kernel == "gemm_f32_accumulate" ? 21000 : 5200;
    case ProfileStepKind::Idle:
      return 5200;
    case ProfileStepKind::Exchange:
      return operation.find("gemm") != std::string_view::npos ? 2400 : 900;
    case ProfileStepKind::Synchronization:
      break;
  }
  return 300;
}

// Writes the low 32 bits, lowest byte first. Dropping the upper bits is what makes the stored
// counter wrap: 2^32 + 16 is stored as 16.
void put_counter(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Where tile t's counters go: its physical number, offset in the profile
// region and encoding, given its step count.
struct TilePlace {
  std::uint32_t physical_tile;
  std::size_t file_offset;
  bool boundary_samples;
};

// Lays the tiles out one after another and leaves the total size in `region`, which the callers
// use to size the buffer.
template <class StepCount>
std::vector<TilePlace> place_tiles(const SyntheticProgram& program, StepCount&& step_count, std::size_t& region) {
  const auto topology = tarn_exchange::Topology::hb40();
  std::vector<TilePlace> places;
  region = 0;
  for (std::size_t t = 0; t < program.programs.size(); ++t) {
    const auto& tile_program = program.programs[t];
    // Logical tiles 7, 15, 23 and so on store separate start and end values; the others store
    // shared boundaries, so both encodings occur.
    const bool boundary_samples = tile_program.tile % 8 != 7;
    const std::size_t steps = step_count(t);
    // Shared boundaries need one value more than there are steps, separate samples two per step: 5
    // steps take 6 or 10 values.
    const std::size_t values = boundary_samples ? steps + 1 : 2 * steps;
    places.push_back({topology.logical_to_physical[tile_program.tile], region, boundary_samples});
    // Rounds each tile up to 16 bytes: 6 values are 24 bytes and take 32, 10 values are 40 and
    // take 48.
    region += (values * 4 + 15) / 16 * 16;
  }
  return places;
}

// Writes the counters of a run into `host_result`: step_of(t, k) gives the
// kind, operation and kernel of tile t's step k.
template <class StepCount, class StepOf>
void simulate(const std::vector<TilePlace>& places, std::size_t output_offset, StepCount&& step_count, StepOf&& step_of,
              std::uint32_t first_counter, std::vector<std::uint8_t>& host_result) {
  const std::size_t tiles = places.size();
  std::size_t most_steps = 0;
  for (std::size_t t = 0; t < tiles; ++t) most_steps = std::max(most_steps, step_count(t));
  // Unwrapped clocks, step by step over all tiles, so that synchronisations
  // can end together.
  std::vector<std::uint64_t> clock(tiles, first_counter);
  Random random(2024);
  for (std::size_t k = 0; k < most_steps; ++k) {
    // Found before any tile moves in this step, so all tiles see the same barrier. With clocks at
    // 100 and 130 it is 170.
    std::uint64_t barrier = 0;
    for (std::size_t tile = 0; tile < tiles; ++tile) barrier = std::max(barrier, clock[tile]);
    barrier += 40;
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      const TilePlace& place = places[tile];
      if (k >= step_count(tile)) continue;
      const auto [kind, operation, kernel] = step_of(tile, k);
      const std::size_t base = output_offset + place.file_offset;
      // Separate samples pay for a timestamp between two steps.
      const std::uint64_t start = clock[tile] + (place.boundary_samples || k == 0 ? 0 : 12);
      // This is the end of a synchronisation: the start is at most 12 cycles after the tile's
      // clock and the barrier at least 40, so tiles that synchronise in this step end together.
      std::uint64_t end = std::max(start, barrier);
      if (kind != ProfileStepKind::Synchronization) {
        const std::uint64_t row = place.physical_tile / 64u;
        const std::uint64_t centre = row > 11 ? 22 - row : row;
        std::uint64_t work = typical_cycles(kind, operation, kernel);
        // Middle rows work longer, in line with their extra weight blocks: on row 11 the GEMM
        // takes 21000 + 21000 * 11 / 40 = 26775 cycles before the random part.
        if (kernel == "gemm_f32_accumulate") work += work * centre / 40;
        // Varies the work by up to a tenth either way: 5200 becomes 4680 to 5720.
        end = start + random.between(work * 9 / 10, work * 11 / 10);
      }
      if (place.boundary_samples) {
        // Just the first step writes its start; later steps begin at the end stored before them.
        if (k == 0) put_counter(host_result, base, start);
        put_counter(host_result, base + 4 * (k + 1), end);
      } else {
        put_counter(host_result, base + 8 * k, start);
        put_counter(host_result, base + 8 * k + 4, end);
      }
      // Kept in 64 bits without wrapping, so that finding the latest tile stays right after the
      // stored counters have wrapped.
      clock[tile] = end;
    }
  }
}

// The host result begins with other outputs.
constexpr std::size_t kOutputOffset = 256;

struct StepFacts {
  ProfileStepKind kind;
  std::string_view operation;
  std::string_view kernel;
};

}  // namespace

// Builds explicit step lists for each tile. A `first_counter` near 2^32 makes the stored counters
// wrap during the run.
ProfiledRun simulate_profiled_run(const SyntheticProgram& program, std::uint32_t first_counter) {
  ProfiledRun run;
  run.layout.output_offset = kOutputOffset;
  std::vector<std::vector<ProfileStep>> steps;
  for (const auto& tile_program : program.programs) {
    steps.push_back(
        tarn_runtime::profile_steps(program.graph.schedule, tile_program, tarn_runtime::ProfileGranularity::Step)
            .steps);
  }
  const auto step_count = [&](std::size_t t) { return steps[t].size(); };
  std::size_t region = 0;
  const auto places = place_tiles(program, step_count, region);
  // The bytes before the output offset and the padding between tiles stay zero.
  run.host_result.assign(kOutputOffset + region, 0);
  simulate(
      places, kOutputOffset, step_count,
      [&](std::size_t t, std::size_t k) {
        const ProfileStep& step = steps[t][k];
        return StepFacts{step.kind, step.operation, step.kernel};
      },
      first_counter, run.host_result);
  // The step lists are moved out last, because the simulation reads their sizes and its string
  // views may point into them.
  for (std::size_t t = 0; t < places.size(); ++t) {
    run.layout.tiles.push_back({.physical_tile = places[t].physical_tile,
                                .file_offset = places[t].file_offset,
                                .steps = std::move(steps[t]),
                                .boundary_samples = places[t].boundary_samples});
  }
  return run;
}

// The same simulation, with steps read from a profile card instead of lists. If both describe the
// same steps, the counters come out equal, because placement and seed are the same.
CardRun simulate_card_run(const SyntheticProgram& program, std::size_t threads, std::uint32_t first_counter) {
  CardRun run{.card = tarn_runtime::profile_card(program.graph.schedule, program.programs,
                                                 tarn_runtime::ProfileGranularity::Step, {.threads = threads}),
              .layout = {.output_offset = kOutputOffset, .tiles = {}},
              .host_result = {}};
  const auto step_count = [&](std::size_t t) { return run.card.tile_step_count(t); };
  std::size_t region = 0;
  const auto places = place_tiles(program, step_count, region);
  run.host_result.assign(kOutputOffset + region, 0);
  simulate(
      places, kOutputOffset, step_count,
      [&](std::size_t t, std::size_t k) {
        const auto step = run.card.step(t, k);
        return StepFacts{step.kind, step.operation, step.kernel};
      },
      first_counter, run.host_result);
  // The layout carries no step lists here; the steps stay in the card, in the same tile order.
  for (const TilePlace& place : places) {
    run.layout.tiles.push_back({.physical_tile = place.physical_tile,
                                .file_offset = place.file_offset,
                                .boundary_samples = place.boundary_samples});
  }
  return run;
}

}  // namespace tarn_synthetic_card
