// Static code generation planning on random tile programs: templates for
// repeated blocks and compact exchange/compute runs.
//
// Programs are built from a repeated block (with per-instance changes of
// activity, operands, kernels, command counts and phase kinds) between
// random steps, so that most inputs reach deep into the planners.
//
// Templates: every plan must satisfy the plan invariants (one record per
// instance, all of one length, placed four-byte aligned one after another
// from the cursor; instance step ranges non-empty, ascending and adjacent,
// each holding only steps of its phases), and replaying the template with
// each instance's record must give back that instance's own work: plan
// addresses, patches, activity, kernels and operands. Where the program's
// phases never fall (valid compiler output), the whole result must also
// equal a literal reference of the documented algorithm, error text and
// order of checks included.
//
// Runs: the result must equal a literal reference, and every run must be an
// alternation of exchanges and one repeated fixed-ABI call whose table
// entries are plan address OR activity, placed after the previous table.
//
// Both planners take their inputs read-only; a failed call must leave them
// as they were.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "tarn/runtime/static_codegen/runs.hpp"
#include "tarn/runtime/static_codegen/templates.hpp"

namespace {

using tarn::IndexRange;
using tarn_compiler::is_exchange_step;
using tarn_compiler::LoweredComputeCommand;
using tarn_compiler::LoweredTileProgram;
using tarn_compiler::LoweredTileStep;
using tarn_fuzz::pick;
using tarn_runtime::StaticTemplateRegion;
using namespace tarn_runtime::static_codegen;

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint32_t kInactive = 0x40C00000;

// --- Input -------------------------------------------------------------------

struct Input {
  LoweredTileProgram program;
  std::vector<std::uint32_t> plan_addresses;
  std::vector<std::optional<StaticPlanPatch>> plan_patches;
  std::vector<StaticTemplateRegion> regions;
  std::uint32_t cursor{};
  bool runs_enabled{};
};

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

Input make_input(FuzzedDataProvider& in) {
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

// --- Shared reading of the program -----------------------------------------

bool active(const LoweredTileStep& step) {
  const auto& row = std::get<LoweredTileStep::Exchange>(step).row;
  return row.empty() || row[0] != kInactive;
}

std::size_t phase_of(const LoweredTileStep& step) {
  if (const auto* command = std::get_if<LoweredTileStep::Compute>(&step)) return command->phase;
  if (const auto* idle = std::get_if<LoweredTileStep::IdleCompute>(&step)) return idle->phase;
  return std::get<LoweredTileStep::Exchange>(step).phase;
}

std::vector<std::uint32_t> operands(const LoweredComputeCommand& command) {
  std::vector<std::uint32_t> out{command.output_address};
  out.insert(out.end(), command.input_addresses.begin(), command.input_addresses.end());
  out.insert(out.end(), command.arguments.begin(), command.arguments.end());
  return out;
}

std::uint32_t round_up4(std::uint64_t cursor) { return static_cast<std::uint32_t>((cursor + 3) & ~std::uint64_t{3}); }

// Per step: its plan address and patch, from the k-th entries for the k-th exchange.
struct Distributed {
  std::vector<std::optional<std::uint32_t>> plan;
  std::vector<std::optional<StaticPlanPatch>> patch;
  std::size_t exchanges = 0;
};

Distributed distribute(const Input& input) {
  Distributed out;
  const auto& steps = input.program.steps;
  out.plan.resize(steps.size());
  out.patch.resize(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!is_exchange_step(steps[i])) continue;
    const std::size_t k = out.exchanges++;
    if (k < input.plan_addresses.size()) out.plan[i] = input.plan_addresses[k];
    if (k < input.plan_patches.size()) out.patch[i] = input.plan_patches[k];
  }
  return out;
}

// --- Templates: the literal reference --------------------------------------

struct Expected {
  std::optional<StaticTemplatePlans> plans;
  std::string message;
  bool stops = false;
};

Expected failure(std::string message) { return {.plans = {}, .message = std::move(message), .stops = false}; }

std::optional<std::string> map_phases(const std::vector<LoweredTileStep>& steps, IndexRange phases, IndexRange& out) {
  if (phases.start >= phases.end) return "static template phase range is empty";
  const auto first_at_least = [&](std::size_t phase) {
    std::size_t i = 0;
    while (i < steps.size() && phase_of(steps[i]) < phase) ++i;
    return i;
  };
  out = {first_at_least(phases.start), first_at_least(phases.end)};
  bool maps = out.start != out.end;
  for (std::size_t i = out.start; maps && i < out.end; ++i) {
    maps = phase_of(steps[i]) >= phases.start && phase_of(steps[i]) < phases.end;
  }
  if (!maps) return "static template phase range does not map to contiguous tile steps";
  return std::nullopt;
}

std::string call_message(const std::string& name, std::string_view what, std::size_t relative, std::size_t index) {
  return "template " + name + " " + std::string(what) + " in phase " + std::to_string(relative) + " call " +
         std::to_string(index);
}

std::optional<std::string> reference_compute_step(
    const std::vector<std::vector<const LoweredComputeCommand*>>& commands, std::size_t index,
    std::vector<StaticTemplateRecord>& records, const std::string& name, std::size_t relative,
    StaticTemplateStep::Compute& out) {
  std::vector<const LoweredComputeCommand*> at(commands.size(), nullptr);
  const LoweredComputeCommand* first = nullptr;
  std::size_t count = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (index < commands[i].size()) {
      at[i] = commands[i][index];
      if (first == nullptr) first = at[i];
      ++count;
    }
  }
  for (const auto* command : at) {
    if (command != nullptr && (command->input_addresses.size() != first->input_addresses.size() ||
                               command->arguments.size() != first->arguments.size())) {
      return call_message(name, "changes compute ABI", relative, index);
    }
  }
  if (first->input_addresses.size() != 2 || first->arguments.size() > 5) {
    return call_message(name, "has unsupported compute ABI", relative, index);
  }
  out = {};
  out.operation = first->specialization.operation;
  out.operands = operands(*first);
  out.dynamic_operands.assign(out.operands.size(), false);
  for (const auto* command : at) {
    if (command == nullptr) continue;
    const auto mine = operands(*command);
    for (std::size_t k = 0; k < mine.size(); ++k)
      out.dynamic_operands[k] = out.dynamic_operands[k] || mine[k] != out.operands[k];
    out.dynamic_kernel = out.dynamic_kernel || command->specialization.operation != out.operation;
  }
  out.conditional = count < commands.size();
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
  return std::nullopt;
}

Expected reference_templates(const Input& input) {
  const auto& steps = input.program.steps;
  const auto distributed = distribute(input);
  if (input.plan_addresses.size() > distributed.exchanges) {
    return failure("unused exchange plan while planning static templates");
  }
  if (input.plan_patches.size() > distributed.exchanges) {
    return failure("unused exchange plan patch while planning static templates");
  }
  StaticTemplatePlans planned{.plans = {}, .cursor = input.cursor};
  std::size_t previous_end = 0;
  for (const auto& region : input.regions) {
    const auto& name = region.name;
    const auto& instances = region.phase_instances;
    if (instances.size() < 2) return failure("template " + name + " requires at least two instances");
    StaticTemplatePlan plan;
    plan.name = name;
    for (const auto& phases : instances) {
      IndexRange range;
      if (auto error = map_phases(steps, phases, range)) return failure(*error);
      plan.instance_steps.push_back(range);
    }
    bool ordered = plan.instance_steps[0].start >= previous_end;
    for (std::size_t i = 0; i + 1 < instances.size(); ++i) {
      ordered = ordered && plan.instance_steps[i].end == plan.instance_steps[i + 1].start;
    }
    if (!ordered) return failure("template " + name + " instances must be ordered, contiguous, and non-overlapping");
    const std::size_t phase_count = instances[0].end - instances[0].start;
    for (const auto& phases : instances) {
      if (phase_count == 0 || phases.end - phases.start != phase_count) {
        return failure("template " + name + " instances have different phase counts");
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
          if (phase_of(steps[s]) == phase) phase_steps[i].push_back(s);
        }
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
          if (list.size() != epochs) return failure("template " + name + " changes exchange epoch count" + in_phase);
        }
        for (std::size_t epoch = 0; epoch < epochs; ++epoch) {
          StaticTemplateStep::Exchange step;
          step.active = active(steps[phase_steps[0][epoch]]);
          for (const auto& list : phase_steps) {
            const std::size_t s = list[epoch];
            step.dynamic_active = step.dynamic_active || active(steps[s]) != step.active;
            if (const auto& patch = distributed.patch[s]) {
              if (!step.sender_word_offset) {
                step.sender_word_offset = patch->word_offset;
              } else if (patch->word_offset != *step.sender_word_offset) {
                step.dynamic_sender_offset = true;
              }
            }
          }
          for (std::size_t i = 0; i < instances.size(); ++i) {
            const std::size_t s = phase_steps[i][epoch];
            if (!distributed.plan[s]) return failure("template exchange has no plan address");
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
        std::vector<std::vector<const LoweredComputeCommand*>> commands(instances.size());
        std::size_t most = 0;
        for (std::size_t i = 0; i < instances.size(); ++i) {
          for (const std::size_t s : phase_steps[i]) {
            if (const auto* command = std::get_if<LoweredTileStep::Compute>(&steps[s])) commands[i].push_back(command);
          }
          most = std::max(most, commands[i].size());
        }
        if (most == 0) plan.steps.emplace_back(StaticTemplateStep::Idle{});
        for (std::size_t index = 0; index < most; ++index) {
          StaticTemplateStep::Compute step;
          if (auto error = reference_compute_step(commands, index, plan.records, name, relative, step)) {
            return failure(*error);
          }
          plan.steps.emplace_back(std::move(step));
        }
      } else {
        return failure("template " + name + " changes phase kind" + in_phase);
      }
    }
    for (const auto& record : plan.records) {
      if (std::uint64_t{planned.cursor} + 3 > kMax32) return {.plans = {}, .message = {}, .stops = true};
      const std::uint32_t address = round_up4(planned.cursor);
      const std::uint64_t bytes = 4 * std::uint64_t{record.size()};
      if (bytes > kMax32) return failure("static template record size overflow");
      if (address + bytes > kMax32) return failure("static template record address overflow");
      plan.record_addresses.push_back(address);
      planned.cursor = static_cast<std::uint32_t>(address + bytes);
    }
    previous_end = plan.instance_steps.back().end;
    planned.plans.push_back(std::move(plan));
  }
  return {.plans = std::move(planned), .message = {}, .stops = false};
}

// --- Templates: invariants and replay --------------------------------------

// Reads one instance's record word by word.
struct RecordReader {
  const StaticTemplateRecord& record;
  std::size_t next = 0;
  std::uint32_t value(std::string_view what) {
    FUZZ_REQUIRE(next < record.size(), "record too short at " + std::string(what));
    const auto* word = std::get_if<StaticTemplateRecordWord::Value>(&record[next++]);
    FUZZ_REQUIRE(word != nullptr, "expected a value word at " + std::string(what));
    return word->value;
  }
  std::string symbol(std::string_view what) {
    FUZZ_REQUIRE(next < record.size(), "record too short at " + std::string(what));
    const auto* word = std::get_if<StaticTemplateRecordWord::Symbol>(&record[next++]);
    FUZZ_REQUIRE(word != nullptr, "expected a symbol word at " + std::string(what));
    return word->symbol;
  }
};

std::size_t words_of(const StaticTemplateStep& step) {
  if (const auto* exchange = std::get_if<StaticTemplateStep::Exchange>(&step)) {
    return 1 + exchange->dynamic_sender_offset + exchange->sender_word_offset.has_value() + exchange->dynamic_active;
  }
  if (const auto* compute = std::get_if<StaticTemplateStep::Compute>(&step)) {
    return std::size_t{compute->conditional} + compute->dynamic_kernel +
           static_cast<std::size_t>(std::ranges::count(compute->dynamic_operands, true));
  }
  return 0;
}

// Every instance's record, read along the template, must give back exactly
// that instance's work; the template's flags must say what the instances share.
void replay(const Input& input, const Distributed& distributed, const StaticTemplateRegion& region,
            const StaticTemplatePlan& plan) {
  const auto& steps = input.program.steps;
  const std::size_t instances = region.phase_instances.size();
  std::vector<RecordReader> readers;
  for (const auto& record : plan.records) readers.push_back({record});
  std::size_t template_step = 0;
  const std::size_t phase_count = region.phase_instances[0].end - region.phase_instances[0].start;
  for (std::size_t relative = 0; relative < phase_count; ++relative) {
    std::vector<std::vector<std::size_t>> exchanges(instances);
    std::vector<std::vector<const LoweredComputeCommand*>> commands(instances);
    std::vector<std::size_t> others(instances, 0);  // calls and idle steps
    for (std::size_t i = 0; i < instances; ++i) {
      const std::size_t phase = region.phase_instances[i].start + relative;
      for (std::size_t s = plan.instance_steps[i].start; s < plan.instance_steps[i].end; ++s) {
        if (phase_of(steps[s]) != phase) continue;
        others[i] += !is_exchange_step(steps[s]);
        if (is_exchange_step(steps[s])) exchanges[i].push_back(s);
        if (const auto* command = std::get_if<LoweredTileStep::Compute>(&steps[s])) commands[i].push_back(command);
      }
    }
    if (!exchanges[0].empty()) {
      for (std::size_t i = 0; i < instances; ++i) {
        FUZZ_REQUIRE(exchanges[i].size() == exchanges[0].size() && others[i] == 0,
                     "exchange phase of unequal shape planned");
      }
      for (std::size_t epoch = 0; epoch < exchanges[0].size(); ++epoch, ++template_step) {
        FUZZ_REQUIRE(template_step < plan.steps.size(), "template ends before the instances' exchanges");
        const auto* step = std::get_if<StaticTemplateStep::Exchange>(&plan.steps[template_step]);
        FUZZ_REQUIRE(step != nullptr, "expected an exchange template step");
        std::optional<std::uint16_t> first_offset;
        bool offsets_differ = false;
        bool activities_differ = false;
        for (std::size_t i = 0; i < instances; ++i) {
          const std::size_t s = exchanges[i][epoch];
          activities_differ = activities_differ || active(steps[s]) != active(steps[exchanges[0][epoch]]);
          if (const auto& patch = distributed.patch[s]) {
            if (!first_offset) first_offset = patch->word_offset;
            offsets_differ = offsets_differ || patch->word_offset != *first_offset;
          }
          auto& reader = readers[i];
          const auto& patch = distributed.patch[s];
          if (step->dynamic_sender_offset) {
            FUZZ_REQUIRE(reader.value("patch address") == (patch ? patch->word_address : 0u), "patch address word");
          } else if (patch) {
            FUZZ_REQUIRE(step->sender_word_offset == patch->word_offset, "patch offset lost");
          }
          if (step->sender_word_offset) {
            FUZZ_REQUIRE(reader.value("instruction") == (patch ? patch->instruction : 0u), "instruction word");
          } else {
            FUZZ_REQUIRE(!patch, "a patch without a sender offset");
          }
          FUZZ_REQUIRE(distributed.plan[s].has_value() && reader.value("plan address") == *distributed.plan[s],
                       "plan address word");
          if (step->dynamic_active) {
            FUZZ_REQUIRE(reader.value("activity") == (active(steps[s]) ? 1u : 0u), "activity word");
          } else {
            FUZZ_REQUIRE(active(steps[s]) == step->active, "activity lost");
          }
        }
        FUZZ_REQUIRE(step->active == active(steps[exchanges[0][epoch]]), "template activity is not instance 0's");
        FUZZ_REQUIRE(step->dynamic_active == activities_differ, "dynamic_active flag");
        FUZZ_REQUIRE(step->sender_word_offset == first_offset, "sender_word_offset is not the first patch's");
        FUZZ_REQUIRE(step->dynamic_sender_offset == offsets_differ, "dynamic_sender_offset flag");
      }
      continue;
    }
    std::size_t most = 0;
    for (std::size_t i = 0; i < instances; ++i) {
      FUZZ_REQUIRE(exchanges[i].empty(), "phase mixing exchanges and calls planned");
      most = std::max(most, commands[i].size());
    }
    if (most == 0) {
      FUZZ_REQUIRE(template_step < plan.steps.size() &&
                       std::holds_alternative<StaticTemplateStep::Idle>(plan.steps[template_step]),
                   "expected an idle template step");
      ++template_step;
      continue;
    }
    for (std::size_t index = 0; index < most; ++index, ++template_step) {
      FUZZ_REQUIRE(template_step < plan.steps.size(), "template ends before the instances' calls");
      const auto* step = std::get_if<StaticTemplateStep::Compute>(&plan.steps[template_step]);
      FUZZ_REQUIRE(step != nullptr, "expected a compute template step");
      const LoweredComputeCommand* first = nullptr;
      bool missing = false;
      for (std::size_t i = 0; i < instances; ++i) {
        if (index >= commands[i].size()) {
          missing = true;
        } else if (first == nullptr) {
          first = commands[i][index];
        }
      }
      FUZZ_REQUIRE(step->operation == first->specialization.operation && step->operands == operands(*first),
                   "template call is not the first instance's");
      FUZZ_REQUIRE(step->conditional == missing, "conditional flag");
      FUZZ_REQUIRE(first->input_addresses.size() == 2 && first->arguments.size() <= 5, "unsupported ABI planned");
      FUZZ_REQUIRE(step->dynamic_operands.size() == step->operands.size(), "one dynamic flag per operand");
      bool kernels_differ = false;
      std::vector<bool> operands_differ(step->operands.size(), false);
      for (std::size_t i = 0; i < instances; ++i) {
        const LoweredComputeCommand* mine = index < commands[i].size() ? commands[i][index] : nullptr;
        auto& reader = readers[i];
        if (step->conditional) {
          FUZZ_REQUIRE(reader.value("condition") == (mine != nullptr ? 1u : 0u), "condition word");
        }
        if (mine != nullptr) {
          kernels_differ = kernels_differ || mine->specialization.operation != step->operation;
          FUZZ_REQUIRE(operands(*mine).size() == step->operands.size(), "ABI changed between instances");
        }
        if (step->dynamic_kernel) {
          if (mine != nullptr) {
            FUZZ_REQUIRE(reader.symbol("kernel") == "tarn_stack_" + mine->specialization.operation, "kernel symbol");
          } else {
            FUZZ_REQUIRE(reader.value("kernel") == 0, "kernel word of a missing call");
          }
        } else if (mine != nullptr) {
          FUZZ_REQUIRE(mine->specialization.operation == step->operation, "kernel lost");
        }
        const auto values = operands(mine != nullptr ? *mine : *first);
        for (std::size_t k = 0; k < values.size(); ++k) {
          operands_differ[k] = operands_differ[k] || values[k] != step->operands[k];
          if (step->dynamic_operands[k]) {
            FUZZ_REQUIRE(reader.value("operand") == values[k], "operand word");
          } else {
            FUZZ_REQUIRE(values[k] == step->operands[k], "operand lost");
          }
        }
      }
      FUZZ_REQUIRE(step->dynamic_kernel == kernels_differ, "dynamic_kernel flag");
      FUZZ_REQUIRE(step->dynamic_operands == operands_differ, "dynamic operand flags");
    }
  }
  FUZZ_REQUIRE(template_step == plan.steps.size(), "template has steps no instance runs");
  for (const auto& reader : readers)
    FUZZ_REQUIRE(reader.next == reader.record.size(), "record has words no step reads");
}

void check_plans(const Input& input, const StaticTemplatePlans& planned) {
  const auto& steps = input.program.steps;
  const auto distributed = distribute(input);
  FUZZ_REQUIRE(
      input.plan_addresses.size() <= distributed.exchanges && input.plan_patches.size() <= distributed.exchanges,
      "unused plans or patches accepted");
  FUZZ_REQUIRE(planned.plans.size() == input.regions.size(), "one plan per region");
  std::uint64_t cursor = input.cursor;
  std::size_t previous_end = 0;
  for (std::size_t n = 0; n < planned.plans.size(); ++n) {
    const auto& plan = planned.plans[n];
    const auto& region = input.regions[n];
    const std::size_t instances = region.phase_instances.size();
    FUZZ_REQUIRE(plan.name == region.name, "plan name");
    FUZZ_REQUIRE(instances >= 2 && plan.instance_steps.size() == instances && plan.records.size() == instances &&
                     plan.record_addresses.size() == instances,
                 "one step range, record and address per instance");
    const std::size_t phase_count = region.phase_instances[0].end - region.phase_instances[0].start;
    FUZZ_REQUIRE(phase_count > 0, "empty instance planned");
    for (std::size_t i = 0; i < instances; ++i) {
      const auto& phases = region.phase_instances[i];
      const auto& range = plan.instance_steps[i];
      FUZZ_REQUIRE(phases.end - phases.start == phase_count && phases.start < phases.end,
                   "instance phase counts differ");
      FUZZ_REQUIRE(range.start < range.end && range.end <= steps.size(),
                   "instance step range empty or outside the program");
      FUZZ_REQUIRE(range.start >= (i == 0 ? previous_end : plan.instance_steps[i - 1].end), "instance ranges overlap");
      FUZZ_REQUIRE(i == 0 || range.start == plan.instance_steps[i - 1].end, "instance ranges not adjacent");
      for (std::size_t s = range.start; s < range.end; ++s) {
        FUZZ_REQUIRE(phase_of(steps[s]) >= phases.start && phase_of(steps[s]) < phases.end,
                     "instance holds a foreign step");
      }
      FUZZ_REQUIRE(plan.records[i].size() == plan.records[0].size(), "records of unequal length");
      FUZZ_REQUIRE(plan.record_addresses[i] == round_up4(cursor) && round_up4(cursor) >= cursor,
                   "record not placed at the cursor rounded up to four bytes");
      cursor = plan.record_addresses[i] + 4 * std::uint64_t{plan.records[i].size()};
      FUZZ_REQUIRE(cursor <= kMax32, "record wraps past the top of 32 bits");
    }
    std::size_t words = 0;
    for (const auto& step : plan.steps) words += words_of(step);
    FUZZ_REQUIRE(words == plan.records[0].size(), "record length is not the template's word count");
    previous_end = plan.instance_steps.back().end;
    replay(input, distributed, region, plan);
  }
  FUZZ_REQUIRE(planned.cursor == cursor, "returned cursor is not the end of the last record");
}

bool phases_rise(const std::vector<LoweredTileStep>& steps) {
  for (std::size_t i = 1; i < steps.size(); ++i) {
    if (phase_of(steps[i]) < phase_of(steps[i - 1])) return false;
  }
  return true;
}

bool known_message(const Input& input, const std::string& message) {
  static const std::string kFixed[] = {"unused exchange plan while planning static templates",
                                       "unused exchange plan patch while planning static templates",
                                       "static template phase range is empty",
                                       "static template phase range does not map to contiguous tile steps",
                                       "template exchange has no plan address",
                                       "static template record size overflow",
                                       "static template record address overflow"};
  if (std::ranges::find(kFixed, message) != std::end(kFixed)) return true;
  for (const auto& region : input.regions) {
    const std::string prefix = "template " + region.name + " ";
    if (!message.starts_with(prefix)) continue;
    const std::string rest = message.substr(prefix.size());
    if (rest == "requires at least two instances" ||
        rest == "instances must be ordered, contiguous, and non-overlapping" ||
        rest == "instances have different phase counts" || rest.starts_with("changes phase kind in phase ") ||
        rest.starts_with("changes exchange epoch count in phase ") ||
        rest.starts_with("changes compute ABI in phase ") ||
        rest.starts_with("has unsupported compute ABI in phase ")) {
      return true;
    }
  }
  return false;
}

void check_templates(const Input& input) {
  const Input before = input;
  const auto got = tarn_fuzz::call([&] {
    return plan_static_templates(input.program, input.plan_addresses, input.plan_patches, input.regions, input.cursor);
  });
  FUZZ_REQUIRE(input.program == before.program && input.plan_addresses == before.plan_addresses &&
                   input.plan_patches == before.plan_patches && input.regions == before.regions,
               "planning changed its inputs");

  const bool rising = phases_rise(input.program.steps);
  if (got.stopped()) {
    // Rounding a cursor above 0xFFFFFFFC is the one stop these inputs can reach.
    FUZZ_REQUIRE(input.cursor > 0xFFFFFFFFu - 0x100000u, "template planning stopped: " + got.fault);
    if (rising)
      FUZZ_REQUIRE(reference_templates(input).stops, "template planning stopped where the reference does not");
    return;
  }
  const auto& result = *got.value;
  if (result) {
    check_plans(input, *result);
  } else {
    FUZZ_REQUIRE(known_message(input, result.error().message()),
                 "unknown template message: " + result.error().message());
  }
  if (!rising) return;
  const auto expected = reference_templates(input);
  FUZZ_REQUIRE(!expected.stops, "the reference stops, the planner did not");
  if (expected.plans) {
    FUZZ_REQUIRE(result.has_value(), "template planning failed: " + tarn_fuzz::message_of(result));
    FUZZ_REQUIRE(*result == *expected.plans, "plans differ from the reference");
  } else {
    FUZZ_REQUIRE(tarn_fuzz::message_of(result) == expected.message,
                 "expected '" + expected.message + "', got '" + tarn_fuzz::message_of(result) + "'");
  }
}

// The public pieces on their own: phase ranges, and one compute position
// whose failure must leave the records untouched.
void check_template_pieces(FuzzedDataProvider& in, const Input& input) {
  const auto& steps = input.program.steps;
  const IndexRange phases{in.ConsumeIntegralInRange<std::size_t>(0, 12), in.ConsumeIntegralInRange<std::size_t>(0, 12)};
  const auto mapped = phase_range_to_step_range(input.program, phases);
  if (mapped) {
    FUZZ_REQUIRE(mapped->start < mapped->end && mapped->end <= steps.size(),
                 "mapped range empty or outside the program");
    for (std::size_t s = mapped->start; s < mapped->end; ++s) {
      FUZZ_REQUIRE(phase_of(steps[s]) >= phases.start && phase_of(steps[s]) < phases.end,
                   "mapped range holds a foreign step");
    }
  }
  if (phases_rise(steps)) {
    IndexRange expected;
    const auto error = map_phases(steps, phases, expected);
    FUZZ_REQUIRE(tarn_fuzz::message_of(mapped) == error.value_or(""), "phase range message differs from the reference");
    if (mapped) FUZZ_REQUIRE(*mapped == expected, "phase range differs from the reference");
  } else if (phases.start >= phases.end) {
    FUZZ_REQUIRE(tarn_fuzz::message_of(mapped) == "static template phase range is empty", "empty phase range accepted");
  }

  std::vector<const LoweredComputeCommand*> calls;
  for (const auto& step : steps) {
    if (const auto* command = std::get_if<LoweredTileStep::Compute>(&step)) calls.push_back(command);
  }
  if (calls.empty()) return;
  std::vector<InstanceCommands> commands(in.ConsumeIntegralInRange<std::size_t>(1, 4));
  for (auto& list : commands) {
    list.resize(in.ConsumeIntegralInRange<std::size_t>(0, 2));
    for (auto& command : list) command = calls[in.ConsumeIntegralInRange<std::size_t>(0, calls.size() - 1)];
  }
  std::size_t most = 0;
  for (const auto& list : commands) most = std::max(most, list.size());
  if (most == 0) return;
  const std::size_t index = in.ConsumeIntegralInRange<std::size_t>(0, most - 1);
  std::vector<StaticTemplateRecord> records(commands.size());
  for (auto& record : records) record.resize(in.ConsumeIntegralInRange<std::size_t>(0, 2), StaticTemplateValueWord{9});
  const auto records_before = records;
  auto expected_records = records;
  StaticTemplateStep::Compute expected;
  const auto error = reference_compute_step(commands, index, expected_records, "t", 3, expected);
  const auto got = plan_template_compute_step(commands, index, records, "t", 3);
  if (error) {
    FUZZ_REQUIRE(tarn_fuzz::message_of(got) == *error, "compute step message differs from the reference");
    FUZZ_REQUIRE(records == records_before, "a failed compute step changed the records");
  } else {
    FUZZ_REQUIRE(got.has_value() && *got == expected && records == expected_records,
                 "compute step differs from the reference");
  }
}

// --- Runs --------------------------------------------------------------------

bool same_call(const LoweredComputeCommand& a, const LoweredComputeCommand& b) {
  return a.specialization.operation == b.specialization.operation && a.output_address == b.output_address &&
         a.input_addresses == b.input_addresses && a.arguments == b.arguments;
}

struct ExpectedRuns {
  std::optional<ExchangeComputeRuns> runs;
  std::string message;
  bool stops = false;
};

ExpectedRuns reference_runs(const Input& input) {
  ExchangeComputeRuns planned{.runs = {}, .cursor = input.cursor};
  if (!input.runs_enabled) return {.runs = planned, .message = {}, .stops = false};
  const auto& steps = input.program.steps;
  const auto distributed = distribute(input);
  if (input.plan_addresses.size() > distributed.exchanges) {
    return {.runs = {}, .message = "unused exchange plan while finding compact compute runs", .stops = false};
  }
  const auto compute_at = [&](std::size_t s) { return std::get_if<LoweredTileStep::Compute>(&steps[s]); };
  std::size_t start = 0;
  while (start + 3 < steps.size()) {
    const LoweredComputeCommand* first = is_exchange_step(steps[start]) ? compute_at(start + 1) : nullptr;
    if (first == nullptr || !first->arguments.empty() || first->input_addresses.size() != 2) {
      ++start;
      continue;
    }
    std::size_t end = start + 2;
    while (end + 1 < steps.size() && is_exchange_step(steps[end]) && compute_at(end + 1) != nullptr &&
           same_call(*first, *compute_at(end + 1))) {
      end += 2;
    }
    const std::size_t iterations = (end - start) / 2;
    if (iterations < 2) {
      ++start;
      continue;
    }
    if (std::uint64_t{planned.cursor} + 3 > kMax32) return {.runs = {}, .message = {}, .stops = true};
    ExchangeComputeRun run{
        .start_step = start, .iterations = iterations, .table_address = round_up4(planned.cursor), .table_entries = {}};
    for (std::size_t s = start; s < end; s += 2) {
      if (!distributed.plan[s]) {
        return {.runs = {}, .message = "compact compute run exchange has no plan address", .stops = false};
      }
      if (*distributed.plan[s] % 4 != 0) {
        return {.runs = {}, .message = "exchange plan address is not word aligned", .stops = false};
      }
      run.table_entries.push_back(*distributed.plan[s] | (active(steps[s]) ? 1u : 0u));
    }
    const std::uint64_t table_end = run.table_address + 4 * std::uint64_t{iterations};
    if (table_end > kMax32) {
      return {.runs = {}, .message = "compact exchange/compute run table address overflow", .stops = false};
    }
    planned.cursor = static_cast<std::uint32_t>(table_end);
    planned.runs.push_back(std::move(run));
    start = end;
  }
  return {.runs = std::move(planned), .message = {}, .stops = false};
}

void check_runs_invariants(const Input& input, const ExchangeComputeRuns& planned) {
  const auto& steps = input.program.steps;
  const auto distributed = distribute(input);
  std::uint64_t cursor = input.cursor;
  std::size_t previous_end = 0;
  for (const auto& run : planned.runs) {
    FUZZ_REQUIRE(run.iterations >= 2 && run.start_step >= previous_end, "runs overlap or are too short");
    FUZZ_REQUIRE(run.start_step + 2 * run.iterations <= steps.size(), "run leaves the program");
    const auto* first = std::get_if<LoweredTileStep::Compute>(&steps[run.start_step + 1]);
    FUZZ_REQUIRE(first != nullptr && first->arguments.empty() && first->input_addresses.size() == 2,
                 "run call has no fixed ABI");
    FUZZ_REQUIRE(run.table_entries.size() == run.iterations, "one table entry per iteration");
    for (std::size_t k = 0; k < run.iterations; ++k) {
      const std::size_t s = run.start_step + 2 * k;
      FUZZ_REQUIRE(is_exchange_step(steps[s]), "run iteration does not start with an exchange");
      const auto* call = std::get_if<LoweredTileStep::Compute>(&steps[s + 1]);
      FUZZ_REQUIRE(call != nullptr && same_call(*first, *call), "run repeats a different call");
      FUZZ_REQUIRE(distributed.plan[s].has_value() && *distributed.plan[s] % 4 == 0,
                   "run exchange plan missing or unaligned");
      FUZZ_REQUIRE(run.table_entries[k] == (*distributed.plan[s] | (active(steps[s]) ? 1u : 0u)),
                   "table entry is not plan address OR activity");
    }
    FUZZ_REQUIRE(run.table_address == round_up4(cursor) && run.table_address % 4 == 0,
                 "table not placed after the previous one");
    cursor = run.table_address + 4 * std::uint64_t{run.iterations};
    FUZZ_REQUIRE(cursor <= kMax32, "table wraps past the top of 32 bits");
    previous_end = run.start_step + 2 * run.iterations;
  }
  FUZZ_REQUIRE(planned.cursor == cursor, "returned cursor is not the end of the last table");
}

void check_runs(const Input& input) {
  const Input before = input;
  const auto got = tarn_fuzz::call([&] {
    return plan_exchange_compute_runs(input.program, input.plan_addresses, input.cursor, input.runs_enabled);
  });
  FUZZ_REQUIRE(input.program == before.program && input.plan_addresses == before.plan_addresses,
               "run planning changed its inputs");
  const auto expected = reference_runs(input);
  if (got.stopped()) {
    FUZZ_REQUIRE(expected.stops, "run planning stopped: " + got.fault);
    return;
  }
  FUZZ_REQUIRE(!expected.stops, "run planning must stop when the cursor cannot be rounded up");
  const auto& result = *got.value;
  if (result) check_runs_invariants(input, *result);
  if (expected.runs) {
    FUZZ_REQUIRE(result.has_value(), "run planning failed: " + tarn_fuzz::message_of(result));
    FUZZ_REQUIRE(*result == *expected.runs, "runs differ from the reference");
  } else {
    FUZZ_REQUIRE(tarn_fuzz::message_of(result) == expected.message,
                 "expected '" + expected.message + "', got '" + tarn_fuzz::message_of(result) + "'");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  FuzzedDataProvider in(data, length);
  const Input input = make_input(in);
  check_templates(input);
  check_runs(input);
  check_template_pieces(in, input);
  return 0;
}
