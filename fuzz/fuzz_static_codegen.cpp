// Static code generation planning on random tile programs (see
// static_codegen/generator.hpp): templates for repeated blocks and compact
// exchange/compute runs.
//
// Templates: every plan must satisfy the plan invariants (one record per
// instance, all of one length, placed four-byte aligned one after another
// from the cursor; instance step ranges non-empty, ascending and adjacent,
// each holding only steps of its phases), and replaying the template with
// each instance's record must give back that instance's own work: plan
// addresses, patches, activity, kernels and operands. The whole result must
// also equal the step-by-step reference of the test support, error text and
// order of checks included, on programs whose phases fall somewhere too.
//
// Runs: the result must equal the reference, and every run must be an
// alternation of exchanges and one repeated fixed-ABI call whose table
// entries are plan address OR activity, placed after the previous table.
//
// Both planners take their inputs read-only; a failed call must leave them
// as they were.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "static_codegen/generator.hpp"
#include "tarn/runtime/static_codegen/runs.hpp"
#include "tarn/runtime/static_codegen/templates.hpp"
#include "tarn/runtime/testing/static_codegen_reference.hpp"

namespace {

using tarn::IndexRange;
using tarn_compiler::is_exchange_step;
using tarn_compiler::LoweredComputeCommand;
using tarn_compiler::LoweredTileStep;
using tarn_runtime::StaticTemplateRegion;
using namespace tarn_runtime::static_codegen;
using reference::Distributed;
using reference::operands;
using Input = reference::Inputs;

// Highest end a record or table may reach. Ends are computed in 64 bits and are multiples of four
// once something has been placed, so the last end that passes is 0xFFFFFFFC.
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;

// The step must hold an exchange, because std::get throws on another alternative. Callers test
// is_exchange_step first or take the index from a list filled that way.
bool active(const LoweredTileStep& step) {
  return tarn_compiler::exchange_row_active(std::get<LoweredTileStep::Exchange>(step).row);
}

// The sum is taken in 64 bits and then narrowed, so 5 gives 8 and 8 stays 8, but 0xFFFFFFFD
// becomes 0x100000000 and narrows to 0. Callers that must notice this wrap compare the result with
// the cursor.
std::uint32_t round_up4(std::uint64_t cursor) { return static_cast<std::uint32_t>((cursor + 3) & ~std::uint64_t{3}); }

// --- Templates: invariants and replay --------------------------------------

// Reads one instance's record word by word.
struct RecordReader {
  // A reference into the plan's records, so the plan has to outlive the reader.
  const StaticTemplateRecord& record;
  // Position of the next unread word. It only moves forward, so words must be asked for in exactly
  // the order the record holds them.
  std::size_t next = 0;
  // The bound is tested before the index is used, and a symbol word in this place makes get_if
  // return null and fails the check. The position advances by one word per call.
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

// Counts the words one instance's record spends on a template step, by adding flags as 0 or 1.
// check_plans sums this over the template and compares it with the record length.
std::size_t words_of(const StaticTemplateStep& step) {
  if (const auto* exchange = std::get_if<StaticTemplateStep::Exchange>(&step)) {
    // The leading 1 is the plan address, which is present for an exchange whatever its flags. With
    // a varying sender offset, a known offset and varying activity the step takes 1 + 1 + 1 + 1 =
    // 4 words.
    return 1 + exchange->dynamic_sender_offset + exchange->sender_word_offset.has_value() + exchange->dynamic_active;
  }
  // A conditional call with a shared kernel and two varying operands takes 1 + 0 + 2 = 3 words.
  if (const auto* compute = std::get_if<StaticTemplateStep::Compute>(&step)) {
    return std::size_t{compute->conditional} + compute->dynamic_kernel +
           static_cast<std::size_t>(std::ranges::count(compute->dynamic_operands, true));
  }
  // An idle step reads nothing from the record.
  return 0;
}

// Every instance's record, read along the template, must give back exactly
// that instance's work; the template's flags must say what the instances share.
void replay(const Input& input, const Distributed& distributed, const StaticTemplateRegion& region,
            const StaticTemplatePlan& plan) {
  const auto& steps = input.program.steps;
  const std::size_t instances = region.phase_instances.size();
  // One reader per instance lives through the whole replay, so its position carries over from one
  // template step to the next and can be compared with the record's end at the bottom.
  std::vector<RecordReader> readers;
  for (const auto& record : plan.records) readers.push_back({record});
  std::size_t template_step = 0;
  // Instance 0 speaks for all instances here; check_plans has already required at least two
  // instances with equal phase counts before calling.
  const std::size_t phase_count = region.phase_instances[0].end - region.phase_instances[0].start;
  for (std::size_t relative = 0; relative < phase_count; ++relative) {
    std::vector<std::vector<std::size_t>> exchanges(instances);
    std::vector<std::vector<const LoweredComputeCommand*>> commands(instances);
    std::vector<std::size_t> others(instances, 0);  // calls and idle steps
    for (std::size_t i = 0; i < instances; ++i) {
      // Instances are lined up by phase offset. If instance 0 covers phases 2 to 4 and instance 1
      // phases 4 to 6 (ends excluded), relative 1 compares phase 3 with phase 5.
      const std::size_t phase = region.phase_instances[i].start + relative;
      for (std::size_t s = plan.instance_steps[i].start; s < plan.instance_steps[i].end; ++s) {
        if (step_phase(steps[s]) != phase) continue;
        others[i] += !is_exchange_step(steps[s]);
        if (is_exchange_step(steps[s])) exchanges[i].push_back(s);
        if (const auto* command = std::get_if<LoweredTileStep::Compute>(&steps[s])) commands[i].push_back(command);
      }
    }
    // Instance 0 decides the kind of the phase. Should it have no exchange while another instance
    // has one, the check in the call branch below catches the mix.
    if (!exchanges[0].empty()) {
      for (std::size_t i = 0; i < instances; ++i) {
        FUZZ_REQUIRE(exchanges[i].size() == exchanges[0].size() && others[i] == 0,
                     "exchange phase of unequal shape planned");
      }
      // The n-th exchange of one instance is matched with the n-th of the others, and each match
      // uses up one template step. The equal counts checked above keep exchanges[i][epoch] in
      // range.
      for (std::size_t epoch = 0; epoch < exchanges[0].size(); ++epoch, ++template_step) {
        FUZZ_REQUIRE(template_step < plan.steps.size(), "template ends before the instances' exchanges");
        const auto* step = std::get_if<StaticTemplateStep::Exchange>(&plan.steps[template_step]);
        FUZZ_REQUIRE(step != nullptr, "expected an exchange template step");
        // The expected offset comes from the first instance that has a patch, which need not be
        // instance 0. Offsets none, 4, 4 give 4 with no difference; 4, 8 give 4 and a difference.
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
          // From here the reads follow the record layout: patch address, instruction, plan
          // address, activity. Swapping two of them would compare the wrong words. An instance
          // without a patch must hold 0 for its patch address.
          if (step->dynamic_sender_offset) {
            FUZZ_REQUIRE(reader.value("patch address") == (patch ? patch->word_address : 0u), "patch address word");
          } else if (patch) {
            // With a fixed offset no address word exists, so the patch's offset has to equal the
            // one stored in the template or it could not be recovered.
            FUZZ_REQUIRE(step->sender_word_offset == patch->word_offset, "patch offset lost");
          }
          // As soon as one instance has a patch, the instruction word is present for all of them,
          // with 0 where the patch is missing. This keeps the records equally long.
          if (step->sender_word_offset) {
            FUZZ_REQUIRE(reader.value("instruction") == (patch ? patch->instruction : 0u), "instruction word");
          } else {
            FUZZ_REQUIRE(!patch, "a patch without a sender offset");
          }
          // The plan is tested first, so a missing plan fails without being dereferenced.
          FUZZ_REQUIRE(distributed.plan[s].has_value() && reader.value("plan address") == *distributed.plan[s],
                       "plan address word");
          if (step->dynamic_active) {
            FUZZ_REQUIRE(reader.value("activity") == (active(steps[s]) ? 1u : 0u), "activity word");
          } else {
            FUZZ_REQUIRE(active(steps[s]) == step->active, "activity lost");
          }
        }
        // The flags are compared for equality with what the loop above found across instances. A
        // flag set without need therefore fails just like a missing one, which the replay of
        // single words would not notice.
        FUZZ_REQUIRE(step->active == active(steps[exchanges[0][epoch]]), "template activity is not instance 0's");
        FUZZ_REQUIRE(step->dynamic_active == activities_differ, "dynamic_active flag");
        FUZZ_REQUIRE(step->sender_word_offset == first_offset, "sender_word_offset is not the first patch's");
        FUZZ_REQUIRE(step->dynamic_sender_offset == offsets_differ, "dynamic_sender_offset flag");
      }
      continue;
    }
    // The largest number of calls in this phase over the instances; it decides how many compute
    // steps the template must hold.
    std::size_t most = 0;
    for (std::size_t i = 0; i < instances; ++i) {
      FUZZ_REQUIRE(exchanges[i].empty(), "phase mixing exchanges and calls planned");
      most = std::max(most, commands[i].size());
    }
    // When no instance makes a call, the phase takes a single idle template step, however many
    // idle steps the instances have in it.
    if (most == 0) {
      FUZZ_REQUIRE(template_step < plan.steps.size() &&
                       std::holds_alternative<StaticTemplateStep::Idle>(plan.steps[template_step]),
                   "expected an idle template step");
      ++template_step;
      continue;
    }
    // Calls are paired by their position within the phase. With 2, 1 and 2 calls the template has
    // two steps, and at index 1 the middle instance counts as missing.
    for (std::size_t index = 0; index < most; ++index, ++template_step) {
      FUZZ_REQUIRE(template_step < plan.steps.size(), "template ends before the instances' calls");
      const auto* step = std::get_if<StaticTemplateStep::Compute>(&plan.steps[template_step]);
      FUZZ_REQUIRE(step != nullptr, "expected a compute template step");
      // Ends up at the first instance that has a call at this index, not necessarily instance 0.
      // It cannot stay null, because index is below the largest call count.
      const LoweredComputeCommand* first = nullptr;
      bool missing = false;
      for (std::size_t i = 0; i < instances; ++i) {
        if (index >= commands[i].size()) {
          missing = true;
        } else if (first == nullptr) {
          first = commands[i][index];
        }
      }
      // Ties the step's shared values to that call. The loop below relies on this when it uses the
      // first call's operands in place of a missing one.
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
        // The condition word is read for instances with and without the call, and before the
        // kernel and operand words.
        if (step->conditional) {
          FUZZ_REQUIRE(reader.value("condition") == (mine != nullptr ? 1u : 0u), "condition word");
        }
        if (mine != nullptr) {
          kernels_differ = kernels_differ || mine->specialization.operation != step->operation;
          // Must hold before the operand loop, which indexes the step's operands and flags by this
          // call's operand count.
          FUZZ_REQUIRE(operands(*mine).size() == step->operands.size(), "ABI changed between instances");
        }
        // A varying kernel is a symbol word for an instance that makes the call and a plain 0 for
        // one that does not. Both take one word, so the record length stays the same.
        if (step->dynamic_kernel) {
          if (mine != nullptr) {
            FUZZ_REQUIRE(reader.symbol("kernel") == "tarn_stack_" + mine->specialization.operation, "kernel symbol");
          } else {
            FUZZ_REQUIRE(reader.value("kernel") == 0, "kernel word of a missing call");
          }
        } else if (mine != nullptr) {
          FUZZ_REQUIRE(mine->specialization.operation == step->operation, "kernel lost");
        }
        // An instance without the call is held to the first call's operands. It thus never makes
        // an operand count as different, yet still has a word to read for each operand that
        // varies.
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
  // Together with the reader check below this rules out leftovers: template steps that were never
  // reached, and record words that were never read.
  FUZZ_REQUIRE(template_step == plan.steps.size(), "template has steps no instance runs");
  for (const auto& reader : readers)
    FUZZ_REQUIRE(reader.next == reader.record.size(), "record has words no step reads");
}

// Checks a successful result without relying on the reference's plans. The cursor and previous_end
// run on across regions, and the shape checks come before replay, which indexes by the sizes they
// establish.
void check_plans(const Input& input, const StaticTemplatePlans& planned) {
  const auto& steps = input.program.steps;
  const auto distributed = reference::distribute(input);
  // Compares counts only: a list longer than the number of exchanges must hold an entry that no
  // exchange can take. Shorter lists pass here, since some exchanges may go without.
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
    // Has to come before phase_instances[0] is read below, as a region without instances has no
    // such element.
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
      // Gaps may lie between regions but not inside one. If instance 0 covers steps 4 to 7,
      // instance 1 must start at 7, while the next region may start at any step from the last
      // instance's end on.
      FUZZ_REQUIRE(range.start >= (i == 0 ? previous_end : plan.instance_steps[i - 1].end), "instance ranges overlap");
      FUZZ_REQUIRE(i == 0 || range.start == plan.instance_steps[i - 1].end, "instance ranges not adjacent");
      for (std::size_t s = range.start; s < range.end; ++s) {
        FUZZ_REQUIRE(step_phase(steps[s]) >= phases.start && step_phase(steps[s]) < phases.end,
                     "instance holds a foreign step");
      }
      FUZZ_REQUIRE(plan.records[i].size() == plan.records[0].size(), "records of unequal length");
      // The second half catches a wrap: rounding 0xFFFFFFFE up gives 0, which is below the cursor.
      FUZZ_REQUIRE(plan.record_addresses[i] == round_up4(cursor) && round_up4(cursor) >= cursor,
                   "record not placed at the cursor rounded up to four bytes");
      // Four bytes per word, added in 64 bits so the check below sees an overflow. From cursor 5,
      // two records of 3 words lie at 8 and 20 and leave the cursor at 32; only the first needs
      // rounding.
      cursor = plan.record_addresses[i] + 4 * std::uint64_t{plan.records[i].size()};
      FUZZ_REQUIRE(cursor <= kMax32, "record wraps past the top of 32 bits");
    }
    std::size_t words = 0;
    for (const auto& step : plan.steps) words += words_of(step);
    FUZZ_REQUIRE(words == plan.records[0].size(), "record length is not the template's word count");
    previous_end = plan.instance_steps.back().end;
    replay(input, distributed, region, plan);
  }
  // Without regions nothing is placed, so the cursor must come back as it was given, not rounded.
  FUZZ_REQUIRE(planned.cursor == cursor, "returned cursor is not the end of the last record");
}

// Tells whether a failure text belongs to the known set. It does not decide whether that text fits
// the input; check_templates does so afterwards by comparing it with the reference.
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
    // A mismatch moves on to the next region because names can share a beginning. With regions "a"
    // and "a b", a message about "a b" also starts with "template a ", but its remainder is not
    // recognised until "a b" is tried.
    if (!message.starts_with(prefix)) continue;
    const std::string rest = message.substr(prefix.size());
    // Texts that name a phase are matched only up to "phase ", so what follows is left to the
    // comparison with the reference.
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

// Runs the template planner once and judges the result twice, first by the invariants and then
// against the reference. An error common to planner and reference can still fail the first check.
void check_templates(const Input& input) {
  const Input before = input;
  const auto got = tarn_fuzz::call([&] {
    return plan_static_templates(input.program, input.plan_addresses, input.plan_patches, input.regions, input.cursor);
  });
  // Stands before the branches on the outcome, so it covers stopped, failed and successful calls
  // alike.
  FUZZ_REQUIRE(input.program == before.program && input.plan_addresses == before.plan_addresses &&
                   input.plan_patches == before.plan_patches && input.regions == before.regions,
               "planning changed its inputs");

  if (got.stopped()) {
    // Rounding a cursor above 0xFFFFFFFC is the one stop these inputs can reach.
    FUZZ_REQUIRE(input.cursor > 0xFFFFFFFFu - 0x100000u, "template planning stopped: " + got.fault);
    // The margin above is only a coarse screen for cursors near the top of the range. Whether this
    // particular input has to stop is settled by the reference.
    FUZZ_REQUIRE(reference::static_templates(input).stops, "template planning stopped where the reference does not");
    return;
  }
  const auto& result = *got.value;
  if (result) {
    check_plans(input, *result);
  } else {
    FUZZ_REQUIRE(known_message(input, result.error().message()),
                 "unknown template message: " + result.error().message());
  }
  const auto expected = reference::static_templates(input);
  // The opposite case to the branch above: having returned normally is wrong if the reference says
  // that planning stops.
  FUZZ_REQUIRE(!expected.stops, "the reference stops, the planner did not");
  if (expected.value) {
    FUZZ_REQUIRE(result.has_value(), "template planning failed: " + tarn_fuzz::message_of(result));
    FUZZ_REQUIRE(*result == *expected.value, "plans differ from the reference");
  } else {
    FUZZ_REQUIRE(tarn_fuzz::message_of(result) == expected.message,
                 "expected '" + expected.message + "', got '" + tarn_fuzz::message_of(result) + "'");
  }
}

// The public pieces on their own: phase ranges, and one compute position
// whose failure must leave the records untouched.
void check_template_pieces(FuzzedDataProvider& in, const Input& input) {
  const auto& steps = input.program.steps;
  // Both ends are drawn independently, so empty, reversed and out-of-program ranges occur. The
  // braces fix the order of evaluation, which means the same bytes give the same range on each
  // run.
  const IndexRange phases{in.ConsumeIntegralInRange<std::size_t>(0, 12), in.ConsumeIntegralInRange<std::size_t>(0, 12)};
  const auto mapped = phase_range_to_step_range(input.program, phases);
  if (mapped) {
    FUZZ_REQUIRE(mapped->start < mapped->end && mapped->end <= steps.size(),
                 "mapped range empty or outside the program");
    for (std::size_t s = mapped->start; s < mapped->end; ++s) {
      FUZZ_REQUIRE(step_phase(steps[s]) >= phases.start && step_phase(steps[s]) < phases.end,
                   "mapped range holds a foreign step");
    }
  }
  const auto expected_range = reference::phase_range(steps, phases);
  FUZZ_REQUIRE(tarn_fuzz::message_of(mapped) == tarn_fuzz::message_of(expected_range),
               "phase range message differs from the reference");
  if (mapped) FUZZ_REQUIRE(*mapped == *expected_range, "phase range differs from the reference");

  // These pointers refer to the steps inside input, which stays unchanged and alive for the whole
  // function.
  std::vector<const LoweredComputeCommand*> calls;
  for (const auto& step : steps) {
    if (const auto* command = std::get_if<LoweredTileStep::Compute>(&step)) calls.push_back(command);
  }
  if (calls.empty()) return;
  // Calls are picked at random and may repeat, so one position can mix kernels, operands and ABIs,
  // and lists of different length leave some instances without a call.
  std::vector<InstanceCommands> commands(in.ConsumeIntegralInRange<std::size_t>(1, 4));
  for (auto& list : commands) {
    list.resize(in.ConsumeIntegralInRange<std::size_t>(0, 2));
    for (auto& command : list) command = calls[in.ConsumeIntegralInRange<std::size_t>(0, calls.size() - 1)];
  }
  std::size_t most = 0;
  for (const auto& list : commands) most = std::max(most, list.size());
  // With no call at all there is no valid index, and most - 1 below would wrap around. Once the
  // fuzz data runs out, draws return their minimum, giving one empty list and this exit.
  if (most == 0) return;
  const std::size_t index = in.ConsumeIntegralInRange<std::size_t>(0, most - 1);
  std::vector<StaticTemplateRecord> records(commands.size());
  // The records start with up to two filler words, so a step that cleared or overwrote earlier
  // words instead of appending would show up in the comparisons below.
  for (auto& record : records) record.resize(in.ConsumeIntegralInRange<std::size_t>(0, 2), StaticTemplateValueWord{9});
  const auto records_before = records;
  // The reference gets its own copy because it writes to the records too.
  auto expected_records = records;
  const auto expected = reference::template_compute_step(commands, index, expected_records, "t", 3);
  const auto got = plan_template_compute_step(commands, index, records, "t", 3);
  if (!expected) {
    FUZZ_REQUIRE(tarn_fuzz::message_of(got) == tarn_fuzz::message_of(expected),
                 "compute step message differs from the reference");
    // Compared with the copy taken before both calls, so the check does not depend on what the
    // reference did to its own records.
    FUZZ_REQUIRE(records == records_before, "a failed compute step changed the records");
  } else {
    FUZZ_REQUIRE(got.has_value() && *got == *expected && records == expected_records,
                 "compute step differs from the reference");
  }
}

// --- Runs --------------------------------------------------------------------

void check_runs_invariants(const Input& input, const ExchangeComputeRuns& planned) {
  const auto& steps = input.program.steps;
  const auto distributed = reference::distribute(input);
  std::uint64_t cursor = input.cursor;
  std::size_t previous_end = 0;
  for (const auto& run : planned.runs) {
    // Runs must come in program order without overlap, though other steps may lie between them.
    FUZZ_REQUIRE(run.iterations >= 2 && run.start_step >= previous_end, "runs overlap or are too short");
    // An iteration is two steps, the exchange and then its call. A run at step 6 with 3 iterations
    // has exchanges at 6, 8 and 10 and calls at 7, 9 and 11. Testing the end first keeps the reads
    // below inside the program.
    FUZZ_REQUIRE(run.start_step + 2 * run.iterations <= steps.size(), "run leaves the program");
    const auto* first = std::get_if<LoweredTileStep::Compute>(&steps[run.start_step + 1]);
    // A fixed ABI here means two input addresses and no extra arguments.
    FUZZ_REQUIRE(first != nullptr && first->arguments.empty() && first->input_addresses.size() == 2,
                 "run call has no fixed ABI");
    FUZZ_REQUIRE(run.table_entries.size() == run.iterations, "one table entry per iteration");
    for (std::size_t k = 0; k < run.iterations; ++k) {
      const std::size_t s = run.start_step + 2 * k;
      FUZZ_REQUIRE(is_exchange_step(steps[s]), "run iteration does not start with an exchange");
      const auto* call = std::get_if<LoweredTileStep::Compute>(&steps[s + 1]);
      FUZZ_REQUIRE(call != nullptr && same_compute_abi(*first, *call), "run repeats a different call");
      // Alignment to four bytes leaves the lowest bit of the address clear, so the table entry can
      // carry the activity there: an active exchange planned at 0x1000 gives 0x1001, an inactive
      // one 0x1000.
      FUZZ_REQUIRE(distributed.plan[s].has_value() && *distributed.plan[s] % 4 == 0,
                   "run exchange plan missing or unaligned");
      FUZZ_REQUIRE(run.table_entries[k] == (*distributed.plan[s] | (active(steps[s]) ? 1u : 0u)),
                   "table entry is not plan address OR activity");
    }
    FUZZ_REQUIRE(run.table_address == round_up4(cursor) && run.table_address % 4 == 0,
                 "table not placed after the previous one");
    // One four-byte entry per iteration. From cursor 10, a run of 3 iterations has its table at 12
    // and moves the cursor to 24.
    cursor = run.table_address + 4 * std::uint64_t{run.iterations};
    FUZZ_REQUIRE(cursor <= kMax32, "table wraps past the top of 32 bits");
    previous_end = run.start_step + 2 * run.iterations;
  }
  // With no runs the loop never touches the cursor, so it must be returned exactly as given.
  FUZZ_REQUIRE(planned.cursor == cursor, "returned cursor is not the end of the last table");
}

// Follows the pattern of check_templates, but patches and regions play no part, and the reference
// result is computed up front because it also decides whether a stop is right.
void check_runs(const Input& input) {
  const Input before = input;
  const auto got = tarn_fuzz::call([&] {
    return plan_exchange_compute_runs(input.program, input.plan_addresses, input.cursor, input.runs_enabled);
  });
  FUZZ_REQUIRE(input.program == before.program && input.plan_addresses == before.plan_addresses,
               "run planning changed its inputs");
  const auto expected = reference::exchange_compute_runs(input);
  // Stopping has to agree in both directions: a stop the reference does not predict fails here,
  // and a predicted stop that did not happen fails just below.
  if (got.stopped()) {
    FUZZ_REQUIRE(expected.stops, "run planning stopped: " + got.fault);
    return;
  }
  FUZZ_REQUIRE(!expected.stops, "run planning must stop when the cursor cannot be rounded up");
  const auto& result = *got.value;
  if (result) check_runs_invariants(input, *result);
  if (expected.value) {
    FUZZ_REQUIRE(result.has_value(), "run planning failed: " + tarn_fuzz::message_of(result));
    FUZZ_REQUIRE(*result == *expected.value, "runs differ from the reference");
  } else {
    FUZZ_REQUIRE(tarn_fuzz::message_of(result) == expected.message,
                 "expected '" + expected.message + "', got '" + tarn_fuzz::message_of(result) + "'");
  }
}

}  // namespace

// The inputs are drawn first and shared by the three checks. check_template_pieces is the only one
// that draws further bytes, from whatever make_inputs left over. Returning 0 is the normal result
// libFuzzer expects; failures are reported through FUZZ_REQUIRE instead.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  FuzzedDataProvider in(data, length);
  const Input input = tarn_fuzz::static_codegen::make_inputs(in);
  check_templates(input);
  check_runs(input);
  check_template_pieces(in, input);
  return 0;
}
