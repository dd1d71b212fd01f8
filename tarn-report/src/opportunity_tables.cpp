/*
 * Turns the replay's opportunities into the texts that a table or a one-line summary shows.
 * `opportunity_rows` first counts how many groups share each kernel, operation and kind, then
 * writes one change text per row into vectors that run parallel to the opportunities' own lists.
 * `top_opportunity` reads the front of those lists and builds its sentence with the same helpers.
 * The rows keep a pointer to the opportunities, not a copy, so the opportunities must outlive
 * them.
 */
#include "tarn/report/opportunity_tables.hpp"

#include <map>
#include <utility>

#include "tarn/base/text.hpp"
#include "tarn/report/readable.hpp"
#include "text_safety.hpp"

namespace tarn_report::table {
namespace {

using tarn_package::ProfileStepKind;

// A kernel named like another form of change is written kernel=NAME.
std::string kernel_text(const std::string& kernel) {
  // A kernel called "balance:x" becomes "kernel=balance:x", and one called "kernel=x" becomes
  // "kernel=kernel=x", so that the name is never read as a form of its own.
  for (const std::string_view form : {"balance:", "operation=", "kind=", "kernel="}) {
    if (kernel.starts_with(form)) return "kernel=" + kernel;
  }
  return kernel;
}

// The text that names exactly the row's steps in a change. A group's steps
// are named by its kernel, operation or kind where no other group shares
// it: the changes select every step but synchronisations, and the group
// rows are every group but the synchronisations'.
std::string steps_text(const StepOpportunity& row, const std::map<std::string, int>& kernels,
                       const std::map<std::string, int>& operations, const std::map<ProfileStepKind, int>& kinds) {
  const StepSelector& steps = row.steps;
  const auto operation_text = [](const std::string& operation) {
    // An empty operation gives an empty text, which `best_change` takes to mean that no change can
    // be named.
    return operation.empty() ? std::string() : "operation=" + operation;
  };
  const auto kind_text = [](ProfileStepKind kind) { return "kind=" + std::string(replay_kind_name(kind)); };
  switch (row.scope) {
    case OpportunityScope::Kernel:
      return kernel_text(steps.kernel.value_or(""));
    case OpportunityScope::Operation:
      return operation_text(steps.operation.value_or(""));
    case OpportunityScope::Kind:
      return kind_text(steps.kind.value_or(ProfileStepKind::Compute));
    case OpportunityScope::Group:
      break;
  }
  // `value_or` returns a temporary, whose life the reference extends to the end of the function.
  const std::string& kernel = steps.kernel.value_or("");
  const std::string& operation = steps.operation.value_or("");
  // `at` finds its entry because `opportunity_rows` counted every group row under the same key,
  // the empty one included. With two groups of kernel "mul", one in operation "a" and one in "b",
  // the kernel counts 2 and is passed over; "operation=a" is then exact if no other group has that
  // operation.
  if (!kernel.empty() && kernels.at(kernel) == 1) return kernel_text(kernel);
  if (!operation.empty() && operations.at(operation) == 1) return operation_text(operation);
  if (steps.kind && kinds.at(*steps.kind) == 1) return kind_text(*steps.kind);
  // No single name is exact, so the row gets no text rather than one that selects other groups'
  // steps too.
  return {};
}

// Ties go to the smaller change: 10 % faster, then twice as fast, then balanced.
std::string best_change(const StepOpportunity& row, const std::string& steps) {
  if (steps.empty()) return {};
  // Savings of 40 for a tenth faster and 40 for twice as fast, with 40 the best, give ":0.9",
  // since the smaller change is tested first.
  const std::int64_t best = row.best_saving_cycles();
  if (row.tenth_faster_saving_cycles == best) return steps + ":0.9";
  if (row.twice_faster_saving_cycles == best) return steps + ":1/2";
  return "balance:" + steps;
}

// Names pass through here only on their way into a sentence; the vectors of `OpportunityRows` keep
// the change texts raw.
std::string display(std::string_view text) {
  std::string out;
  detail::append_display_text(out, text);
  return out;
}

// Tests the savings in the same order as `best_change`, so that on a tie the words and the change
// still speak of the same choice.
std::string how(const StepOpportunity& row) {
  const std::int64_t best = row.best_saving_cycles();
  if (row.tenth_faster_saving_cycles == best) return "10 % faster";
  if (row.twice_faster_saving_cycles == best) return "twice as fast";
  return "balanced across tiles";
}

}  // namespace

// A fraction, not a percentage: 250 cycles of a 1000-cycle run give 0.25. A run of zero cycles
// gives 0 instead of a division by zero.
double OpportunityRows::share(std::int64_t saving) const noexcept {
  const std::uint64_t run = opportunities->baseline_run_cycles;
  return run == 0 ? 0.0 : static_cast<double>(saving) / static_cast<double>(run);
}

OpportunityRows opportunity_rows(const ReplayOpportunities& opportunities,
                                 const tarn_runtime::CardProfileLayout& layout) {
  OpportunityRows out{.opportunities = &opportunities};
  std::map<std::string, int> kernels;
  std::map<std::string, int> operations;
  std::map<ProfileStepKind, int> kinds;
  // The counts must be complete before the first text is written, because a later group can make
  // an earlier one's name ambiguous.
  for (const StepOpportunity& row : opportunities.steps) {
    if (row.scope != OpportunityScope::Group) continue;
    ++kernels[row.steps.kernel.value_or("")];
    ++operations[row.steps.operation.value_or("")];
    ++kinds[row.steps.kind.value_or(ProfileStepKind::Compute)];
  }
  out.steps.reserve(opportunities.steps.size());
  out.best_change.reserve(opportunities.steps.size());
  for (const StepOpportunity& row : opportunities.steps) {
    // Both vectors grow by one entry per row, even an empty one, so that index i stays the row i
    // of `opportunities.steps`.
    out.steps.push_back(steps_text(row, kernels, operations, kinds));
    out.best_change.push_back(best_change(row, out.steps.back()));
  }
  out.tile_change.reserve(opportunities.tiles.size());
  for (const TileOpportunity& row : opportunities.tiles)
    out.tile_change.push_back(tarn::text::decimal(row.tile) + "=median");
  out.physical_tiles.reserve(layout.tiles.size());
  for (const auto& tile : layout.tiles) out.physical_tiles.push_back(tile.physical_tile);
  return out;
}

std::string describe_steps(const StepOpportunity& row) {
  const StepSelector& steps = row.steps;
  // Stays empty for a row without a kind.
  const std::string kind(steps.kind ? replay_kind_name(*steps.kind) : "");
  switch (row.scope) {
    case OpportunityScope::Kernel:
      return "kernel " + display(steps.kernel.value_or(""));
    case OpportunityScope::Operation:
      return "operation " + display(steps.operation.value_or(""));
    case OpportunityScope::Kind:
      return "every " + kind + " step";
    case OpportunityScope::Group:
      break;
  }
  // A non-empty result proves that the optional holds a value, so it may be dereferenced below.
  if (!steps.kernel.value_or("").empty()) {
    return "kernel " + display(*steps.kernel) + " in " + display(steps.operation.value_or(""));
  }
  return "the " + kind + " steps of " + display(steps.operation.value_or(""));
}

// Looks at the front rows alone, so both lists must come with the largest saving first.
TopOpportunity top_opportunity(const OpportunityRows& rows) {
  const ReplayOpportunities& all = *rows.opportunities;
  const std::int64_t step_saving = all.steps.empty() ? 0 : all.steps.front().best_saving_cycles();
  const std::int64_t tile_saving = all.tiles.empty() ? 0 : all.tiles.front().saving_cycles;
  std::string line;
  if (step_saving <= 0 && tile_saving <= 0) {
    return {"nothing found: no change of step times, nor a straggling tile made typical, shortens the run", {}};
  }
  const std::uint64_t hz = all.time_base.clock_hz;
  // At a clock of 1 MHz, 250 cycles of a 2000-cycle run read " saves 250.0 us of the run's 2.000
  // ms (12.50 %)".
  const auto saves = [&](std::int64_t saving) {
    return " saves " + readable_time(static_cast<double>(saving), hz) + " of the run's " +
           readable_time(static_cast<double>(all.baseline_run_cycles), hz) + " (" + readable_share(rows.share(saving)) +
           ")";
  };
  // A tie goes to the steps. One saving is above zero by now, so the list that wins has a front
  // row.
  if (step_saving >= tile_saving) {
    const StepOpportunity& row = all.steps.front();
    line.append(describe_steps(row)).append(" ").append(how(row)).append(saves(step_saving));
    // A group that no change names exactly is still described, but without a change to try.
    if (!rows.best_change.front().empty()) line.append(": --change ").append(display(rows.best_change.front()));
    return {std::move(line), "opportunities.csv"};
  }
  const TileOpportunity& row = all.tiles.front();
  line.append("tile ").append(tarn::text::decimal(row.tile)).append(" as fast as the median tile");
  line.append(saves(tile_saving)).append(": --change ").append(rows.tile_change.front());
  return {std::move(line), "opportunity-tiles.csv"};
}

}  // namespace tarn_report::table
