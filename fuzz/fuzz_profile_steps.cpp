// profile_steps on any small schedule and lowered program, at any
// granularity: it must return one boundary per lowered step, steps numbered
// from 0 and exactly one set flag per step, or stop with one of the internal
// errors that name an inconsistent program.
//
// Input: a phase count byte, per phase a kind bit and a few commands or
// transfers among tiles 0 to 3; then the tile and granularity, then lowered
// steps of two bytes each (kind, phase), phases possibly outside the schedule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "tarn/base/error.hpp"
#include "tarn/runtime/profile_steps.hpp"

namespace {

using namespace tarn_compiler;

struct Reader {
  std::span<const std::uint8_t> data;
  std::uint8_t byte() {
    if (data.empty()) return 0;
    const std::uint8_t value = data.front();
    data = data.subspan(1);
    return value;
  }
};

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  Reader reader{std::span(bytes, size)};
  Schedule schedule;
  const unsigned phases = reader.byte() & 7u;
  for (unsigned p = 0; p < phases; ++p) {
    const std::uint8_t shape = reader.byte();
    const unsigned items = (shape >> 1) & 3u;
    if (shape & 1u) {
      Phase::Exchange exchange;
      for (unsigned i = 0; i < items; ++i) {
        const std::uint8_t ends = reader.byte();
        exchange.transfers.push_back({.source_tile = static_cast<std::uint16_t>(ends & 3u),
                                      .destination_tile = static_cast<std::uint16_t>((ends >> 2) & 3u),
                                      .tensor = TensorId{i},
                                      .bytes = 0xFFFFFFFFu >> (ends >> 4)});
      }
      schedule.phases.push_back(std::move(exchange));
    } else {
      Phase::Compute compute{.op = OpId{p}, .commands = {}};
      for (unsigned i = 0; i < items; ++i) {
        const std::uint8_t command = reader.byte();
        Metadata metadata;
        if (command & 4u) metadata["label"] = "l" + std::to_string(i);
        if (command & 8u) metadata["layer"] = std::to_string(command >> 6);
        compute.commands.push_back({.tile = static_cast<std::uint16_t>(command & 3u),
                                    .specialization = {.operation = "k", .role = (command & 16u) ? "r" : ""},
                                    .metadata = std::move(metadata)});
      }
      schedule.phases.push_back(std::move(compute));
    }
  }
  const std::uint8_t header = reader.byte();
  LoweredTileProgram program{.tile = static_cast<std::uint16_t>(header & 3u), .steps = {}};
  const auto granularity = static_cast<tarn_runtime::ProfileGranularity>((header >> 2) % 3u);
  while (!reader.data.empty() && program.steps.size() < 64) {
    const std::uint8_t kind = reader.byte() % 3u;
    const std::size_t phase = reader.byte() % 10u;  // up to two phases past the end
    if (kind == 0) {
      program.steps.push_back(LoweredTileStep::Exchange{.phase = phase, .epoch = phase, .row = {0x40C00000u}});
    } else if (kind == 1) {
      program.steps.push_back(LoweredComputeCommand{.phase = phase, .specialization = {.operation = "k"}});
    } else {
      program.steps.push_back(LoweredTileStep::IdleCompute{.op = OpId{1}, .phase = phase});
    }
  }

  try {
    const auto [steps, boundaries] = tarn_runtime::profile_steps(schedule, program, granularity);
    require(boundaries.size() == program.steps.size());
    std::size_t flags = 0;
    for (const auto& boundary : boundaries)
      flags += std::size_t{boundary.after_sync} + std::size_t{boundary.after_step};
    require(flags == steps.size());
    for (std::size_t k = 0; k < steps.size(); ++k) require(steps[k].local_index == k);
    if (granularity == tarn_runtime::ProfileGranularity::Graph) require(steps.empty());
  } catch (const tarn::InternalError& error) {
    const std::string_view message = error.what();
    require(granularity != tarn_runtime::ProfileGranularity::Graph);
    require(message == "internal error: one phase lowered to mixed step kinds" ||
            message == "internal error: expected a compute phase" ||
            message == "internal error: profile phase index outside the schedule's phases");
  }
  return 0;
}
