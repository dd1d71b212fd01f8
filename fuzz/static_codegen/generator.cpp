#include "static_codegen/generator.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "tarn/exchange/sans.hpp"

namespace tarn_fuzz::static_codegen {
namespace {

using tarn::IndexRange;
using tarn_compiler::is_exchange_step;
using tarn_compiler::LoweredComputeCommand;
using tarn_compiler::LoweredTileStep;
using tarn_fuzz::pick;
using tarn_runtime::StaticTemplateRegion;
using tarn_runtime::static_codegen::StaticPlanPatch;
using Input = tarn_runtime::static_codegen::reference::Inputs;

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();
// The exchange row word of a tile that takes no part in the exchange.
constexpr std::uint32_t kInactive = tarn_exchange::sans(0);

std::vector<std::uint32_t> row(FuzzedDataProvider& in, bool active) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 1:
      return {};
    case 2:
      return {active ? 7u : kInactive, kInactive};
    case 3:
      return {kInactive + (active ? in.ConsumeIntegralInRange<std::uint32_t>(1, 255) : 0u), 1u};
    default:
      return {active ? kInactive + 1 : kInactive};
  }
}

LoweredTileStep exchange(FuzzedDataProvider& in, std::size_t phase, bool active) {
  return LoweredTileStep::Exchange{
      .phase = phase, .epoch = in.ConsumeIntegralInRange<std::size_t>(0, 3), .row = row(in, active)};
}

// A call drawn from a few kernels and operands, so that instances and run
// iterations often agree; `variant` 0 is the block's usual call.
LoweredComputeCommand call(FuzzedDataProvider& in, std::size_t phase, int variant) {
  static constexpr const char* kOperations[] = {"gemm_f16_accumulate", "add_f16", "gelu_c16_to_a8"};
  LoweredComputeCommand command{};
  command.op = tarn_compiler::OpId{phase};
  command.phase = phase;
  command.output = tarn_compiler::TensorId{3};
  command.inputs = {tarn_compiler::TensorId{1}, tarn_compiler::TensorId{2}};
  command.output_address = 0x80000;
  command.input_addresses = {0x50000, 0x54000};
  command.specialization = {
      .operation = kOperations[0], .shape = {12, 64, 64}, .worker_count = 6, .role = "inner", .alignment = 32};
  if (variant == 0) return command;
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      command.specialization.operation = pick(in, kOperations);
      break;
    case 1:
      command.input_addresses[1] = pick(in, {0x54000u, 0x58000u, 0x5C000u});
      break;
    case 2:
      command.output_address = pick(in, {0x80000u, 0x80004u});
      break;
    case 3:
      command.arguments.resize(in.ConsumeIntegralInRange<std::size_t>(1, 6), 64);
      break;
    case 4:
      command.input_addresses.resize(in.ConsumeBool() ? 1 : 3, 0x60000);
      break;
    case 5:
      command.specialization.shape = {1};  // not part of the call's identity
      command.specialization.role = "other";
      break;
    default:
      command.arguments = {in.ConsumeIntegralInRange<std::uint32_t>(0, 2)};
      break;
  }
  return command;
}

// Random steps from `phase` on, mostly rising, sometimes falling.
void random_steps(FuzzedDataProvider& in, std::vector<LoweredTileStep>& steps, std::size_t& phase, std::size_t count) {
  for (std::size_t n = 0; n < count; ++n) {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
      case 0:
        phase = in.ConsumeIntegralInRange<std::size_t>(0, phase + 1);  // may fall
        break;
      case 1:
      case 2:
      case 3:
        break;
      default:
        phase += 1;
    }
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        steps.push_back(exchange(in, phase, in.ConsumeBool()));
        break;
      case 1:
        steps.push_back(call(in, phase, in.ConsumeIntegralInRange<int>(0, 3)));
        break;
      default:
        steps.push_back(LoweredTileStep::IdleCompute{tarn_compiler::OpId{1}, phase});
    }
  }
}

// What one relative phase of a block holds.
struct BlockPhase {
  int kind{};  // 0: exchanges, 1: calls, 2: idle step, 3: nothing
  std::size_t count{};
};

void block_instances(FuzzedDataProvider& in, Input& input, std::size_t& phase) {
  std::vector<BlockPhase> block(in.ConsumeIntegralInRange<std::size_t>(1, 4));
  for (auto& relative : block) {
    relative.kind = in.ConsumeIntegralInRange<int>(0, 3);
    relative.count = in.ConsumeIntegralInRange<std::size_t>(1, 3);
  }
  auto& steps = input.program.steps;
  StaticTemplateRegion region{.name = pick(in, {"encoder_layer", "t", "block"}), .phase_instances = {}};
  const std::size_t instances = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < instances; ++i) {
    const std::size_t start = phase + 1;
    for (std::size_t r = 0; r < block.size(); ++r) {
      const std::size_t global = start + r;
      BlockPhase relative = block[r];
      if (in.ConsumeIntegralInRange<int>(0, 15) == 0) relative.kind = in.ConsumeIntegralInRange<int>(0, 3);
      if (in.ConsumeIntegralInRange<int>(0, 7) == 0) relative.count = in.ConsumeIntegralInRange<std::size_t>(0, 3);
      for (std::size_t n = 0; n < relative.count; ++n) {
        if (relative.kind == 0) {
          steps.push_back(exchange(in, global, in.ConsumeIntegralInRange<int>(0, 3) != 0));
        } else if (relative.kind == 1) {
          steps.push_back(call(in, global, in.ConsumeIntegralInRange<int>(0, 3) == 0 ? 1 : 0));
        } else if (relative.kind == 2 && n == 0) {
          steps.push_back(LoweredTileStep::IdleCompute{tarn_compiler::OpId{2}, global});
        }
      }
    }
    IndexRange phases{start, start + block.size()};
    switch (in.ConsumeIntegralInRange<int>(0, 31)) {
      case 1:
        phases.end = phases.start;  // empty
        break;
      case 2:
        phases.end += 1;
        break;
      case 3:
        phases.start = in.ConsumeIntegralInRange<std::size_t>(0, phases.start);
        break;
      case 4:
        phases = {kSizeMax - in.ConsumeIntegralInRange<std::size_t>(0, 3), kSizeMax};
        break;
      default:
        break;
    }
    region.phase_instances.push_back(phases);
    phase = start + block.size() - 1;
  }
  input.regions.push_back(std::move(region));
}

}  // namespace

Input make_inputs(FuzzedDataProvider& in) {
  Input input;
  input.program.tile = 7;
  std::size_t phase = in.ConsumeIntegralInRange<std::size_t>(0, 2);
  random_steps(in, input.program.steps, phase, in.ConsumeIntegralInRange<std::size_t>(0, 4));
  const std::size_t regions = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  for (std::size_t n = 0; n < regions; ++n) {
    block_instances(in, input, phase);
    random_steps(in, input.program.steps, phase, in.ConsumeIntegralInRange<std::size_t>(0, 3));
  }
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
    // A region named out of nowhere: any phases, any instance count.
    StaticTemplateRegion region{.name = "stray", .phase_instances = {}};
    region.phase_instances.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (auto& phases : region.phase_instances) {
      phases.start = in.ConsumeIntegralInRange<std::size_t>(0, phase + 2);
      phases.end = in.ConsumeIntegralInRange<std::size_t>(0, phase + 2);
    }
    input.regions.insert(input.regions.begin() + in.ConsumeIntegralInRange<std::ptrdiff_t>(
                                                     0, static_cast<std::ptrdiff_t>(input.regions.size())),
                         std::move(region));
  }

  std::size_t exchanges = 0;
  for (const auto& step : input.program.steps) exchanges += is_exchange_step(step);
  const auto count = [&] {
    const int delta = in.ConsumeIntegralInRange<int>(0, 15);
    if (delta == 1 && exchanges > 0) return exchanges - 1;
    if (delta == 2) return exchanges + 1;
    if (delta == 3) return exchanges / 2;
    return exchanges;
  };
  input.plan_addresses.resize(count());
  for (std::size_t k = 0; k < input.plan_addresses.size(); ++k) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 15);
    input.plan_addresses[k] = kind == 1   ? 0x52000u + 0x20u * static_cast<std::uint32_t>(k) + 2u
                              : kind == 2 ? in.ConsumeIntegral<std::uint32_t>()
                                          : 0x52000u + 0x20u * static_cast<std::uint32_t>(k);
  }
  input.plan_patches.resize(count());
  for (auto& patch : input.plan_patches) {
    if (in.ConsumeBool()) continue;
    const std::uint16_t offset = in.ConsumeIntegralInRange<std::uint16_t>(1, 2);
    patch = StaticPlanPatch{.word_address = 0x52000u + 4u * offset,
                            .word_offset = offset,
                            .instruction = 0x78001238u + in.ConsumeIntegralInRange<std::uint32_t>(0, 1)};
  }
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 1:
      input.cursor = 0xFFFFFFFFu - in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
      break;
    case 2:
      input.cursor = in.ConsumeIntegral<std::uint32_t>();
      break;
    default:
      input.cursor = 0x53000u + in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
  }
  input.runs_enabled = in.ConsumeIntegralInRange<int>(0, 7) != 1;
  return input;
}

}  // namespace tarn_fuzz::static_codegen
