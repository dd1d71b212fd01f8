// Compact exchange/compute runs: stretches of a tile program that alternate
// exchange and compute while repeating one kernel call with the same
// operands. Code generation emits such a stretch as a loop that reads each
// iteration's exchange from a table entry (plan address OR 1 when the
// exchange is active on the tile) instead of unrolling it.
//
//   auto planned = static_codegen::plan_exchange_compute_runs(program, plan_addresses, 0x53000, !profiling);
//   if (!planned) return std::unexpected(planned.error());
//   for (const auto& run : planned->runs) ...  // planned->cursor: end of the last table
//
// Errors are tarn::Error values with the texts listed below. Besides those,
// a table whose entry count exceeds 0xFFFFFFFF fails with "compact
// exchange/compute run table entry count {count} does not fit in 32 bits".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/compiler/lowered.hpp"

namespace tarn_runtime::static_codegen {

// `iterations` (exchange, compute) pairs from `start_step`, with one table
// entry per iteration at [table_address, table_address + 4 * iterations).
struct ExchangeComputeRun {
  std::size_t start_step{};
  std::size_t iterations{};
  std::uint32_t table_address{};
  std::vector<std::uint32_t> table_entries;
  friend bool operator==(const ExchangeComputeRun&, const ExchangeComputeRun&) = default;
};

// The runs of one program in step order, and the end of the last table.
struct ExchangeComputeRuns {
  std::vector<ExchangeComputeRun> runs;
  std::uint32_t cursor{};
  friend bool operator==(const ExchangeComputeRuns&, const ExchangeComputeRuns&) = default;
};

// Finds the runs of `program` greedily from the left and places their
// tables from `cursor` upward, each start rounded up to four bytes. A run
// starts at an exchange followed by a call with no arguments and exactly two
// input addresses, and holds at least two iterations of that same call
// (same_compute_abi). The k-th exchange step takes plan_addresses[k].
//
// With `enabled` false (profiling) nothing is examined: no runs, `cursor`
// unchanged. With no run found the cursor is returned unchanged, unrounded.
//
// Errors: "unused exchange plan while finding compact compute runs", "compact
// compute run exchange has no plan address", "exchange plan address is not
// word aligned" (only exchanges inside a run need an aligned plan address),
// the entry count error above, "compact exchange/compute run table size
// overflow", "compact exchange/compute run table address overflow".
// Rounding a cursor above 0xFFFFFFFC up stops with an internal error.
[[nodiscard]] tarn::Result<ExchangeComputeRuns> plan_exchange_compute_runs(
    const tarn_compiler::LoweredTileProgram& program, const std::vector<std::uint32_t>& plan_addresses,
    std::uint32_t cursor, bool enabled);

// Whether two commands are the same call: equal operation name, output
// address, input addresses and arguments (nothing else is compared).
[[nodiscard]] bool same_compute_abi(const tarn_compiler::LoweredComputeCommand& left,
                                    const tarn_compiler::LoweredComputeCommand& right) noexcept;

}  // namespace tarn_runtime::static_codegen
