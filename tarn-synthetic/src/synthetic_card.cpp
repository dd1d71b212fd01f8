/*
 * Builds a repeatable synthetic card and simulates the cycle counters that a profiled run of it
 * would leave. synthetic_card makes the memory plan and the phases, synthetic_programs lowers them
 * by position, and both rely on four phases a layer in a fixed order. RunSimulation first squeezes
 * each step into one cost byte, then runs all clocks step by step to find where synchronisations
 * end, and then repeats them tile by tile to write the bytes. The two clock runs have to agree on
 * the number of every random draw. The simulate functions at the end feed it whole cards.
 */
#include "tarn/synthetic/synthetic_card.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/base/error.hpp"
#include "tarn/exchange/sans.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/card_layout.hpp"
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
using tarn_runtime::CardTileLayout;

// A small deterministic generator, so that every run draws the same card.
class Random {
 public:
  // The state is the seed plus kIncrement times the calls made so far, which is what lets nth()
  // compute a draw without making the ones before it.
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() { return mix(state_ += kIncrement); }
  // Uniform in [low, high].
  std::uint64_t between(std::uint64_t low, std::uint64_t high) { return between(low, high, next()); }
  // `value`, a draw of next(), as one in [low, high].
  static std::uint64_t between(std::uint64_t low, std::uint64_t high, std::uint64_t value) {
    // Needs low <= high, and a range short of all 64-bit values, or the divisor wraps to zero. For
    // [0, 2] the draw is taken modulo 3, so a value of 7 gives 1.
    return low + value % (high - low + 1);
  }
  // The value that next() gives on its (n+1)-th call on Random(seed).
  static std::uint64_t nth(std::uint64_t seed, std::uint64_t n) { return mix(seed + (n + 1) * kIncrement); }

 private:
  // Being odd, it takes the state through all 2^64 values before one repeats.
  static constexpr std::uint64_t kIncrement = 0x9E3779B97F4A7C15ull;
  // Each xor-shift and each multiplication by an odd constant can be undone, so two different
  // states cannot give the same draw.
  static std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
};

// Labels of the GEMM commands, layer by layer in turn.
const std::array<std::string, 3> kGemms{"attention projection GEMM", "MLP up projection GEMM",
                                        "MLP down projection GEMM"};

// Layer l owns phases 4l to 4l + 3. These are not the profile steps: an exchange phase gives two
// of those, so four phases make the kStepsPerLayer of six.
constexpr std::size_t kPhasesPerLayer = 4;  // exchange, GEMM, exchange, GeLU
// The end of life of a tensor that is kept to the end of the run: the weights and the logits.
constexpr std::size_t kOpen = std::numeric_limits<std::size_t>::max();
constexpr std::uint32_t kWeightBlock = 16384;
constexpr std::uint32_t kExchangeBlock = 8192;

// One tensor per role and layer, spread over the tiles.
enum Role : std::size_t { Weights = 1, Gathered = 2, Accumulator = 3, Staged = 4, Activation = 5, Logits = 6 };
// Ids stay distinct between roles while there are at most 100000 layers: Gathered in layer 3 is
// 200003. Weights take the layer modulo 4, so four ids serve the whole card.
TensorId tensor(Role role, std::size_t layer) { return TensorId{role * 100000 + layer}; }

// Tiles 22, 45, 68 and so on are left out of the GeLU command lists. gelu_position has to skip the
// same tiles: tile 23 stands at 23 - 1 = 22, tile 46 at 46 - 2 = 44. If one changes without the
// other, the lookup in synthetic_programs stops with an internal error.
bool idles_in_gelu(std::size_t tile) { return tile % 23 == 22; }
// Where a tile's command stands in a GeLU phase: after those of the tiles
// before it, less the ones that idle.
std::size_t gelu_position(std::size_t tile) { return tile - tile / 23; }

}  // namespace

// Works in two passes: the first lays out each tile's memory and records when each tensor lives,
// the second lists the phases those lifetimes count in. A phase added to or moved within a layer
// has to be matched in the live_from and live_until numbers, and in synthetic_programs.
SyntheticCard synthetic_card(std::size_t tiles, std::size_t layers) {
  SyntheticCard out;
  out.layers = layers;
  auto& graph = out.graph;
  auto& schedule = graph.schedule;
  // The cut comes before all else, so that the 16-bit tile numbers lose nothing and the topology's
  // table is not read past its end.
  tiles = std::min<std::size_t>(tiles, tarn_exchange::kHb40TileCount);
  schedule.tile_count = static_cast<std::uint16_t>(tiles);
  const auto topology = tarn_exchange::Topology::hb40();
  const auto physical_of = [&](std::size_t tile) { return std::uint32_t{topology.logical_to_physical[tile]}; };

  // Memory: the allocator reuses addresses for tensors whose lives do not
  // meet; a slot is an address range handed out once and filled many times.
  out.tiles.resize(tiles);
  std::vector<tarn_package::Binding> weights(4);
  for (std::size_t w = 0; w < weights.size(); ++w) {
    weights[w] = {.name = "layer " + std::to_string(w) + " weights", .dtype = "f32", .shape = {}};
  }
  tarn_package::Binding logits{.name = "logits", .dtype = "f32", .shape = {}};
  // The fixed seed gives the same card on every call. Each tile takes exactly two draws, one for
  // its weight blocks and one for the logits, so a tile's layout does not depend on how many tiles
  // follow it.
  Random random(7);
  const std::size_t last_phase = layers * kPhasesPerLayer - 1;
  // At most 21 weight blocks, four tensors a layer, logits and the scratch
  // buffer a tile: room for the longest list the graph holds, so that it is
  // never copied as it grows.
  schedule.allocations.reserve(tiles * (21 + layers * 4 + 2));
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    const auto logical = static_cast<std::uint16_t>(tile);
    const std::uint32_t physical = physical_of(tile);
    // Position on the card comes from the physical number, 64 tiles to a row. Allocations are
    // filed under the logical number, while the slices of host inputs and outputs carry the
    // physical one.
    const std::uint32_t row = physical / 64u;
    const std::uint32_t column = physical % 64u;
    std::uint32_t cursor = kRuntimeEnd;
    // Hands out addresses upwards from the end of the runtime image, rounded up to 64: a cursor at
    // 100 gives 128. Nothing is given back, so reuse comes from several tensors naming the same
    // slot.
    const auto slot = [&](std::uint32_t size) {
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
    TileAddresses& place = out.tiles[tile];
    // Weight shards are larger on the middle rows and on the left half.
    const std::uint32_t centre = row > 11 ? 22 - row : row;
    // centre falls from 11 on row 11 to 0 on rows 0 and 22. Row 11 on the left half therefore gets
    // 4 + 11 + 4 = 19 blocks plus a draw of up to 2, the 21 that the reservation above counts on.
    // The constant 4 gives each tile at least one block of each of the four weights.
    const std::uint32_t blocks = 4 + centre + (column < 32 ? 4 : 0) + static_cast<std::uint32_t>(random.between(0, 2));
    for (std::uint32_t block = 0; block < blocks; ++block) {
      const std::uint32_t address = slot(kWeightBlock);
      // The GEMMs read just the first four blocks. Later ones take up memory and add slices to the
      // host inputs, under the same four tensor ids in turn.
      if (block < place.weights.size()) place.weights[block] = address;
      allocate(tensor(Weights, block % 4), address, kWeightBlock, 0, kOpen, AllocationKind::Home{});
      weights[block % 4].slices.push_back({.tile = physical, .tile_address = address, .size = kWeightBlock});
    }
    // From here on one slot serves all layers, so each size has to match the size given to
    // allocate for the same tensor below.
    place.gathered = slot(kExchangeBlock);
    place.accumulator = slot(32768);
    place.staged = slot(16384);
    // Two slots in turn, because an activation lives from phase 4l + 3 to 4l + 8 and the next
    // layer's begins at 4l + 7, before that. The layer after it, which reuses the slot, begins at
    // 4l + 11.
    place.activations = {slot(24576), slot(24576)};
    for (std::size_t layer = 0; layer < layers; ++layer) {
      const std::size_t phase = layer * kPhasesPerLayer;
      // Lives from the exchange that fills it to just past the GEMM that reads it. The next tensor
      // at this address begins at phase + 4, so the two do not meet. The accumulator and the
      // staged block below keep the same rule, with gaps of their own.
      allocate(tensor(Gathered, layer), place.gathered, kExchangeBlock, phase, phase + 2,
               AllocationKind::ExchangeStaging{phase});
      allocate(tensor(Accumulator, layer), place.accumulator, 32768, phase + 1, phase + 4, AllocationKind::Home{});
      allocate(tensor(Staged, layer), place.staged, 16384, phase + 2, phase + 4,
               AllocationKind::ExchangeStaging{phase + 2});
      // An idle tile records no activation, though its two slots are still set aside, so the
      // addresses after them do not depend on whether the tile idles.
      if (!idles_in_gelu(tile)) {
        allocate(tensor(Activation, layer), place.activations[layer % 2], 24576, phase + 3, phase + 8,
                 AllocationKind::Home{});
      }
    }
    // About one tile in ten holds a piece of the logits, from the last GeLU phase on. The draw is
    // made for each tile whatever its outcome, which keeps later tiles' draws in place.
    if (random.between(0, 9) == 0) {
      const std::uint32_t address = slot(8192);
      allocate(tensor(Logits, 0), address, 8192, last_phase, kOpen, AllocationKind::Home{});
      logits.slices.push_back({.tile = physical, .tile_address = address, .size = 8192});
    }
    if (row == 11 && column == 2) {  // the card's peak tile
      // The id 900 lies below all those tensor() makes, which start at 100000. The buffer is given
      // up at phase 20, or one past the last phase on a shorter card: two layers have phases 0 to
      // 7, so it ends at 8.
      allocate(TensorId{900}, slot(98304), 98304, 3, std::min<std::size_t>(20, last_phase + 1), AllocationKind::Home{});
    }
  }
  graph.host_inputs = std::move(weights);
  graph.host_outputs = {std::move(logits)};

  // Phases: the commands are listed in tile order.
  schedule.phases.reserve(layers * kPhasesPerLayer);
  // The transfers form a ring: the last tile sends to tile 0, and on a card of one tile that tile
  // sends to itself.
  const auto exchange = [&](std::size_t layer, Role role) {
    Phase::Exchange phase_record;
    phase_record.transfers.reserve(tiles);
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      phase_record.transfers.push_back({.source_tile = static_cast<std::uint16_t>(tile),
                                        .destination_tile = static_cast<std::uint16_t>((tile + 1) % tiles),
                                        .tensor = tensor(role, layer),
                                        .bytes = kExchangeBlock});
    }
    // A phase's number is its place in this list, so the order of the pushes in the loop below is
    // what the lifetimes and the lookups by phase number rest on.
    schedule.phases.push_back(std::move(phase_record));
  };
  for (std::size_t layer = 0; layer < layers; ++layer) {
    const std::string layer_text = std::to_string(layer);
    exchange(layer, Gathered);
    // Operations are numbered two to a layer, the GEMM 2l and the GeLU 2l + 1. synthetic_programs
    // works out the same numbers again for its steps.
    Phase::Compute gemm{.op = {layer * 2}};
    gemm.commands.reserve(tiles);
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      const std::uint32_t physical = physical_of(tile);
      // Metadata entry by entry, not from a list of pairs: GCC 12 frees
      // such a list's texts twice when a later one fails to allocate.
      KernelCommand& command =
          gemm.commands.emplace_back(KernelCommand{.tile = static_cast<std::uint16_t>(tile),
                                                   .output = tensor(Accumulator, layer),
                                                   .inputs = {tensor(Gathered, layer), tensor(Weights, layer % 4)},
                                                   .arguments = {64},
                                                   .specialization = gemm_specialization()});
      command.metadata.emplace("label", kGemms[layer % kGemms.size()]);
      command.metadata.emplace("layer", layer_text);
      command.metadata.emplace("output_block_row", std::to_string(physical / 64u));
      command.metadata.emplace("output_block_column", std::to_string(physical % 64u));
    }
    schedule.phases.push_back(std::move(gemm));
    exchange(layer, Staged);
    Phase::Compute gelu{.op = {layer * 2 + 1}};
    gelu.commands.reserve(tiles);
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      // Adds no placeholder, so from tile 23 on a command's position in this list is smaller than
      // its tile number.
      if (idles_in_gelu(tile)) continue;
      KernelCommand& command =
          gelu.commands.emplace_back(KernelCommand{.tile = static_cast<std::uint16_t>(tile),
                                                   .output = tensor(Activation, layer),
                                                   .inputs = {tensor(Staged, layer)},
                                                   .specialization = {.operation = std::string(kGeluKernel),
                                                                      .shape = {64, 64},
                                                                      .worker_count = 6,
                                                                      .role = "activation",
                                                                      .alignment = 32}});
      command.metadata.emplace("label", "layer " + layer_text + " GeLU");
      command.metadata.emplace("layer", layer_text);
    }
    schedule.phases.push_back(std::move(gelu));
  }
  return out;
}

std::vector<tarn_compiler::LoweredTileProgram> synthetic_programs(const SyntheticCard& card, std::size_t first,
                                                                  std::size_t last) {
  // Cutting last first and then returning on an empty or reversed range keeps last - first from
  // wrapping, also where first lies past the card.
  last = std::min(last, card.tile_count());
  std::vector<tarn_compiler::LoweredTileProgram> programs;
  if (first >= last) return programs;
  programs.resize(last - first);
  const auto& phases = card.graph.schedule.phases;
  // The tile's command in a compute phase: `position` in its list.
  const auto command = [&](std::size_t phase, std::size_t position, std::size_t tile) -> const KernelCommand& {
    const auto& commands = std::get<Phase::Compute>(phases[phase]).commands;
    // The position is worked out, not searched for, so the command found there has to be checked
    // as belonging to this tile. Otherwise a change in the order of the phases' lists would lower
    // another tile's work unnoticed.
    if (position >= commands.size() || commands[position].tile != tile) {
      tarn::internal_error("synthetic card: a compute phase lists its commands out of tile order");
    }
    return commands[position];
  };
  for (std::size_t tile = first; tile < last; ++tile) {
    tarn_compiler::LoweredTileProgram& program = programs[tile - first];
    program.tile = static_cast<std::uint16_t>(tile);
    program.steps.reserve(card.layers * kPhasesPerLayer);
    const TileAddresses& place = card.tiles[tile];
    // Exchanges stand on even phases, so halving the phase numbers them in sequence: phases 0, 2,
    // 4 and 6 are epochs 0 to 3.
    const auto exchange = [&](std::size_t phase) {
      program.steps.push_back(LoweredTileStep::Exchange{
          .phase = phase, .epoch = phase / 2, .row = {tarn_exchange::sans(1), tarn_exchange::sans(0)}});
    };
    for (std::size_t layer = 0; layer < card.layers; ++layer) {
      const std::size_t phase = layer * kPhasesPerLayer;
      exchange(phase);
      // The GEMM list has an entry for each tile, so the tile number is the position. The input
      // addresses follow the order of the command's inputs, gathered block first and then weights.
      program.steps.push_back(lowered_command(command(phase + 1, tile, tile), {layer * 2}, phase + 1, place.accumulator,
                                              {place.gathered, place.weights[layer % 4]}));
      exchange(phase + 2);
      if (idles_in_gelu(tile)) {
        // The idle step keeps all tiles at the same number of steps a layer. Without it, dividing
        // a step number by kStepsPerLayer would no longer give the layer, and synchronisations
        // would stand at different step numbers on different tiles.
        program.steps.push_back(LoweredTileStep::IdleCompute{.op = {layer * 2 + 1}, .phase = phase + 3});
      } else {
        program.steps.push_back(lowered_command(command(phase + 3, gelu_position(tile), tile), {layer * 2 + 1},
                                                phase + 3, place.activations[layer % 2], {place.staged}));
      }
    }
  }
  return programs;
}

SyntheticProgram synthetic_program(std::size_t tiles, std::size_t layers) {
  SyntheticCard card = synthetic_card(tiles, layers);
  // The programs are lowered from card.graph, so they must be made before the graph is moved out
  // below.
  auto programs = synthetic_programs(card, 0, card.tile_count());
  return {.graph = std::move(card.graph), .programs = std::move(programs)};
}

namespace {

// Typical cycles of a step that does work (synchronisations wait instead).
std::uint64_t typical_cycles(ProfileStepKind kind, bool gemm_operation, bool gemm_kernel) {
  // The GEMM operation flag matters to exchanges alone and the kernel flag to compute steps alone.
  // The 300 after the switch is not reached from step_end, which settles synchronisations before
  // it asks.
  switch (kind) {
    case ProfileStepKind::Compute:
      return gemm_kernel ? 21000 : 5200;
    case ProfileStepKind::Idle:
      return 5200;
    case ProfileStepKind::Exchange:
      return gemm_operation ? 2400 : 900;
    case ProfileStepKind::Synchronization:
      break;
  }
  return 300;
}

// What a step's simulated time depends on, in one byte: its kind (two
// bits), whether its operation names a GEMM, whether its kernel is the
// GEMM's, and the number of the factor that slows it (0: none).
constexpr std::uint8_t kGemmOperationBit = 4;
constexpr std::uint8_t kGemmKernelBit = 8;
// Bits 0 and 1 hold the kind, bit 2 the operation flag, bit 3 the kernel flag, and bits 4 to 7 the
// factor's number: factor number 2 adds 0x20.
constexpr unsigned kFactorShift = 4;
// Tests one kind for all of them, which holds as long as Idle has the greatest value in the
// enumeration.
static_assert(static_cast<std::uint8_t>(ProfileStepKind::Idle) < kGemmOperationBit, "every kind fits in two bits");
static_assert(kMostSlowdownFactors <= 0xFFu >> kFactorShift, "every factor's number fits in the high bits");

// Leaves the factor's bits at zero, for RunSimulation::add to fill in. The search for "gemm" is
// case-sensitive, and the kernel has to match in full.
std::uint8_t step_cost(ProfileStepKind kind, std::string_view operation, std::string_view kernel) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) |
                                   (operation.find("gemm") != std::string_view::npos ? kGemmOperationBit : 0) |
                                   (kernel == kGemmKernel ? kGemmKernelBit : 0));
}

ProfileStepKind kind_of(std::uint8_t cost) { return static_cast<ProfileStepKind>(cost & 3u); }

// Where a tile's step k starts, its previous step having ended at `clock`.
std::uint64_t step_start(const CardTileLayout& tile, std::size_t k, std::uint64_t clock) {
  // Separate samples pay for a timestamp between two steps.
  return clock + (tile.boundary_samples || k == 0 ? 0 : 12);
}

// Each step but a synchronisation uses up exactly one random draw. Both clock runs number their
// draws by this test, so it has to agree with the steps for which step_end reads a draw.
bool draws(std::uint8_t cost) { return kind_of(cost) != ProfileStepKind::Synchronization; }

// Stores the low 32 bits, lowest byte first. This is where the 64-bit clocks wrap: 0x100000010 is
// written as 0x10.
void put_counter(std::uint8_t* bytes, std::uint64_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The host result begins with other outputs.
constexpr std::size_t kOutputOffset = 256;

// What a step's cost byte is made from.
struct StepText {
  ProfileStepKind kind;
  // Views that own nothing: the texts must outlive the StepText.
  std::string_view operation;
  std::string_view kernel;
};

// A sorted copy.
std::vector<std::size_t> sorted(std::vector<std::size_t> values) {
  std::sort(values.begin(), values.end());
  return values;
}

// The first value that two sorted lists of values below `count` share,
// where an empty list stands for every value.
std::optional<std::size_t> first_shared(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b,
                                        std::size_t count) {
  // Both lists stand for everything here, so 0 is the first shared value if there is one at all.
  // After this test at most one list is empty, and the front of the other is its smallest value.
  if (a.empty() && b.empty()) return count == 0 ? std::nullopt : std::optional<std::size_t>(0);
  if (a.empty()) return b.front();
  if (b.empty()) return a.front();
  // Moves past the smaller head until the two meet: {1, 4, 6} and {2, 4} drop 1, then 2, and
  // return 4. Unsorted lists would make it miss matches.
  for (auto x = a.begin(), y = b.begin(); x != a.end() && y != b.end();) {
    if (*x == *y) return *x;
    if (*x < *y) {
      ++x;
    } else {
      ++y;
    }
  }
  return std::nullopt;
}

bool lists(const std::vector<std::size_t>& sorted_values, std::size_t value) {
  return sorted_values.empty() || std::binary_search(sorted_values.begin(), sorted_values.end(), value);
}

// A slowdown's factor in lowest terms.
std::pair<std::uint32_t, std::uint32_t> lowest_terms(const Slowdown& slowdown) {
  // Brings 4/2 and 2/1 to the same pair. The denominator must not be zero, which check_variation
  // makes sure of before either caller gets here.
  const std::uint32_t divisor = std::gcd(slowdown.numerator, slowdown.denominator);
  return {slowdown.numerator / divisor, slowdown.denominator / divisor};
}

// "slowdown 2" or "slowdowns 0 and 3" before the reason; the reason alone
// where no slowdown is at fault.
std::string fault_message(const std::vector<std::size_t>& slowdowns, const std::string& reason) {
  if (slowdowns.empty()) return reason;
  std::string text = slowdowns.size() == 1 ? "slowdown " : "slowdowns ";
  for (std::size_t n = 0; n < slowdowns.size(); ++n) text += (n > 0 ? " and " : "") + std::to_string(slowdowns[n]);
  return text + reason;
}

}  // namespace

// The base class is built first, so the message is made from both arguments before the members
// move them away.
VariationFault::VariationFault(std::vector<std::size_t> slowdowns, std::string reason)
    : tarn::Error(fault_message(slowdowns, reason)), slowdowns_(std::move(slowdowns)), reason_(std::move(reason)) {}

// Looks at each slowdown alone, then at pairs, then at the number of factors. The order matters:
// the later stages rely on denominators that are not zero and on tiles and layers within the run.
std::expected<void, VariationFault> check_variation(const RunVariation& variation, std::size_t tiles,
                                                    std::size_t layers) {
  const auto& slowdowns = variation.slowdowns;
  const auto fault = [](std::vector<std::size_t> at_fault, std::string reason) {
    return std::unexpected(VariationFault(std::move(at_fault), std::move(reason)));
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> factors;
  for (std::size_t n = 0; n < slowdowns.size(); ++n) {
    const Slowdown& slowdown = slowdowns[n];
    if (slowdown.kernel.empty()) return fault({n}, " names no kernel");
    // Compares by multiplying in 64 bits, so neither rounding nor overflow plays a part. 1/64
    // passes as 64 < 64 is false, 65/1 fails as 65 > 64, and a numerator of 0 fails the first
    // comparison.
    if (slowdown.denominator == 0 ||
        std::uint64_t{slowdown.numerator} * kMostSlowdown < std::uint64_t{slowdown.denominator} ||
        std::uint64_t{slowdown.numerator} > std::uint64_t{kMostSlowdown} * slowdown.denominator) {
      return fault({n}, ": factor " + std::to_string(slowdown.numerator) + "/" + std::to_string(slowdown.denominator) +
                            " is not from 1/" + std::to_string(kMostSlowdown) + " to " + std::to_string(kMostSlowdown));
    }
    for (const std::size_t tile : slowdown.tiles) {
      if (tile >= tiles) {
        return fault({n}, ": tile " + std::to_string(tile) + " is past the run's " + std::to_string(tiles) + " tiles");
      }
    }
    for (const std::size_t layer : slowdown.layers) {
      if (layer >= layers) {
        return fault({n},
                     ": layer " + std::to_string(layer) + " is past the run's " + std::to_string(layers) + " layers");
      }
    }
    factors.push_back(lowest_terms(slowdown));
  }
  std::vector<std::vector<std::size_t>> tile_lists;
  std::vector<std::vector<std::size_t>> layer_lists;
  for (const Slowdown& slowdown : slowdowns) {
    tile_lists.push_back(sorted(slowdown.tiles));
    layer_lists.push_back(sorted(slowdown.layers));
  }
  for (std::size_t a = 0; a < slowdowns.size(); ++a) {
    for (std::size_t b = a + 1; b < slowdowns.size(); ++b) {
      // A step has one kernel, so slowdowns of different kernels cannot meet on it.
      if (slowdowns[a].kernel != slowdowns[b].kernel) continue;
      const auto tile = first_shared(tile_lists[a], tile_lists[b], tiles);
      const auto layer = first_shared(layer_lists[a], layer_lists[b], layers);
      // A slowdown covers each of its tiles in each of its layers, so sharing one tile and one
      // layer is enough to share a step. Tiles {1, 2} in layer 0 and tile 2 in all layers clash on
      // tile 2 in layer 0. Whether the kernel runs there is not looked at.
      if (tile && layer) {
        return fault({a, b}, " both slow kernel " + slowdowns[a].kernel + " on tile " + std::to_string(*tile) +
                                 " in layer " + std::to_string(*layer));
      }
    }
  }
  // std::unique drops equal neighbours only, hence the sort. Factors are compared in lowest terms,
  // so 2/1 and 4/2 count once.
  std::sort(factors.begin(), factors.end());
  if (static_cast<std::size_t>(std::unique(factors.begin(), factors.end()) - factors.begin()) > kMostSlowdownFactors) {
    return fault({}, "more than " + std::to_string(kMostSlowdownFactors) + " distinct slowdown factors");
  }
  return {};
}

RunVariation imbalance_variation(std::uint64_t seed, std::size_t tiles, std::size_t layers) {
  RunVariation variation;
  tiles = std::min<std::size_t>(tiles, tarn_exchange::kHb40TileCount);
  // Without tiles or layers there is nothing to slow, and the upper bounds tiles - 1 and layers -
  // 1 below would wrap.
  if (tiles == 0 || layers == 0) return variation;
  // A stream of its own, apart from the step times drawn from the same seed.
  Random random(seed ^ 0x1B5A1A4CE5EEDull);
  std::vector<std::size_t> slowed;
  for (std::size_t layer = 0; layer < layers; ++layer) {
    if (random.between(0, 3) == 0) slowed.push_back(layer);
  }
  // Where no layer came up, one more draw picks one, so that the variation is not empty.
  if (slowed.empty()) slowed.push_back(random.between(0, layers - 1));
  for (const std::size_t layer : slowed) {
    Slowdown& slowdown = variation.slowdowns.emplace_back(Slowdown{.kernel = std::string(kGemmKernel),
                                                                   .numerator = kImbalanceFactor,
                                                                   .denominator = 1,
                                                                   .tiles = {},
                                                                   .layers = {layer}});
    // The count must not exceed the number of tiles, or the search for distinct tiles below would
    // not end.
    const std::size_t count = random.between(1, std::min<std::size_t>(3, tiles));
    // A tile drawn twice is drawn again. The number of draws may thus differ between layers, but
    // it follows from the arguments alone, so the result still repeats.
    while (slowdown.tiles.size() < count) {
      const std::size_t tile = random.between(0, tiles - 1);
      if (std::find(slowdown.tiles.begin(), slowdown.tiles.end(), tile) == slowdown.tiles.end()) {
        slowdown.tiles.push_back(tile);
      }
    }
    std::sort(slowdown.tiles.begin(), slowdown.tiles.end());
  }
  return variation;
}

// Checks the variation, numbers its factors and gives each tile its place in the host result and
// in costs_. It does so from the step counts alone, so layout() and host_result_size() hold before
// any tile is added.
RunSimulation::RunSimulation(std::span<const std::size_t> step_counts, std::uint32_t first_counter,
                             RunVariation variation)
    : first_counter_(first_counter), seed_(variation.seed), layout_{.output_offset = kOutputOffset, .tiles = {}} {
  const auto topology = tarn_exchange::Topology::hb40();
  if (step_counts.size() > topology.tile_count()) tarn::internal_error("synthetic run: more tiles than the card has");
  const std::size_t most_steps = step_counts.empty() ? 0 : *std::max_element(step_counts.begin(), step_counts.end());
  // Rounded up, so that a layer begun counts: 13 steps make 3 layers.
  const std::size_t layers = (most_steps + kStepsPerLayer - 1) / kStepsPerLayer;
  if (auto checked = check_variation(variation, step_counts.size(), layers); !checked) {
    tarn::internal_error("synthetic run: " + checked.error().message());
  }
  slowdowns_ = std::move(variation.slowdowns);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> factors;
  for (Slowdown& slowdown : slowdowns_) {
    slowdown.tiles = sorted(std::move(slowdown.tiles));
    slowdown.layers = sorted(std::move(slowdown.layers));
    const auto factor = lowest_terms(slowdown);
    // Equal factors share a number, in order of first appearance: 2/1, 3/2 and 4/2 get 1, 2 and 1.
    // Numbers start at 1 because 0 in a cost byte means not slowed.
    auto known = std::find(factors.begin(), factors.end(), factor);
    if (known == factors.end()) known = factors.insert(known, factor);
    factor_of_.push_back(static_cast<std::uint8_t>(known - factors.begin() + 1));
  }
  for (const auto& [numerator, denominator] : factors) factors_.push_back({numerator, denominator});
  std::size_t region = 0;
  std::size_t steps = 0;
  for (std::size_t t = 0; t < step_counts.size(); ++t) {
    // Every eighth tile stores a separate start and end per step.
    const bool boundary_samples = t % 8 != 7;
    // With shared boundaries, n steps need n + 1 values, otherwise two each: 120 steps take 121 or
    // 240.
    const std::size_t values = boundary_samples ? step_counts[t] + 1 : 2 * step_counts[t];
    layout_.tiles.push_back({.physical_tile = topology.logical_to_physical[t],
                             .file_offset = region,
                             .boundary_samples = boundary_samples});
    tiles_.push_back({.first_step = steps, .steps = step_counts[t]});
    // Four bytes a value, rounded up to 16: 121 values are 484 bytes and take 496. The offsets
    // count from output_offset, not from the start of the host result.
    region += (values * 4 + 15) / 16 * 16;
    steps += step_counts[t];
  }
  host_result_size_ = kOutputOffset + region;
  costs_.resize(steps);
}

// Turns the next tile's steps into cost bytes, all that is kept of them. The tile's number is the
// count of tiles added so far, so the order of the calls decides which tile the steps and the
// slowdowns belong to.
template <class StepOf>
void RunSimulation::add(std::size_t steps, StepOf&& step_of) {
  if (tiles_added_ == tiles_.size()) tarn::internal_error("synthetic run: more tiles than stated");
  const Tile& tile = tiles_[tiles_added_];
  if (steps != tile.steps) tarn::internal_error("synthetic run: a tile's step count is not the one stated");
  tile_slowdowns_.clear();
  // Picks out this tile's slowdowns once, so that the loop over its steps tests just those few.
  for (std::size_t n = 0; n < slowdowns_.size(); ++n) {
    if (lists(slowdowns_[n].tiles, tiles_added_)) tile_slowdowns_.push_back(n);
  }
  for (std::size_t k = 0; k < steps; ++k) {
    const StepText step = step_of(k);
    std::uint8_t cost = step_cost(step.kind, step.operation, step.kernel);
    for (const std::size_t n : tile_slowdowns_) {
      // The layer comes from the step's number: step 14 is in layer 14 / 6 = 2.
      if (step.kernel == slowdowns_[n].kernel && lists(slowdowns_[n].layers, k / kStepsPerLayer)) {
        cost = static_cast<std::uint8_t>(cost | factor_of_[n] << kFactorShift);
        break;  // check_variation lets one slowdown at most slow a step
      }
    }
    costs_[tile.first_step + k] = cost;
  }
  ++tiles_added_;
}

// Where a step that starts at `start` ends: a synchronisation when the
// last tile reaches it (`barrier`), any other step after its work, random
// draw number `draw` of a range about its typical cycles, times its
// slowdown's factor. GEMMs take longer towards the middle rows of the card.
std::uint64_t RunSimulation::step_end(std::uint8_t cost, const CardTileLayout& tile, std::uint64_t start,
                                      std::uint64_t barrier, std::uint64_t draw) const {
  const ProfileStepKind kind = kind_of(cost);
  // run_clocks puts the barrier 40 cycles past the latest clock, while a start is at most 12 past
  // its tile's own, so the barrier wins and all tiles leave together.
  if (kind == ProfileStepKind::Synchronization) return std::max(start, barrier);
  const std::uint64_t row = tile.physical_tile / 64u;
  const std::uint64_t centre = row > 11 ? 22 - row : row;
  const bool gemm_kernel = (cost & kGemmKernelBit) != 0;
  std::uint64_t work = typical_cycles(kind, (cost & kGemmOperationBit) != 0, gemm_kernel);
  // Row 11 gets 21000 + 21000 * 11 / 40 = 26775 cycles, the outermost rows stay at 21000.
  if (gemm_kernel) work += work * centre / 40;
  // Draws within a tenth either way: 18900 to 23100 on the outermost rows, 24097 to 29452 on row
  // 11. A GEMM slowed twofold takes at least 37800, more than the longest that is not slowed.
  std::uint64_t cycles = Random::between(work * 9 / 10, work * 11 / 10, Random::nth(seed_, draw));
  if (const unsigned factor = cost >> kFactorShift; factor != 0) {
    // Multiplies before it divides, so that just the end result is rounded down. The product fits
    // easily in 64 bits, as the numerator has 32 and the cycles are in the tens of thousands.
    cycles = cycles * factors_[factor - 1].numerator / factors_[factor - 1].denominator;
  }
  return start + cycles;
}

// The card's tiles are numbered from 0 here even when it holds a later range of the run, because
// add() keeps the count over the whole run.
void RunSimulation::add_tiles(const tarn_runtime::CardProfile& card) {
  for (std::size_t t = 0; t < card.tile_count(); ++t) {
    add(card.tile_step_count(t), [&](std::size_t k) {
      const auto step = card.step(t, k);
      return StepText{.kind = step.kind, .operation = step.operation, .kernel = step.kernel};
    });
  }
}

void RunSimulation::add_tile(std::span<const ProfileStep> steps) {
  add(steps.size(), [&](std::size_t k) {
    return StepText{.kind = steps[k].kind, .operation = steps[k].operation, .kernel = steps[k].kernel};
  });
}

// Unwrapped clocks, step by step over all tiles, so that synchronisations
// can end together: keeps, per step number, where they end and how many
// draws came before.
void RunSimulation::run_clocks() {
  // A barrier depends on the slowest tile, so one missing tile could shift the times of all
  // others.
  if (tiles_added_ != tiles_.size())
    tarn::internal_error("synthetic run: counters asked for before every tile's steps");
  std::size_t most_steps = 0;
  for (const Tile& tile : tiles_) most_steps = std::max(most_steps, tile.steps);
  barriers_.resize(most_steps);
  draws_before_.resize(most_steps);
  drawn_at_.assign(most_steps, 0);
  // Clocks are kept in 64 bits and not wrapped, since a comparison of wrapped values would pick
  // the wrong latest tile.
  std::vector<std::uint64_t> clock(tiles_.size(), first_counter_);
  std::uint64_t draw = 0;
  for (std::size_t k = 0; k < most_steps; ++k) {
    // Taken from where all tiles ended the step before, ahead of any clock moving in this one. A
    // tile that has run out of steps still counts with its last clock.
    std::uint64_t barrier = 0;
    for (const std::uint64_t tile_clock : clock) barrier = std::max(barrier, tile_clock);
    barrier += 40;
    barriers_[k] = barrier;
    // Draws are numbered step by step and, within a step, by tile. This is the number of the
    // step's first draw, from which the second run finds the others.
    draws_before_[k] = draw;
    for (std::size_t t = 0; t < tiles_.size(); ++t) {
      if (k >= tiles_[t].steps) continue;
      const std::uint8_t cost = costs_[tiles_[t].first_step + k];
      const std::uint64_t start = step_start(layout_.tiles[t], k, clock[t]);
      clock[t] = step_end(cost, layout_.tiles[t], start, barrier, draw);
      if (draws(cost)) ++draw;
    }
  }
  last_ends_ = std::move(clock);
  clocks_run_ = true;
}

// Hands out the next tiles' bytes by running their clocks a second time, now that the barriers are
// known. The first call runs the whole card's clocks; later ones carry on from tiles_out_,
// bytes_out_ and drawn_at_.
std::vector<std::uint8_t> RunSimulation::host_result_piece(std::size_t tiles) {
  if (!clocks_run_) run_clocks();
  // Compares with what is left instead of adding to tiles_out_, so a huge argument cannot
  // overflow.
  if (tiles > tiles_.size() - tiles_out_) tarn::internal_error("synthetic run: counters asked for past the last tile");
  const std::size_t last = tiles_out_ + tiles;
  // Ends where the next tile's counters begin, so padding goes with the tile before it. bytes_out_
  // starts at 0, which puts the 256 bytes ahead of the counters into the first piece, even one
  // asked for with no tiles.
  const std::size_t piece_end =
      last == tiles_.size() ? host_result_size_ : layout_.output_offset + layout_.tiles[last].file_offset;
  // The zeros remain in the bytes ahead of the first tile, in the padding, and in the place of a
  // tile without steps.
  std::vector<std::uint8_t> bytes(piece_end - bytes_out_, 0);
  // The clocks again, tile by tile: the same times, as the run's barriers
  // and draw numbers are known now.
  for (std::size_t t = tiles_out_; t < last; ++t) {
    const CardTileLayout& place = layout_.tiles[t];
    std::uint8_t* const base = bytes.data() + (layout_.output_offset + place.file_offset - bytes_out_);
    std::uint64_t clock = first_counter_;
    for (std::size_t k = 0; k < tiles_[t].steps; ++k) {
      const std::uint8_t cost = costs_[tiles_[t].first_step + k];
      const std::uint64_t start = step_start(place, k, clock);
      std::uint64_t draw = 0;
      // Finds the number this draw had in the first run. If all 1472 tiles draw in step 1 and in
      // step 2, and none in step 0, step 2 begins at draw 1472 and tile 5 takes 1477. The count in
      // drawn_at_ lasts between calls, so the pieces may have any size.
      if (draws(cost)) draw = draws_before_[k] + drawn_at_[k]++;
      const std::uint64_t end = step_end(cost, place, start, barriers_[k], draw);
      // With shared boundaries, value k + 1 is both the end of step k and the start of the next,
      // so just step 0 writes a start. Otherwise each step has eight bytes of its own, start and
      // then end.
      if (place.boundary_samples) {
        if (k == 0) put_counter(base, start);
        put_counter(base + 4 * (k + 1), end);
      } else {
        put_counter(base + 8 * k, start);
        put_counter(base + 8 * k + 4, end);
      }
      clock = end;
    }
    // A wrong draw number or barrier would normally show up in the tile's final clock, so this
    // catches the two runs drifting apart.
    if (clock != last_ends_[t]) tarn::internal_error("synthetic run: a tile's clock differs from the card's run");
  }
  tiles_out_ = last;
  bytes_out_ = piece_end;
  return bytes;
}

ProfiledRun simulate_profiled_run(const SyntheticProgram& program, std::uint32_t first_counter,
                                  const RunVariation& variation) {
  // All tiles' steps are kept, since they are read twice: for their counts, which the simulation
  // needs at the start, and for their costs. After that they move into the layout.
  std::vector<std::vector<ProfileStep>> steps;
  std::vector<std::size_t> step_counts;
  for (const auto& tile_program : program.programs) {
    steps.push_back(
        tarn_runtime::profile_steps(program.graph.schedule, tile_program, tarn_runtime::ProfileGranularity::Step)
            .steps);
    step_counts.push_back(steps.back().size());
  }
  RunSimulation simulation(step_counts, first_counter, variation);
  for (const auto& tile : steps) simulation.add_tile(tile);
  ProfiledRun run{.layout = {.output_offset = simulation.layout().output_offset, .tiles = {}},
                  .host_result = simulation.host_result_piece(steps.size())};
  for (std::size_t t = 0; t < steps.size(); ++t) {
    const CardTileLayout& place = simulation.layout().tiles[t];
    run.layout.tiles.push_back({.physical_tile = place.physical_tile,
                                .file_offset = place.file_offset,
                                .steps = std::move(steps[t]),
                                .boundary_samples = place.boundary_samples});
  }
  return run;
}

// Gives the simulation the same step counts and texts by way of a CardProfile, all in one piece.
CardRun simulate_card_run(const SyntheticProgram& program, std::size_t threads, std::uint32_t first_counter,
                          const RunVariation& variation) {
  auto card = tarn_runtime::profile_card(program.graph.schedule, program.programs,
                                         tarn_runtime::ProfileGranularity::Step, {.threads = threads});
  std::vector<std::size_t> step_counts(card.tile_count());
  for (std::size_t t = 0; t < step_counts.size(); ++t) step_counts[t] = card.tile_step_count(t);
  RunSimulation simulation(step_counts, first_counter, variation);
  simulation.add_tiles(card);
  auto host_result = simulation.host_result_piece(step_counts.size());
  // The card can be moved out because the simulation has kept cost bytes and no reference to it.
  return {.card = std::move(card), .layout = simulation.layout(), .host_result = std::move(host_result)};
}

DecodedCardRun simulate_decoded_run(const SyntheticProgram& program, const RunVariation& variation,
                                    std::size_t threads) {
  // The counters start at kFirstCounter here, so a long enough run also takes the decoder through
  // a wrap.
  auto run = simulate_card_run(program, threads, kFirstCounter, variation);
  auto samples =
      tarn_runtime::decode_card(run.card, run.layout, std::as_bytes(std::span(run.host_result)), kDemoClockHz);
  // The run's layout is made for its host result: a failure is this file's.
  if (!samples) tarn::internal_error("synthetic run: its counters do not decode: " + samples.error().message());
  return {std::move(run), std::move(*samples)};
}

}  // namespace tarn_synthetic_card
