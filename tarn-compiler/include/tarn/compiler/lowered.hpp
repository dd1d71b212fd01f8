// Lowered tile programs: what one tile executes, step by step.
//
// Every step carries a phase number (a position in Schedule::phases): the
// `phase` of an exchange or idle step, the command's `phase` for a compute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "tarn/compiler/ids.hpp"
#include "tarn/compiler/schedule.hpp"
#include "tarn/exchange/sans.hpp"

namespace tarn_compiler {

// A KernelCommand after memory placement.
struct LoweredComputeCommand {
  OpId op;
  std::size_t phase{};
  TensorId output;
  std::vector<TensorId> inputs;
  std::uint32_t output_address{};
  std::vector<std::uint32_t> input_addresses;  // position by position with `inputs`
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  Metadata metadata;
  friend bool operator==(const LoweredComputeCommand&, const LoweredComputeCommand&) = default;
};

// The tile's part of exchange phase `phase`. When the first word of `row`
// is sans(0) = 0x40C00000 the tile takes no part; an empty row takes part.
struct LoweredExchangeStep {
  std::size_t phase{};
  std::size_t epoch{};
  std::vector<std::uint32_t> row;
  friend bool operator==(const LoweredExchangeStep&, const LoweredExchangeStep&) = default;
};

// The tile has no command in compute phase `phase` of `op` and waits.
struct LoweredIdleComputeStep {
  OpId op;
  std::size_t phase{};
  friend bool operator==(const LoweredIdleComputeStep&, const LoweredIdleComputeStep&) = default;
};

struct LoweredTileStep : std::variant<LoweredExchangeStep, LoweredComputeCommand, LoweredIdleComputeStep> {
  using Exchange = LoweredExchangeStep;
  using Compute = LoweredComputeCommand;  // the variant's one unnamed field
  using IdleCompute = LoweredIdleComputeStep;
  using variant::variant;
};

struct LoweredTileProgram {
  std::uint16_t tile{};
  std::vector<LoweredTileStep> steps;  // in execution order
  friend bool operator==(const LoweredTileProgram&, const LoweredTileProgram&) = default;
};

// Whether a lowered step is an exchange step.
[[nodiscard]] inline bool is_exchange_step(const LoweredTileStep& step) noexcept {
  return std::holds_alternative<LoweredExchangeStep>(step);
}

// Whether the tile takes part in the exchange of `row`: inactive exactly
// when the first word is sans(0); an empty row is active.
[[nodiscard]] constexpr bool exchange_row_active(const std::vector<std::uint32_t>& row) noexcept {
  return row.empty() || row.front() != tarn_exchange::sans(0);
}

}  // namespace tarn_compiler
