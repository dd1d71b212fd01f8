/*
 * Finds stretches of a tile program in which exchange and compute steps alternate while the
 * compute call stays the same, and gives each stretch a table with one word per iteration. A
 * single forward scan grows a run pair by pair, looks up the plan address of each of its exchanges
 * by ordinal, and packs that address with an activity flag. The cursor passes from one table to
 * the next, so the tables follow one another in program order.
 */
#include "tarn/runtime/static_codegen/runs.hpp"

#include <utility>
#include <variant>

#include "placement.hpp"

namespace tarn_runtime::static_codegen {
namespace {

using tarn_compiler::LoweredComputeCommand;
using tarn_compiler::LoweredTileStep;

constexpr detail::PlacementMessages kTablePlacement{
    .count_subject = "compact exchange/compute run table entry count",
    .size_overflow = "compact exchange/compute run table size overflow",
    .address_overflow = "compact exchange/compute run table address overflow",
};

const LoweredTileStep::Exchange* as_exchange(const LoweredTileStep& step) noexcept {
  return std::get_if<LoweredTileStep::Exchange>(&step);
}

const LoweredComputeCommand* as_compute(const LoweredTileStep& step) noexcept {
  return std::get_if<LoweredTileStep::Compute>(&step);
}

// The one call shape that a compact loop emits: no arguments, two inputs.
bool has_fixed_abi(const LoweredComputeCommand& command) noexcept {
  return command.arguments.empty() && command.input_addresses.size() == 2;
}

}  // namespace

// Compares only what is listed here, so commands that differ in some other field still count as
// the same call and do not end a run.
bool same_compute_abi(const LoweredComputeCommand& left, const LoweredComputeCommand& right) noexcept {
  return left.specialization.operation == right.specialization.operation &&
         left.output_address == right.output_address && left.input_addresses == right.input_addresses &&
         left.arguments == right.arguments;
}

tarn::Result<ExchangeComputeRuns> plan_exchange_compute_runs(const tarn_compiler::LoweredTileProgram& program,
                                                             const std::vector<std::uint32_t>& plan_addresses,
                                                             std::uint32_t cursor, bool enabled) {
  ExchangeComputeRuns planned{.runs = {}, .cursor = cursor};
  if (!enabled) return planned;

  const auto& steps = program.steps;
  const std::size_t step_count = steps.size();
  std::size_t exchange_count = 0;
  for (const auto& step : steps) {
    if (as_exchange(step) != nullptr) ++exchange_count;
  }
  // A surplus of plan addresses fails at once, whereas a shortage fails only when an exchange
  // inside a run needs the absent address.
  if (plan_addresses.size() > exchange_count) {
    return tarn::fail("unused exchange plan while finding compact compute runs");
  }

  // The exchange ordinal (and so the plan address) of a step is counted
  // forward alongside the search, which only moves forward.
  std::size_t counted_steps = 0;
  std::size_t exchanges_before = 0;
  const auto exchange_ordinal = [&](std::size_t step) {
    for (; counted_steps < step; ++counted_steps) {
      if (as_exchange(steps[counted_steps]) != nullptr) ++exchanges_before;
    }
    return exchanges_before;
  };

  std::size_t step_index = 0;
  // The shortest run is two pairs, so a start needs four steps from itself on: with five steps,
  // only steps 0 and 1 are tried.
  while (step_index + 3 < step_count) {
    const LoweredComputeCommand* first =
        as_exchange(steps[step_index]) != nullptr ? as_compute(steps[step_index + 1]) : nullptr;
    if (first == nullptr || !has_fixed_abi(*first)) {
      ++step_index;
      continue;
    }
    // One past the last accepted pair. In exchange, compute, exchange, compute, compute with equal
    // calls, end goes from 2 to 4 and stops there, which makes two iterations.
    std::size_t end = step_index + 2;
    while (end + 1 < step_count && as_exchange(steps[end]) != nullptr) {
      const auto* next = as_compute(steps[end + 1]);
      if (next == nullptr || !same_compute_abi(*first, *next)) break;
      end += 2;
    }
    const std::size_t iterations = (end - step_index) / 2;
    if (iterations < 2) {
      ++step_index;
      continue;
    }

    ExchangeComputeRun run{.start_step = step_index,
                           .iterations = iterations,
                           .table_address = detail::round_up_to_word(planned.cursor),
                           .table_entries = {}};
    run.table_entries.reserve(iterations);
    // The run's exchanges are every other step, so their ordinals follow one another.
    const std::size_t first_ordinal = exchange_ordinal(step_index);
    for (std::size_t k = 0; k < iterations; ++k) {
      const std::size_t ordinal = first_ordinal + k;
      if (ordinal >= plan_addresses.size()) return tarn::fail("compact compute run exchange has no plan address");
      const std::uint32_t plan_address = plan_addresses[ordinal];
      // Bit 0 of the entry holds the activity flag, so the address must leave it clear: plan
      // address 0x100 becomes 0x101 for an active row and stays 0x100 for an inactive one.
      if (plan_address % 4 != 0) return tarn::fail("exchange plan address is not word aligned");
      const auto& exchange = std::get<LoweredTileStep::Exchange>(steps[step_index + 2 * k]);
      const bool active = tarn_compiler::exchange_row_active(exchange.row);
      run.table_entries.push_back(plan_address | (active ? 1u : 0u));
    }
    const auto table_end = detail::place_words(run.table_address, run.table_entries.size(), kTablePlacement);
    if (!table_end) return std::unexpected(table_end.error());
    planned.cursor = *table_end;
    planned.runs.push_back(std::move(run));
    // The search resumes after the run, so runs cannot overlap, and the pair whose different call
    // ended this run can begin the next.
    step_index = end;
  }
  return planned;
}

}  // namespace tarn_runtime::static_codegen
