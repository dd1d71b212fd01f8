#include "profile_card/generator.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "fuzz_support.hpp"
#include "tarn/runtime/testing/step_fixtures.hpp"

namespace tarn_fuzz::profile_card {
namespace {

using namespace tarn_runtime::tests::step_names;
using tarn_fuzz::pick;
using tarn_runtime::tests::lowered_command;

constexpr std::uint16_t kTiles = 6;

tarn_compiler::Metadata metadata(FuzzedDataProvider& in) {
  tarn_compiler::Metadata out;
  if (in.ConsumeBool()) out["label"] = pick(in, {"layer 3 GeLU", "l", ""});
  if (in.ConsumeBool()) out["layer"] = pick(in, {"3", "4"});
  if (in.ConsumeBool()) out["output_block_row"] = pick(in, {"0", "1"});
  return out;
}

KernelCommand command(FuzzedDataProvider& in) {
  KernelCommand out;
  out.tile = in.ConsumeIntegralInRange<std::uint16_t>(0, kTiles + 1);
  out.output = TensorId{in.ConsumeIntegralInRange<std::size_t>(0, 3)};
  out.inputs = {TensorId{1}};
  out.arguments = {64};
  out.specialization.operation = pick(in, {"gemm", "gelu", "k"});
  out.specialization.role = pick(in, {"", "elementwise"});
  out.specialization.shape = {in.ConsumeIntegralInRange<std::size_t>(0, 70)};
  out.specialization.worker_count = in.ConsumeIntegral<std::uint8_t>();
  out.metadata = metadata(in);
  return out;
}

Schedule schedule(FuzzedDataProvider& in) {
  Schedule out;
  out.tile_count = kTiles;
  out.phases.resize(in.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (std::size_t p = 0; p < out.phases.size(); ++p) {
    if (in.ConsumeBool()) {
      Phase::Exchange exchange;
      exchange.transfers.resize(in.ConsumeIntegralInRange<std::size_t>(0, 8));
      for (auto& transfer : exchange.transfers) {
        transfer.source_tile = in.ConsumeIntegralInRange<std::uint16_t>(0, kTiles + 1);
        transfer.destination_tile = in.ConsumeIntegralInRange<std::uint16_t>(0, kTiles + 1);
        transfer.tensor = TensorId{in.ConsumeIntegralInRange<std::size_t>(0, 9)};
        transfer.bytes = pick(in, {0u, 256u, 0xFFFFFFFFu});
      }
      out.phases[p] = std::move(exchange);
    } else {
      Phase::Compute compute{OpId{p}, {}};
      compute.commands.resize(in.ConsumeIntegralInRange<std::size_t>(0, 6));
      for (auto& scheduled : compute.commands) scheduled = command(in);
      out.phases[p] = std::move(compute);
    }
  }
  return out;
}

LoweredTileProgram program(FuzzedDataProvider& in, std::uint16_t tile, std::size_t phases) {
  LoweredTileProgram out{.tile = tile, .steps = {}};
  out.steps.resize(in.ConsumeIntegralInRange<std::size_t>(0, 10));
  std::size_t phase = 0;
  for (auto& step : out.steps) {
    // Mostly rising runs of one phase; now and then any phase, or one
    // outside the schedule.
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        phase = in.ConsumeIntegralInRange<std::size_t>(0, phases + 1);
        break;
      case 1:
      case 2:
      case 3:
        ++phase;
        break;
      default:
        break;
    }
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        step = LoweredTileStep::Exchange{
            .phase = phase,
            .epoch = in.ConsumeIntegralInRange<std::size_t>(0, 3),
            .row = in.ConsumeBool() ? std::vector<std::uint32_t>{0x40C00000} : std::vector<std::uint32_t>{}};
        break;
      case 1: {
        step = lowered_command(command(in), OpId{1}, phase, 0x50000, {0x60000});
        break;
      }
      default:
        step = LoweredTileStep::IdleCompute{.op = OpId{in.ConsumeIntegralInRange<std::size_t>(0, 3)}, .phase = phase};
    }
  }
  return out;
}

}  // namespace

Card make_card(FuzzedDataProvider& in) {
  Card card{.schedule = schedule(in), .programs = {}};
  card.programs.resize(in.ConsumeIntegralInRange<std::size_t>(0, 20));
  for (std::size_t t = 0; t < card.programs.size(); ++t) {
    card.programs[t] = program(in, static_cast<std::uint16_t>(t % (kTiles + 2)), card.schedule.phases.size());
  }
  return card;
}

}  // namespace tarn_fuzz::profile_card
