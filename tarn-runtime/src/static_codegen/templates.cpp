/*
 * Turns repeated phase ranges of a tile program into templates: one shared list of steps, plus one
 * record per instance holding the values in which the instances differ. For each region, the phase
 * ranges are first mapped to step ranges, then the instances are walked side by side, phase by
 * phase, and matching steps are merged. Each merged step appends its words to the records in step
 * order, so the layout of a record follows from the plan's steps and their dynamic flags. Once a
 * region is planned, its records are given addresses from a cursor that runs on through the
 * regions.
 */
#include "tarn/runtime/static_codegen/templates.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "placement.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/text.hpp"
#include "tarn/runtime/compute_profile.hpp"

namespace tarn_runtime::static_codegen {
namespace {

using tarn_compiler::is_exchange_step;
using tarn_compiler::LoweredComputeCommand;
using tarn_compiler::LoweredTileStep;

constexpr std::string_view kEmptyRange = "static template phase range is empty";
constexpr std::string_view kNotContiguous = "static template phase range does not map to contiguous tile steps";

constexpr detail::PlacementMessages kRecordPlacement{
    .count_subject = "static template record word count",
    .size_overflow = "static template record size overflow",
    .address_overflow = "static template record address overflow",
};

// Finds the steps of a phase range in logarithmic time, so that planning a
// template with many instances stays linear in the program.
//
// A range maps when the first step at or past its start and the first step
// at or past its end bound a non-empty run of steps of the range's phases,
// and when that run holds every step of those phases with phases that do not
// fall along it: a template that runs it then keeps the tile's order and
// leaves out none. In valid compiler output the phases rise along the whole
// program, so every bounded run qualifies and a binary search finds it.
// Otherwise the steps are indexed in (phase, step) order: the range's steps
// are then one slice of that index. They form such a run exactly when the
// slice's first and last step bound as many steps as the slice holds, the
// phases do not fall between them, no earlier step reaches the range's start
// (else that step would bound the run) and the step after the run, if any,
// lies at or past the range's end (else the run would reach past it).
class StepPhaseIndex {
 public:
  // Keeps a reference to the steps, which must outlive the index and stay unchanged. The first
  // pass only counts falls, so a program whose phases never fall needs no tables.
  explicit StepPhaseIndex(const std::vector<LoweredTileStep>& steps) : steps_(steps) {
    std::size_t falls = 0;
    for (std::size_t i = 1; i < steps.size(); ++i) {
      if (step_phase(steps[i]) < step_phase(steps[i - 1])) ++falls;
    }
    if (falls == 0) return;

    // For phases 0, 2, 1 the tables become falls_before_ = 0, 0, 1 and highest_before_ = 0, 0, 2.
    // Element 0 of both keeps its initial zero, as no step comes before it.
    falls_before_.resize(steps.size());
    highest_before_.resize(steps.size());
    falls = 0;
    for (std::size_t i = 1; i < steps.size(); ++i) {
      if (step_phase(steps[i]) < step_phase(steps[i - 1])) ++falls;
      falls_before_[i] = falls;
      highest_before_[i] = std::max(highest_before_[i - 1], step_phase(steps[i - 1]));
    }
    by_phase_.resize(steps.size());
    std::iota(by_phase_.begin(), by_phase_.end(), std::size_t{0});
    // The step index breaks ties, so steps of one phase keep their program order. steps_of relies
    // on this when it takes the slice's two ends as the ends of a run.
    std::ranges::sort(by_phase_, [&](std::size_t left, std::size_t right) {
      return std::pair(step_phase(steps[left]), left) < std::pair(step_phase(steps[right]), right);
    });
  }

  // phase_range_to_step_range over the indexed steps.
  [[nodiscard]] tarn::Result<tarn::IndexRange> steps_of(tarn::IndexRange phases) const {
    if (phases.start >= phases.end) return tarn::fail(std::string(kEmptyRange));
    // An empty index means that the steps themselves are sorted by phase and can be searched
    // directly. A program without steps also comes here and fails below, as both searches stop at
    // the end.
    if (by_phase_.empty()) {
      const auto first = std::ranges::lower_bound(steps_, phases.start, {}, step_phase);
      const auto last = std::ranges::lower_bound(first, steps_.end(), phases.end, {}, step_phase);
      if (first == last) return tarn::fail(std::string(kNotContiguous));
      return tarn::IndexRange{static_cast<std::size_t>(first - steps_.begin()),
                              static_cast<std::size_t>(last - steps_.begin())};
    }
    const auto phase_of = [&](std::size_t step) { return step_phase(steps_[step]); };
    const auto low = std::ranges::lower_bound(by_phase_, phases.start, {}, phase_of);
    const auto high = std::ranges::lower_bound(low, by_phase_.end(), phases.end, {}, phase_of);
    if (low == high) return tarn::fail(std::string(kNotContiguous));
    const std::size_t count = static_cast<std::size_t>(high - low);
    const std::size_t first = *low;
    const std::size_t last = *(high - 1);
    // For phases 0, 2, 1 the range 0 to 2 selects steps 0 and 2, which span three steps but count
    // two. For phases 1, 3, 2, 4 the range 1 to 5 passes the count with four steps, and only the
    // fall between steps 1 and 2 rejects it.
    if (last < first || last - first + 1 != count || falls_before_[last] != falls_before_[first]) {
      return tarn::fail(std::string(kNotContiguous));
    }
    // The test for first > 0 matters because highest_before_[0] is 0 and would otherwise reject a
    // range that starts at phase 0. For phases 5, 1, 2 the range 1 to 3 selects adjacent steps 1
    // and 2, yet is refused because step 0 already reached phase 1.
    const bool reached_before = first > 0 && highest_before_[first] >= phases.start;
    const bool ends_early = last + 1 < steps_.size() && phase_of(last + 1) < phases.end;
    if (reached_before || ends_early) return tarn::fail(std::string(kNotContiguous));
    return tarn::IndexRange{first, last + 1};
  }

 private:
  const std::vector<LoweredTileStep>& steps_;
  // All three empty while the phases rise along the program.
  std::vector<std::size_t> falls_before_;    // [i]: steps j in 1..=i whose phase is below step j - 1's
  std::vector<std::size_t> highest_before_;  // [i]: the highest phase of the steps before i (0 for none)
  std::vector<std::size_t> by_phase_;        // step indices in (phase, index) order
};

bool exchange_active(const LoweredTileStep& step) noexcept {
  return tarn_compiler::exchange_row_active(std::get<LoweredTileStep::Exchange>(step).row);
}

std::string region_message(std::string_view name, std::string_view what) {
  return tarn::text::concat({"template ", name, " ", what});
}

std::string phase_message(std::string_view name, std::string_view what, std::size_t relative_phase) {
  return tarn::text::concat({"template ", name, " ", what, " in phase ", tarn::text::decimal(relative_phase)});
}

// Operand k of a command: the output address, then the input addresses,
// then the arguments.
std::uint32_t operand(const LoweredComputeCommand& command, std::size_t k) noexcept {
  // With two inputs and one argument, k = 0 is the output, 1 and 2 are the inputs and 3 is the
  // argument. k is not checked here, so callers must keep it below operand_count.
  if (k == 0) return command.output_address;
  if (k <= command.input_addresses.size()) return command.input_addresses[k - 1];
  return command.arguments[k - 1 - command.input_addresses.size()];
}

std::size_t operand_count(const LoweredComputeCommand& command) noexcept {
  return 1 + command.input_addresses.size() + command.arguments.size();
}

// What one call of plan_static_templates reads, shared by its regions.
struct ProgramView {
  // These are references to the data of the planning call, so a view must not be kept beyond it.
  const std::vector<LoweredTileStep>& steps;
  const StepPhaseIndex& phase_index;
  const std::vector<std::size_t>& exchange_ordinals;  // per step: exchange steps before it
  const std::vector<std::uint32_t>& plan_addresses;
  const std::vector<std::optional<StaticPlanPatch>>& plan_patches;

  [[nodiscard]] std::optional<std::uint32_t> plan_address(std::size_t step) const {
    // The ordinal belongs to this step only if it is an exchange; for another kind of step it
    // would pick the plan of the next exchange.
    const std::size_t k = exchange_ordinals[step];
    if (k < plan_addresses.size()) return plan_addresses[k];
    return std::nullopt;
  }
  [[nodiscard]] const std::optional<StaticPlanPatch>& patch(std::size_t step) const {
    // Static, because the function returns a reference that has to stay valid after the call.
    static constexpr std::optional<StaticPlanPatch> kNone;
    const std::size_t k = exchange_ordinals[step];
    return k < plan_patches.size() ? plan_patches[k] : kNone;
  }
};

// One exchange epoch: `epoch_steps[i]` is instance i's exchange step.
tarn::Result<StaticTemplateStep::Exchange> plan_exchange_epoch(const ProgramView& program,
                                                               const std::vector<std::size_t>& epoch_steps,
                                                               std::vector<StaticTemplateRecord>& records) {
  StaticTemplateStep::Exchange planned;
  planned.active = exchange_active(program.steps[epoch_steps[0]]);
  // Flags are settled over all instances before a word is written, since one late difference
  // changes the layout of every record. A missing patch does not make the offset dynamic: with
  // offsets 1, none and 1 it stays fixed, and the second record merely gets a zero instruction.
  for (const std::size_t step : epoch_steps) {
    if (exchange_active(program.steps[step]) != planned.active) planned.dynamic_active = true;
    if (const auto& patch = program.patch(step)) {
      if (!planned.sender_word_offset) {
        planned.sender_word_offset = patch->word_offset;
      } else if (patch->word_offset != *planned.sender_word_offset) {
        planned.dynamic_sender_offset = true;
      }
    }
  }
  // Each record gets the same words in the same order: patch address if offsets differ,
  // instruction if some instance has a patch, plan address, then the activity flag if that
  // differs. With offsets 1 and 2 and equal activity, that is three words per record.
  for (std::size_t i = 0; i < epoch_steps.size(); ++i) {
    const std::size_t step = epoch_steps[i];
    const auto plan_address = program.plan_address(step);
    if (!plan_address) return tarn::fail("template exchange has no plan address");
    const auto& patch = program.patch(step);
    auto& record = records[i];
    if (planned.dynamic_sender_offset)
      record.emplace_back(StaticTemplateRecordWord::Value{patch ? patch->word_address : 0});
    if (planned.sender_word_offset)
      record.emplace_back(StaticTemplateRecordWord::Value{patch ? patch->instruction : 0});
    record.emplace_back(StaticTemplateRecordWord::Value{*plan_address});
    if (planned.dynamic_active) {
      record.emplace_back(StaticTemplateRecordWord::Value{exchange_active(program.steps[step]) ? 1u : 0u});
    }
  }
  return planned;
}

// The template of one region, with its records not yet placed.
tarn::Result<StaticTemplatePlan> plan_region(const ProgramView& program, const StaticTemplateRegion& region,
                                             std::size_t previous_end) {
  const auto& instances = region.phase_instances;
  const std::size_t instance_count = instances.size();
  if (instance_count < 2) return tarn::fail(region_message(region.name, "requires at least two instances"));

  StaticTemplatePlan plan;
  plan.name = region.name;
  plan.instance_steps.reserve(instance_count);
  for (const auto& phases : instances) {
    auto steps = program.phase_index.steps_of(phases);
    if (!steps) return std::unexpected(std::move(steps).error());
    plan.instance_steps.push_back(*steps);
  }

  // Regions have to be listed in program order: this one may start exactly where the previous one
  // ended, but not earlier. Within the region no gap is allowed either, so steps 4 to 8 must be
  // followed by an instance starting at 8.
  bool ordered = plan.instance_steps.front().start >= previous_end;
  for (std::size_t i = 1; i < instance_count; ++i) {
    if (plan.instance_steps[i - 1].end != plan.instance_steps[i].start) ordered = false;
  }
  if (!ordered)
    return tarn::fail(region_message(region.name, "instances must be ordered, contiguous, and non-overlapping"));

  // The subtraction cannot wrap, because steps_of has already refused ranges whose start is not
  // below their end. Only phase counts are compared here; the number of steps may differ between
  // instances and is dealt with phase by phase.
  const std::size_t phase_count = instances.front().end - instances.front().start;
  const bool same_lengths = std::ranges::all_of(
      instances, [&](const tarn::IndexRange& phases) { return phases.end - phases.start == phase_count; });
  if (phase_count == 0 || !same_lengths) {
    return tarn::fail(region_message(region.name, "instances have different phase counts"));
  }

  plan.records.resize(instance_count);
  // Each instance's steps are one run of non-falling phases, so the steps of
  // successive relative phases are successive slices of it: one cursor per
  // instance walks them, and the region costs time linear in its steps.
  std::vector<std::size_t> next_step(instance_count);
  for (std::size_t i = 0; i < instance_count; ++i) next_step[i] = plan.instance_steps[i].start;
  std::vector<tarn::IndexRange> phase_steps(instance_count);
  std::vector<InstanceCommands> commands(instance_count);
  std::vector<std::size_t> epoch_steps(instance_count);

  for (std::size_t relative_phase = 0; relative_phase < phase_count; ++relative_phase) {
    // A phase counts as exchange only if every instance has at least one step in it and all of
    // them are exchanges. An instance with no step there fits beside compute steps of the others,
    // but not beside exchanges, which end in the phase kind error.
    bool all_exchange = true;
    bool any_exchange = false;
    for (std::size_t i = 0; i < instance_count; ++i) {
      const std::size_t phase = tarn::value_or_internal(tarn::checked_add(instances[i].start, relative_phase),
                                                        "template phase number overflows");
      const std::size_t begin = next_step[i];
      std::size_t end = begin;
      // Stops at the first step of a later phase, which is where the next round begins. An
      // instance starting at phase 4 with step phases 4, 4, 6 yields two steps, then none, then
      // one.
      while (end < plan.instance_steps[i].end && step_phase(program.steps[end]) == phase) {
        if (is_exchange_step(program.steps[end])) {
          any_exchange = true;
        } else {
          all_exchange = false;
        }
        ++end;
      }
      if (begin == end) all_exchange = false;
      phase_steps[i] = {begin, end};
      next_step[i] = end;
    }

    if (all_exchange) {
      const std::size_t epoch_count = phase_steps[0].end - phase_steps[0].start;
      for (const auto& steps : phase_steps) {
        // Epochs are paired by position, and each adds words to every record, so an instance with
        // fewer epochs would have nothing to pair with.
        if (steps.end - steps.start != epoch_count) {
          return tarn::fail(phase_message(region.name, "changes exchange epoch count", relative_phase));
        }
      }
      for (std::size_t epoch = 0; epoch < epoch_count; ++epoch) {
        for (std::size_t i = 0; i < instance_count; ++i) epoch_steps[i] = phase_steps[i].start + epoch;
        auto step = plan_exchange_epoch(program, epoch_steps, plan.records);
        if (!step) return std::unexpected(std::move(step).error());
        plan.steps.emplace_back(std::move(*step));
      }
    } else if (!any_exchange) {
      // The longest instance sets the number of calls. With two commands in one instance and one
      // in another, the phase gives two compute steps, the second of them conditional.
      std::size_t command_count = 0;
      for (std::size_t i = 0; i < instance_count; ++i) {
        commands[i].clear();
        for (std::size_t step = phase_steps[i].start; step < phase_steps[i].end; ++step) {
          if (const auto* command = std::get_if<LoweredTileStep::Compute>(&program.steps[step])) {
            commands[i].push_back(command);
          }
        }
        command_count = std::max(command_count, commands[i].size());
      }
      // A phase without commands still leaves a step in the plan, so it does not vanish from the
      // template.
      if (command_count == 0) plan.steps.emplace_back(StaticTemplateStep::Idle{});
      for (std::size_t command_index = 0; command_index < command_count; ++command_index) {
        auto step = plan_template_compute_step(commands, command_index, plan.records, region.name, relative_phase);
        if (!step) return std::unexpected(std::move(step).error());
        plan.steps.emplace_back(std::move(*step));
      }
    } else {
      return tarn::fail(phase_message(region.name, "changes phase kind", relative_phase));
    }
  }
  return plan;
}

}  // namespace

std::size_t step_phase(const LoweredTileStep& step) noexcept { return lowered_step_phase(step); }

// Builds an index for this single lookup, which reads the whole program. Code with many ranges to
// map should share one index, as plan_static_templates does.
tarn::Result<tarn::IndexRange> phase_range_to_step_range(const tarn_compiler::LoweredTileProgram& program,
                                                         tarn::IndexRange phases) {
  return StepPhaseIndex(program.steps).steps_of(phases);
}

// Merges the commands at one position of a phase into a single step. The first instance that has a
// command there supplies the step's fixed values, the others are compared with it, and what
// differs goes to the records, where records[i] belongs to commands[i]. It appends to the records,
// so calls must come in the order of the template's steps.
tarn::Result<StaticTemplateStep::Compute> plan_template_compute_step(const std::vector<InstanceCommands>& commands,
                                                                     std::size_t command_index,
                                                                     std::vector<StaticTemplateRecord>& records,
                                                                     std::string_view template_name,
                                                                     std::size_t relative_phase) {
  if (records.size() != commands.size()) tarn::internal_error("template compute step needs one record per instance");

  const auto command_at = [&](std::size_t instance) -> const LoweredComputeCommand* {
    return command_index < commands[instance].size() ? commands[instance][command_index] : nullptr;
  };
  const LoweredComputeCommand* first = nullptr;
  std::size_t active_count = 0;
  bool same_abi = true;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto* command = command_at(i);
    if (command == nullptr) continue;
    ++active_count;
    if (first == nullptr) {
      first = command;
    } else if (command->input_addresses.size() != first->input_addresses.size() ||
               command->arguments.size() != first->arguments.size()) {
      same_abi = false;
    }
  }
  // The caller must pass a position that some instance fills; plan_region does so by staying below
  // the largest command count.
  if (first == nullptr) tarn::internal_error("template compute position has no command in any instance");

  const auto call_message = [&](std::string_view what) {
    return tarn::text::concat({"template ", template_name, " ", what, " in phase ", tarn::text::decimal(relative_phase),
                               " call ", tarn::text::decimal(command_index)});
  };
  if (!same_abi) return tarn::fail(call_message("changes compute ABI"));
  // Looking at the first command is enough, as the others were just found to have the same number
  // of inputs and arguments.
  if (first->input_addresses.size() != 2 || first->arguments.size() > 5) {
    return tarn::fail(call_message("has unsupported compute ABI"));
  }

  StaticTemplateStep::Compute planned;
  planned.operation = first->specialization.operation;
  const std::size_t operands = operand_count(*first);
  planned.operands.reserve(operands);
  for (std::size_t k = 0; k < operands; ++k) planned.operands.push_back(operand(*first, k));
  planned.dynamic_operands.assign(operands, false);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto* command = command_at(i);
    if (command == nullptr || command == first) continue;
    // If two instances write to 0x100 and 0x200 but read the same inputs, only operand 0 becomes
    // dynamic, and each record grows by one word for it.
    for (std::size_t k = 0; k < operands; ++k) {
      if (operand(*command, k) != planned.operands[k]) planned.dynamic_operands[k] = true;
    }
    if (command->specialization.operation != planned.operation) planned.dynamic_kernel = true;
  }
  planned.conditional = active_count < commands.size();

  // The word order is presence flag, kernel, then dynamic operands by rising k. Instances without
  // the command write just as many words as the others, which keeps later words at the same offset
  // in every record.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto* command = command_at(i);
    auto& record = records[i];
    if (planned.conditional) record.emplace_back(StaticTemplateRecordWord::Value{command != nullptr ? 1u : 0u});
    if (planned.dynamic_kernel) {
      if (command != nullptr) {
        // The kernel is recorded by symbol name, not by number: operation "add" gives
        // tarn_stack_add.
        record.emplace_back(StaticTemplateRecordWord::Symbol{"tarn_stack_" + command->specialization.operation});
      } else {
        record.emplace_back(StaticTemplateRecordWord::Value{0});
      }
    }
    // An instance without the command keeps the first command's operands.
    const auto& source = command != nullptr ? *command : *first;
    for (std::size_t k = 0; k < operands; ++k) {
      if (planned.dynamic_operands[k]) record.emplace_back(StaticTemplateRecordWord::Value{operand(source, k)});
    }
  }
  return planned;
}

tarn::Result<StaticTemplatePlans> plan_static_templates(const tarn_compiler::LoweredTileProgram& program,
                                                        const std::vector<std::uint32_t>& plan_addresses,
                                                        const std::vector<std::optional<StaticPlanPatch>>& plan_patches,
                                                        const std::vector<StaticTemplateRegion>& regions,
                                                        std::uint32_t cursor) {
  const auto& steps = program.steps;
  // For exchange, compute, exchange, compute the ordinals are 0, 1, 1, 2. One pass up front lets
  // any exchange find its plan without counting again.
  std::vector<std::size_t> exchange_ordinals(steps.size());
  std::size_t exchange_count = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    exchange_ordinals[i] = exchange_count;
    if (is_exchange_step(steps[i])) ++exchange_count;
  }
  // Surplus plans and patches are refused even if there are no regions. A shortage of plan
  // addresses shows only when a templated exchange needs one, and a shortage of patches counts as
  // no patch.
  if (plan_addresses.size() > exchange_count) return tarn::fail("unused exchange plan while planning static templates");
  if (plan_patches.size() > exchange_count) {
    return tarn::fail("unused exchange plan patch while planning static templates");
  }

  StaticTemplatePlans planned{.plans = {}, .cursor = cursor};
  if (regions.empty()) return planned;

  const StepPhaseIndex phase_index(steps);
  const ProgramView view{steps, phase_index, exchange_ordinals, plan_addresses, plan_patches};
  planned.plans.reserve(regions.size());
  std::size_t previous_end = 0;
  for (const auto& region : regions) {
    auto plan = plan_region(view, region, previous_end);
    if (!plan) return std::unexpected(std::move(plan).error());
    plan->record_addresses.reserve(plan->records.size());
    // Addresses can be given only now, because a record may still grow until the region's last
    // phase is planned. From cursor 6, a record of three words is placed at 8 and moves the cursor
    // to 20. An empty record, possible when its instances do not differ, takes no space and shares
    // its address with the next record.
    for (const auto& record : plan->records) {
      const std::uint32_t address = detail::round_up_to_word(planned.cursor);
      const auto end = detail::place_words(address, record.size(), kRecordPlacement);
      if (!end) return std::unexpected(end.error());
      plan->record_addresses.push_back(address);
      planned.cursor = *end;
    }
    // Has to be read before the plan is moved into the result on the next line.
    previous_end = plan->instance_steps.back().end;
    planned.plans.push_back(std::move(*plan));
  }
  return planned;
}

}  // namespace tarn_runtime::static_codegen
