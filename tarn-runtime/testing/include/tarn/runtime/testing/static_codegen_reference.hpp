// The static code generation planners written out step by step: phase
// ranges scanned linearly, plans and patches handed to exchanges in one pass,
// every check in the order the planners make it. Slow and plain on purpose;
// the fuzzer and the unit tests hold the planners to it, error text and
// order of checks included. It shares with the library only the readings
// that each state one rule: step_phase, exchange_row_active and
// same_compute_abi.
//
//   const auto expected = reference::static_templates(inputs);
//   if (expected.value) EXPECT_EQ(*planned, *expected.value);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/base/range.hpp"
#include "tarn/compiler/lowered.hpp"
#include "tarn/runtime/static_codegen/runs.hpp"
#include "tarn/runtime/static_codegen/templates.hpp"
#include "tarn/runtime/static_template_region.hpp"

namespace tarn_runtime::static_codegen::reference {

// Everything both planners read for one tile.
struct Inputs {
  tarn_compiler::LoweredTileProgram program;
  std::vector<std::uint32_t> plan_addresses;
  std::vector<std::optional<StaticPlanPatch>> plan_patches;
  std::vector<StaticTemplateRegion> regions;
  std::uint32_t cursor{};
  bool runs_enabled{};
};

// What a planner must give: its result, or its error message, or an
// internal stop (`stops`: rounding a cursor above 0xFFFFFFFC up).
template <class T>
struct Expected {
  std::optional<T> value;
  std::string message;
  bool stops = false;
};

// The operand list of a call: output address, input addresses, arguments.
[[nodiscard]] std::vector<std::uint32_t> operands(const tarn_compiler::LoweredComputeCommand& command);

// Per step, its plan address and patch: the k-th exchange step takes the
// k-th entry of each list, if there is one.
struct Distributed {
  std::vector<std::optional<std::uint32_t>> plan;
  std::vector<std::optional<StaticPlanPatch>> patch;
  std::size_t exchanges = 0;
};
[[nodiscard]] Distributed distribute(const Inputs& inputs);

// phase_range_to_step_range.
[[nodiscard]] tarn::Result<tarn::IndexRange> phase_range(const std::vector<tarn_compiler::LoweredTileStep>& steps,
                                                         tarn::IndexRange phases);

// plan_template_compute_step: on success the words are appended to
// `records`; on failure they are left as they were.
[[nodiscard]] tarn::Result<StaticTemplateStep::Compute> template_compute_step(
    const std::vector<InstanceCommands>& commands, std::size_t index, std::vector<StaticTemplateRecord>& records,
    const std::string& name, std::size_t relative_phase);

// plan_static_templates.
[[nodiscard]] Expected<StaticTemplatePlans> static_templates(const Inputs& inputs);

// plan_exchange_compute_runs.
[[nodiscard]] Expected<ExchangeComputeRuns> exchange_compute_runs(const Inputs& inputs);

}  // namespace tarn_runtime::static_codegen::reference
