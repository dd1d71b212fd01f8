/*
 * Works out, for one tile, the template plans and the exchange/compute runs that a planner is
 * expected to produce. Both entry points call distribute to give each exchange step its plan
 * address, then walk the steps and return at the first check that fails, so moving a check changes
 * which message comes out. static_templates maps phases to steps with phase_range, compares the
 * instances phase by phase, and fills one record per instance, partly through
 * template_compute_step. Each entry point starts from the cursor in the inputs and advances its
 * own copy as it places records or tables.
 */
#include "tarn/runtime/testing/static_codegen_reference.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

namespace tarn_runtime::static_codegen::reference {
namespace {

using tarn_compiler::is_exchange_step;
using tarn_compiler::LoweredComputeCommand;
using tarn_compiler::LoweredTileStep;

// Held in 64 bits so that address sums can be compared with the 32-bit limit before they are
// narrowed.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// The step must be an exchange; std::get throws for any other kind.
bool active(const LoweredTileStep& step) {
  return tarn_compiler::exchange_row_active(std::get<LoweredTileStep::Exchange>(step).row);
}

// 0x53001 becomes 0x53004, and an aligned cursor stays put. Callers first check that cursor + 3
// fits in 32 bits, since the cast would otherwise wrap the result to 0.
std::uint32_t round_up4(std::uint64_t cursor) { return static_cast<std::uint32_t>((cursor + 3) & ~std::uint64_t{3}); }

template <class T>
Expected<T> failure(std::string message) {
  return {.value = {}, .message = std::move(message), .stops = false};
}

// The phase number in the text counts from the start of the instance, not from the start of the
// program, because one message speaks for all instances.
std::string call_message(const std::string& name, std::string_view what, std::size_t relative, std::size_t index) {
  return "template " + name + " " + std::string(what) + " in phase " + std::to_string(relative) + " call " +
         std::to_string(index);
}

}  // namespace

// The order is relied on elsewhere: dynamic_operands uses the same indices, and record words are
// appended in this order. With two inputs, index 0 is the output, 1 and 2 are the inputs, and
// arguments start at 3.
std::vector<std::uint32_t> operands(const LoweredComputeCommand& command) {
  std::vector<std::uint32_t> out{command.output_address};
  out.insert(out.end(), command.input_addresses.begin(), command.input_addresses.end());
  out.insert(out.end(), command.arguments.begin(), command.arguments.end());
  return out;
}

Distributed distribute(const Inputs& inputs) {
  Distributed out;
  const auto& steps = inputs.program.steps;
  out.plan.resize(steps.size());
  out.patch.resize(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!is_exchange_step(steps[i])) continue;
    // Counted for every exchange, even once both lists have run out, so that callers can compare
    // the total with the list lengths and detect surplus entries.
    const std::size_t k = out.exchanges++;
    if (k < inputs.plan_addresses.size()) out.plan[i] = inputs.plan_addresses[k];
    // An empty entry in the patch list still uses up its place; the exchange simply has no patch.
    if (k < inputs.plan_patches.size()) out.patch[i] = inputs.plan_patches[k];
  }
  return out;
}

// For steps in phases 3, 4, 4, 6 and the phase range [4, 6), the result is the step range [1, 3).
// A range that holds no steps fails with the same message as one whose steps are scattered.
tarn::Result<tarn::IndexRange> phase_range(const std::vector<LoweredTileStep>& steps, tarn::IndexRange phases) {
  if (phases.start >= phases.end) return tarn::fail("static template phase range is empty");
  // Gives steps.size() when no step reaches the phase. As the range's start is below its end, the
  // first result cannot exceed the second, so the subtraction further down does not wrap.
  const auto first_at_least = [&](std::size_t phase) {
    std::size_t i = 0;
    while (i < steps.size() && step_phase(steps[i]) < phase) ++i;
    return i;
  };
  const auto inside = [&](std::size_t i) {
    return step_phase(steps[i]) >= phases.start && step_phase(steps[i]) < phases.end;
  };
  const tarn::IndexRange out{first_at_least(phases.start), first_at_least(phases.end)};
  // The steps between the first step at or past the range's start and the
  // first at or past its end must all lie in the range...
  bool maps = out.start != out.end;
  for (std::size_t i = out.start; maps && i < out.end; ++i) maps = inside(i);
  // ...and hold every step of the range, in phases that do not fall.
  std::size_t inside_count = 0;
  // Counts over the whole program to catch stragglers. With phases 4, 5, 7, 4 and the range [4,
  // 6), the steps found are [0, 2) but three steps lie in the range, so it is refused.
  for (std::size_t i = 0; i < steps.size(); ++i) inside_count += inside(i);
  maps = maps && inside_count == out.end - out.start;
  for (std::size_t i = out.start + 1; maps && i < out.end; ++i) maps = step_phase(steps[i - 1]) <= step_phase(steps[i]);
  if (!maps) return tarn::fail("static template phase range does not map to contiguous tile steps");
  return out;
}

// commands[i] holds the calls of instance i in this phase, and index picks the call compared
// across instances. At least one instance must have that call, because first is dereferenced
// without a check; the caller ensures this by stopping at the longest list. All failures return
// before the first word is appended.
tarn::Result<StaticTemplateStep::Compute> template_compute_step(const std::vector<InstanceCommands>& commands,
                                                                std::size_t index,
                                                                std::vector<StaticTemplateRecord>& records,
                                                                const std::string& name, std::size_t relative_phase) {
  std::vector<const LoweredComputeCommand*> at(commands.size(), nullptr);
  const LoweredComputeCommand* first = nullptr;
  std::size_t count = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (index < commands[i].size()) {
      at[i] = commands[i][index];
      // The first instance that has the call is the baseline: its operation and operands become
      // the template's fixed values.
      if (first == nullptr) first = at[i];
      ++count;
    }
  }
  for (const auto* command : at) {
    // Comes before the check for supported counts, so a mismatch between instances is reported
    // first. It also makes all operand lists equally long, which the index k below depends on.
    if (command != nullptr && (command->input_addresses.size() != first->input_addresses.size() ||
                               command->arguments.size() != first->arguments.size())) {
      return tarn::fail(call_message(name, "changes compute ABI", relative_phase, index));
    }
  }
  // With one output, two inputs and at most five arguments, a call has at most eight operands.
  if (first->input_addresses.size() != 2 || first->arguments.size() > 5) {
    return tarn::fail(call_message(name, "has unsupported compute ABI", relative_phase, index));
  }
  StaticTemplateStep::Compute out;
  out.operation = first->specialization.operation;
  out.operands = operands(*first);
  out.dynamic_operands.assign(out.operands.size(), false);
  for (const auto* command : at) {
    if (command == nullptr) continue;
    const auto mine = operands(*command);
    // An operand turns dynamic as soon as one instance differs from the baseline. If the second
    // inputs are 0x54000 and 0x58000 and the rest is equal, a call without arguments gets the
    // flags false, false, true, and each record carries one operand word.
    for (std::size_t k = 0; k < mine.size(); ++k)
      out.dynamic_operands[k] = out.dynamic_operands[k] || mine[k] != out.operands[k];
    out.dynamic_kernel = out.dynamic_kernel || command->specialization.operation != out.operation;
  }
  // Some instance lacks the call, so each record needs a word saying whether to make it.
  out.conditional = count < commands.size();
  // Word order per record is presence flag, kernel, then dynamic operands, each only where needed.
  // An instance without the call still gets filler words, 0 for the kernel and the baseline's
  // operands, so all records keep the same layout.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto* c = at[i];
    if (out.conditional) records[i].emplace_back(StaticTemplateRecordWord::Value{c != nullptr ? 1u : 0u});
    if (out.dynamic_kernel) {
      if (c != nullptr) {
        records[i].emplace_back(StaticTemplateRecordWord::Symbol{"tarn_stack_" + c->specialization.operation});
      } else {
        records[i].emplace_back(StaticTemplateRecordWord::Value{0});
      }
    }
    const auto mine = operands(c != nullptr ? *c : *first);
    for (std::size_t k = 0; k < mine.size(); ++k) {
      if (out.dynamic_operands[k]) records[i].emplace_back(StaticTemplateRecordWord::Value{mine[k]});
    }
  }
  return out;
}

Expected<StaticTemplatePlans> static_templates(const Inputs& inputs) {
  using Result = Expected<StaticTemplatePlans>;
  const auto& steps = inputs.program.steps;
  const auto distributed = distribute(inputs);
  // Only a surplus is an error here. Too few addresses matter later, and only if an exchange
  // inside a template is left without one.
  if (inputs.plan_addresses.size() > distributed.exchanges) {
    return failure<StaticTemplatePlans>("unused exchange plan while planning static templates");
  }
  if (inputs.plan_patches.size() > distributed.exchanges) {
    return failure<StaticTemplatePlans>("unused exchange plan patch while planning static templates");
  }
  StaticTemplatePlans planned{.plans = {}, .cursor = inputs.cursor};
  std::size_t previous_end = 0;
  for (const auto& region : inputs.regions) {
    const auto& name = region.name;
    const auto& instances = region.phase_instances;
    if (instances.size() < 2)
      return failure<StaticTemplatePlans>("template " + name + " requires at least two instances");
    StaticTemplatePlan plan;
    plan.name = name;
    for (const auto& phases : instances) {
      const auto range = phase_range(steps, phases);
      if (!range) return failure<StaticTemplatePlans>(range.error().message());
      plan.instance_steps.push_back(*range);
    }
    // Instances of one template must touch: [4, 8) then [8, 12) passes, [4, 8) then [9, 12) does
    // not. Between templates a gap is allowed, but going back before the previous template's end
    // is not.
    bool ordered = plan.instance_steps[0].start >= previous_end;
    for (std::size_t i = 0; i + 1 < instances.size(); ++i) {
      ordered = ordered && plan.instance_steps[i].end == plan.instance_steps[i + 1].start;
    }
    if (!ordered) {
      return failure<StaticTemplatePlans>("template " + name +
                                          " instances must be ordered, contiguous, and non-overlapping");
    }
    const std::size_t phase_count = instances[0].end - instances[0].start;
    for (const auto& phases : instances) {
      // Phase counts must match, but step counts may differ; a phase with fewer calls in one
      // instance leads to conditional calls.
      if (phase_count == 0 || phases.end - phases.start != phase_count) {
        return failure<StaticTemplatePlans>("template " + name + " instances have different phase counts");
      }
    }
    plan.records.resize(instances.size());
    for (std::size_t relative = 0; relative < phase_count; ++relative) {
      std::vector<std::vector<std::size_t>> phase_steps(instances.size());
      bool all_exchange = true;
      bool any_exchange = false;
      for (std::size_t i = 0; i < instances.size(); ++i) {
        const std::size_t phase = instances[i].start + relative;  // below the instance's end
        for (std::size_t s = plan.instance_steps[i].start; s < plan.instance_steps[i].end; ++s) {
          if (step_phase(steps[s]) == phase) phase_steps[i].push_back(s);
        }
        // An instance with no steps here rules out an exchange phase. If another instance does
        // exchange in this phase, the template fails with a change of phase kind.
        if (phase_steps[i].empty()) all_exchange = false;
        for (const std::size_t s : phase_steps[i]) {
          all_exchange = all_exchange && is_exchange_step(steps[s]);
          any_exchange = any_exchange || is_exchange_step(steps[s]);
        }
      }
      const std::string in_phase = " in phase " + std::to_string(relative);
      if (all_exchange) {
        const std::size_t epochs = phase_steps[0].size();
        for (const auto& list : phase_steps) {
          if (list.size() != epochs) {
            return failure<StaticTemplatePlans>("template " + name + " changes exchange epoch count" + in_phase);
          }
        }
        for (std::size_t epoch = 0; epoch < epochs; ++epoch) {
          StaticTemplateStep::Exchange step;
          // Instance 0 sets the expected activity; one instance that differs makes it dynamic.
          step.active = active(steps[phase_steps[0][epoch]]);
          for (const auto& list : phase_steps) {
            const std::size_t s = list[epoch];
            step.dynamic_active = step.dynamic_active || active(steps[s]) != step.active;
            if (const auto& patch = distributed.patch[s]) {
              // The first patch found sets the offset, and instances without a patch are passed
              // over. Offsets 3, none and 5 give 3 with dynamic_sender_offset set; 3, none and 3
              // leave it fixed.
              if (!step.sender_word_offset) {
                step.sender_word_offset = patch->word_offset;
              } else if (patch->word_offset != *step.sender_word_offset) {
                step.dynamic_sender_offset = true;
              }
            }
          }
          // A second pass is needed because the words a record holds depend on flags known only
          // after all instances are read. The order is patch address, patch instruction, plan
          // address, active flag. A missing patch is written as 0 to keep the records aligned with
          // each other.
          for (std::size_t i = 0; i < instances.size(); ++i) {
            const std::size_t s = phase_steps[i][epoch];
            if (!distributed.plan[s]) return failure<StaticTemplatePlans>("template exchange has no plan address");
            const auto& patch = distributed.patch[s];
            auto& record = plan.records[i];
            if (step.dynamic_sender_offset)
              record.emplace_back(StaticTemplateRecordWord::Value{patch ? patch->word_address : 0});
            if (step.sender_word_offset)
              record.emplace_back(StaticTemplateRecordWord::Value{patch ? patch->instruction : 0});
            record.emplace_back(StaticTemplateRecordWord::Value{*distributed.plan[s]});
            if (step.dynamic_active) record.emplace_back(StaticTemplateRecordWord::Value{active(steps[s]) ? 1u : 0u});
          }
          plan.steps.emplace_back(step);
        }
      } else if (!any_exchange) {
        std::vector<InstanceCommands> commands(instances.size());
        std::size_t most = 0;
        for (std::size_t i = 0; i < instances.size(); ++i) {
          for (const std::size_t s : phase_steps[i]) {
            // Steps that are not calls are dropped, so a phase made up only of such steps becomes
            // one Idle step and adds no record words.
            if (const auto* command = std::get_if<LoweredTileStep::Compute>(&steps[s])) commands[i].push_back(command);
          }
          most = std::max(most, commands[i].size());
        }
        if (most == 0) plan.steps.emplace_back(StaticTemplateStep::Idle{});
        for (std::size_t index = 0; index < most; ++index) {
          auto step = template_compute_step(commands, index, plan.records, name, relative);
          if (!step) return failure<StaticTemplatePlans>(step.error().message());
          plan.steps.emplace_back(std::move(*step));
        }
      } else {
        return failure<StaticTemplatePlans>("template " + name + " changes phase kind" + in_phase);
      }
    }
    for (const auto& record : plan.records) {
      // Checked for each record, even an empty one, and reported as a stop without a message.
      if (std::uint64_t{planned.cursor} + 3 > kMax32) return Result{.value = {}, .message = {}, .stops = true};
      const std::uint32_t address = round_up4(planned.cursor);
      const std::uint64_t bytes = 4 * std::uint64_t{record.size()};
      if (bytes > kMax32) return failure<StaticTemplatePlans>("static template record size overflow");
      // The sum is formed in 64 bits. A three-word record at cursor 0x53002 is placed at 0x53004
      // and moves the cursor to 0x53010.
      if (address + bytes > kMax32) return failure<StaticTemplatePlans>("static template record address overflow");
      plan.record_addresses.push_back(address);
      planned.cursor = static_cast<std::uint32_t>(address + bytes);
    }
    previous_end = plan.instance_steps.back().end;
    planned.plans.push_back(std::move(plan));
  }
  return {.value = std::move(planned), .message = {}, .stops = false};
}

Expected<ExchangeComputeRuns> exchange_compute_runs(const Inputs& inputs) {
  using Result = Expected<ExchangeComputeRuns>;
  ExchangeComputeRuns planned{.runs = {}, .cursor = inputs.cursor};
  // Returns before the plan list is examined, so surplus plan addresses are no error when runs are
  // disabled.
  if (!inputs.runs_enabled) return {.value = planned, .message = {}, .stops = false};
  const auto& steps = inputs.program.steps;
  const auto distributed = distribute(inputs);
  if (inputs.plan_addresses.size() > distributed.exchanges) {
    return failure<ExchangeComputeRuns>("unused exchange plan while finding compact compute runs");
  }
  const auto compute_at = [&](std::size_t s) { return std::get_if<LoweredTileStep::Compute>(&steps[s]); };
  std::size_t start = 0;
  // The shortest run is two exchange/call pairs, so at least four steps must remain. This also
  // keeps start + 1 in range.
  while (start + 3 < steps.size()) {
    const LoweredComputeCommand* first = is_exchange_step(steps[start]) ? compute_at(start + 1) : nullptr;
    // A run can start only with an exchange followed by a call that has no arguments and exactly
    // two inputs.
    if (first == nullptr || !first->arguments.empty() || first->input_addresses.size() != 2) {
      ++start;
      continue;
    }
    std::size_t end = start + 2;
    // Each further pair is compared with the first call, not with the one before it. The end moves
    // by whole pairs, so it stays one past a call.
    while (end + 1 < steps.size() && is_exchange_step(steps[end]) && compute_at(end + 1) != nullptr &&
           same_compute_abi(*first, *compute_at(end + 1))) {
      end += 2;
    }
    const std::size_t iterations = (end - start) / 2;
    // A lone pair is not a run. The search moves on by one step, not two, and tries the next step
    // as a start.
    if (iterations < 2) {
      ++start;
      continue;
    }
    // Comes before the plan addresses are looked at, so a stop takes precedence over a missing or
    // misaligned address.
    if (std::uint64_t{planned.cursor} + 3 > kMax32) return Result{.value = {}, .message = {}, .stops = true};
    ExchangeComputeRun run{
        .start_step = start, .iterations = iterations, .table_address = round_up4(planned.cursor), .table_entries = {}};
    for (std::size_t s = start; s < end; s += 2) {
      if (!distributed.plan[s]) {
        return failure<ExchangeComputeRuns>("compact compute run exchange has no plan address");
      }
      // Word alignment leaves the low bits clear, and the entry below uses bit 0 for the active
      // flag: the plan at 0x54000 is stored as 0x54001 when active and 0x54000 when not.
      if (*distributed.plan[s] % 4 != 0) {
        return failure<ExchangeComputeRuns>("exchange plan address is not word aligned");
      }
      run.table_entries.push_back(*distributed.plan[s] | (active(steps[s]) ? 1u : 0u));
    }
    // One four-byte entry per iteration: three iterations at 0x53000 end at 0x5300C, where the
    // next table can begin.
    const std::uint64_t table_end = run.table_address + 4 * std::uint64_t{iterations};
    if (table_end > kMax32) {
      return failure<ExchangeComputeRuns>("compact exchange/compute run table address overflow");
    }
    planned.cursor = static_cast<std::uint32_t>(table_end);
    planned.runs.push_back(std::move(run));
    // Continues after the whole run, so no step belongs to two runs.
    start = end;
  }
  return {.value = std::move(planned), .message = {}, .stops = false};
}

}  // namespace tarn_runtime::static_codegen::reference
