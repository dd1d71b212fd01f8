// Static templates for repeated tile work: one template per repeated block of
// a tile's program, and one record of 32-bit words per repetition (instance)
// holding whatever differs between the instances. Instances are aligned by
// global phase, not by step position, so that instances whose work differs in
// kernels, operands, exchange activity or command count still share one
// template; the template marks those steps dynamic or conditional.
//
//   const std::vector<StaticTemplateRegion> regions{{"encoder_layer", {{0, 2}, {2, 4}}}};
//   auto planned = static_codegen::plan_static_templates(program, plan_addresses, plan_patches, regions, 0x53002);
//   if (!planned) return std::unexpected(planned.error());
//   // planned->plans[0].records[i] is instance i's record, at planned->plans[0].record_addresses[i];
//   // planned->cursor is the first free address after the last record.
//
// Errors are tarn::Error values with the texts listed beside each function.
// Besides those, placing a record whose word count exceeds 0xFFFFFFFF fails
// with "static template record word count {count} does not fit in 32 bits".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/base/range.hpp"
#include "tarn/compiler/lowered.hpp"
#include "tarn/runtime/static_template_region.hpp"

namespace tarn_runtime::static_codegen {

// A word of an exchange plan that is rewritten at run time with `instruction`.
// `word_offset` counts 32-bit words from the start of the plan; its relation
// to `word_address` is the caller's and is not checked.
struct StaticPlanPatch {
  std::uint32_t word_address{};
  std::uint16_t word_offset{};
  std::uint32_t instruction{};
  friend bool operator==(const StaticPlanPatch&, const StaticPlanPatch&) = default;
};

// A record word given by its value.
struct StaticTemplateValueWord {
  std::uint32_t value{};
  friend bool operator==(const StaticTemplateValueWord&, const StaticTemplateValueWord&) = default;
};

// A record word that holds the address of `symbol`, resolved when the
// records are written out.
struct StaticTemplateSymbolWord {
  std::string symbol;
  friend bool operator==(const StaticTemplateSymbolWord&, const StaticTemplateSymbolWord&) = default;
};

// One 32-bit word of an instance record; each kind occupies four bytes.
struct StaticTemplateRecordWord : std::variant<StaticTemplateValueWord, StaticTemplateSymbolWord> {
  using Value = StaticTemplateValueWord;
  using Symbol = StaticTemplateSymbolWord;
  using variant::variant;
};

using StaticTemplateRecord = std::vector<StaticTemplateRecordWord>;

// One exchange epoch of a template.
struct StaticTemplateExchangeStep {
  // The patch word offset of the first instance that has a patch.
  std::optional<std::uint16_t> sender_word_offset;
  // The patched instances do not all use `sender_word_offset`.
  bool dynamic_sender_offset{};
  bool active{};          // instance 0's activity
  bool dynamic_active{};  // the instances' activities differ
  friend bool operator==(const StaticTemplateExchangeStep&, const StaticTemplateExchangeStep&) = default;
};

// One compute command position of a template. `operation` and `operands`
// are those of the first instance that has a command here.
struct StaticTemplateComputeStep {
  std::string operation;
  std::vector<std::uint32_t> operands;  // output address, input addresses, arguments
  std::vector<bool> dynamic_operands;   // per operand: some instance differs
  bool dynamic_kernel{};                // the instances name different operations
  bool conditional{};                   // some instance has no command here
  friend bool operator==(const StaticTemplateComputeStep&, const StaticTemplateComputeStep&) = default;
};

// A relative phase in which no instance has a compute command.
struct StaticTemplateIdleStep {
  friend bool operator==(const StaticTemplateIdleStep&, const StaticTemplateIdleStep&) = default;
};

struct StaticTemplateStep
    : std::variant<StaticTemplateExchangeStep, StaticTemplateComputeStep, StaticTemplateIdleStep> {
  using Exchange = StaticTemplateExchangeStep;
  using Compute = StaticTemplateComputeStep;
  using Idle = StaticTemplateIdleStep;
  using variant::variant;
};

// The template of one region. `instance_steps`, `record_addresses` and
// `records` hold one entry per instance; the step ranges are adjacent and
// every record has the same length. Record i occupies
// [record_addresses[i], record_addresses[i] + 4 * records[i].size()).
struct StaticTemplatePlan {
  std::string name;
  std::vector<tarn::IndexRange> instance_steps;
  std::vector<std::uint32_t> record_addresses;
  std::vector<StaticTemplateRecord> records;
  std::vector<StaticTemplateStep> steps;
  friend bool operator==(const StaticTemplatePlan&, const StaticTemplatePlan&) = default;
};

// The plans of one call, in region order, and the first free address after
// the last record.
struct StaticTemplatePlans {
  std::vector<StaticTemplatePlan> plans;
  std::uint32_t cursor{};
  friend bool operator==(const StaticTemplatePlans&, const StaticTemplatePlans&) = default;
};

// Plans one template per region of `program`, placing the records from
// `cursor` upward, each start rounded up to four bytes.
//
// The k-th exchange step of the program takes plan_addresses[k] and
// plan_patches[k] (absent past the end of either list). `regions` are in
// program order. Time is linear in the steps and the regions' phases when
// the program's phases rise (valid compiler output); a program whose phases
// fall somewhere is first sorted by phase.
//
// Errors, in the order the checks run: "unused exchange plan while planning
// static templates", "unused exchange plan patch while planning static
// templates", "template {} requires at least two instances", the errors of
// phase_range_to_step_range, "template {} instances must be ordered,
// contiguous, and non-overlapping", "template {} instances have different
// phase counts", "template {} changes phase kind in phase {}", "template {}
// changes exchange epoch count in phase {}", "template exchange has no plan
// address", the errors of plan_template_compute_step, then the record word
// count error above, "static template record size overflow" and "static
// template record address overflow". Rounding a cursor above 0xFFFFFFFC up
// stops with an internal error.
[[nodiscard]] tarn::Result<StaticTemplatePlans> plan_static_templates(
    const tarn_compiler::LoweredTileProgram& program, const std::vector<std::uint32_t>& plan_addresses,
    const std::vector<std::optional<StaticPlanPatch>>& plan_patches, const std::vector<StaticTemplateRegion>& regions,
    std::uint32_t cursor);

// The steps of `program` that belong to the global phases `phases`:
// [start, end), where start is the first step whose phase is at least
// phases.start and end the first whose phase is at least phases.end (the
// step count when there is none). The run must be non-empty and hold only
// steps of those phases; it must also hold every step of those phases, with
// phases that do not decrease along it, so that a template that runs it keeps
// the tile's order and leaves out none. Where the phases rise along the
// program (valid compiler output) the last two always hold. Errors: "static template phase range is empty" (start >= end), "static
// template phase range does not map to contiguous tile steps".
[[nodiscard]] tarn::Result<tarn::IndexRange> phase_range_to_step_range(const tarn_compiler::LoweredTileProgram& program,
                                                                       tarn::IndexRange phases);

// The global phase of a step: `phase` of an exchange or idle step, the
// command's `phase` of a compute step.
[[nodiscard]] std::size_t step_phase(const tarn_compiler::LoweredTileStep& step) noexcept;

// The compute commands of one instance in one relative phase, in program
// order; never null.
using InstanceCommands = std::vector<const tarn_compiler::LoweredComputeCommand*>;

// Plans compute position `command_index` of one relative phase over every
// instance (`commands` and `records` hold one entry per instance) and appends
// the step's dynamic words to each record: the condition word when some
// instance has no command here, the kernel symbol "tarn_stack_{operation}"
// when the operations differ, then each operand that differs.
// `template_name` and `relative_phase` only name the step in messages.
//
// Errors, checked before any record changes: "template {} changes compute
// ABI in phase {} call {}" (unequal input-address or argument counts),
// "template {} has unsupported compute ABI in phase {} call {}" (not exactly
// two input addresses, or more than five arguments).
[[nodiscard]] tarn::Result<StaticTemplateStep::Compute> plan_template_compute_step(
    const std::vector<InstanceCommands>& commands, std::size_t command_index,
    std::vector<StaticTemplateRecord>& records, std::string_view template_name, std::size_t relative_phase);

}  // namespace tarn_runtime::static_codegen
