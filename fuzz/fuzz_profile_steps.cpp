// profile_steps on random schedules and lowered programs at every
// granularity, and append_exchange_profile on its own.
//
// Whatever the input, a result must have one boundary per lowered step,
// steps numbered 0..n-1, as many set flags as steps, and each step must carry
// the phase (low 32 bits) of the lowered step whose flag ends it. The whole
// result must equal a reference built from this file's own reading of the
// exchange, synchronization, idle and phase-compute steps (names, counters,
// byte sums, per-transfer entries, next-command and common metadata,
// compaction). Internal stops are accepted only where the reference stops:
// a phase outside the schedule, an exchange run of one phase holding another
// kind ("one phase lowered to mixed step kinds"), a compute group over an
// exchange phase ("expected a compute phase").
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "tarn/runtime/compute_profile.hpp"
#include "tarn/runtime/exchange_profile.hpp"
#include "tarn/runtime/profile_steps.hpp"
#include "tarn/runtime/testing/step_fixtures.hpp"

namespace {

using namespace tarn_runtime::tests::step_names;
using tarn_compiler::is_exchange_step;
using tarn_fuzz::pick;
using tarn_package::ProfileMetadata;

constexpr std::uint32_t kInactive = 0x40C00000;

// --- Input -------------------------------------------------------------------

tarn_compiler::Metadata metadata(FuzzedDataProvider& in) {
  tarn_compiler::Metadata out;
  if (in.ConsumeBool()) out["label"] = pick(in, {"layer 3 GeLU", "l", ""});
  if (in.ConsumeBool()) out["layer"] = pick(in, {"3", "4"});
  if (in.ConsumeBool()) out["layer_norm"] = "yes";
  if (in.ConsumeBool()) out["alpha"] = pick(in, {"1", "2"});
  return out;
}

tarn_compiler::SpecializationKey specialization(FuzzedDataProvider& in) {
  tarn_compiler::SpecializationKey key;
  key.operation = pick(in, {"add_u32", "gelu_c16_to_a8", "k"});
  key.role = pick(in, {"", "elementwise"});
  key.shape.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& dimension : key.shape) dimension = pick(in, {std::size_t{1}, std::size_t{64}, std::size_t{12}});
  key.worker_count = in.ConsumeIntegral<std::uint8_t>();
  key.alignment = pick(in, {8u, 32u});
  return key;
}

Schedule schedule(FuzzedDataProvider& in) {
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.phases.resize(in.ConsumeIntegralInRange<std::size_t>(0, 6));
  std::size_t op = 0;
  for (auto& phase : schedule.phases) {
    if (in.ConsumeBool()) {
      Phase::Exchange exchange;
      exchange.transfers.resize(in.ConsumeIntegralInRange<std::size_t>(0, 4));
      for (auto& transfer : exchange.transfers) {
        transfer.source_tile = in.ConsumeIntegralInRange<std::uint16_t>(0, 3);
        transfer.destination_tile = in.ConsumeIntegralInRange<std::uint16_t>(0, 3);
        transfer.tensor = TensorId{in.ConsumeIntegralInRange<std::size_t>(0, 9)};
        transfer.bytes = pick(in, {0u, 1u, 256u, 0xFFFFFFFFu});
      }
      phase = std::move(exchange);
    } else {
      Phase::Compute compute{OpId{op++}, {}};
      compute.commands.resize(in.ConsumeIntegralInRange<std::size_t>(0, 4));
      for (auto& command : compute.commands) {
        command.tile = in.ConsumeIntegralInRange<std::uint16_t>(0, 3);
        command.output = TensorId{3};
        command.inputs = {TensorId{1}};
        command.specialization = specialization(in);
        command.metadata = metadata(in);
      }
      phase = std::move(compute);
    }
  }
  return schedule;
}

LoweredTileProgram program(FuzzedDataProvider& in, std::size_t phases) {
  LoweredTileProgram program{.tile = in.ConsumeIntegralInRange<std::uint16_t>(0, 3), .steps = {}};
  program.steps.resize(in.ConsumeIntegralInRange<std::size_t>(0, 16));
  std::size_t phase = 0;
  for (auto& step : program.steps) {
    // Mostly runs of one phase that then rise, as lowering produces them.
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
      case 0:
        phase = in.ConsumeIntegralInRange<std::size_t>(0, phases + 1);
        break;
      case 1:
        phase = pick(in, {std::size_t{0x100000001}, std::numeric_limits<std::size_t>::max()});
        break;
      case 2:
      case 3:
      case 4:
      case 5:
        phase += 1;
        break;
      default:
        break;
    }
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: {
        std::vector<std::uint32_t> row;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
          case 1:
            break;
          case 2:
            row = {kInactive + 1, kInactive};
            break;
          default:
            row = {kInactive};
        }
        step = LoweredTileStep::Exchange{
            .phase = phase, .epoch = pick(in, {std::size_t{0}, std::size_t{1}, std::size_t{0x100000002}}), .row = row};
        break;
      }
      case 1: {
        LoweredComputeCommand command{};
        command.op = OpId{in.ConsumeIntegralInRange<std::size_t>(0, 3)};
        command.phase = phase;
        command.output = TensorId{11};
        command.inputs = {TensorId{9}, TensorId{10}};
        command.output_address = 0x80000;
        command.input_addresses.resize(in.ConsumeIntegralInRange<std::size_t>(0, 3), 0x50000);
        command.arguments.resize(in.ConsumeIntegralInRange<std::size_t>(0, 2), 64);
        command.specialization = specialization(in);
        command.metadata = metadata(in);
        step = std::move(command);
        break;
      }
      default:
        step = LoweredTileStep::IdleCompute{.op = OpId{in.ConsumeIntegralInRange<std::size_t>(0, 9)}, .phase = phase};
    }
  }
  return program;
}

// --- The reference -----------------------------------------------------------

struct Stop {
  std::string fault;
};

const Phase& phase_at(const Schedule& schedule, std::size_t phase) {
  if (phase >= schedule.phases.size()) throw Stop{"phase outside the schedule"};
  return schedule.phases[phase];
}

std::string joined_shape(const std::vector<std::size_t>& shape) {
  std::string out;
  for (std::size_t n = 0; n < shape.size(); ++n) out += (n == 0 ? "" : "x") + std::to_string(shape[n]);
  return out;
}

ProfileStep step_of(std::size_t index, std::size_t phase, std::size_t epoch, ProfileStepKind kind) {
  ProfileStep step;
  step.local_index = static_cast<std::uint32_t>(index);
  step.phase = static_cast<std::uint32_t>(phase);
  step.epoch = static_cast<std::uint32_t>(epoch);
  step.kind = kind;
  return step;
}

ProfileStep exchange_step(const Schedule& schedule, std::uint16_t tile, std::size_t index, std::size_t phase,
                          std::size_t epoch, bool active) {
  const Phase& current = phase_at(schedule, phase);
  std::vector<tarn_compiler::Transfer> sends;
  std::vector<tarn_compiler::Transfer> receives;
  if (const auto* exchange = std::get_if<Phase::Exchange>(&current)) {
    for (const auto& transfer : exchange->transfers) {
      if (transfer.source_tile == tile) sends.push_back(transfer);
      if (transfer.destination_tile == tile) receives.push_back(transfer);
    }
  }
  const KernelCommand* next = nullptr;
  if (phase + 1 < schedule.phases.size()) {
    if (const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[phase + 1])) {
      for (const auto& command : compute->commands) {
        if (command.tile == tile) {
          next = &command;
          break;
        }
      }
      if (next == nullptr && !compute->commands.empty()) next = &compute->commands.front();
    }
  }
  ProfileStep step = step_of(index, phase, epoch, ProfileStepKind::Exchange);
  step.operation = next != nullptr
                       ? "exchange for " + next->specialization.operation + " (" + next->specialization.role + ")"
                       : "exchange phase " + std::to_string(phase);
  std::uint64_t send_bytes = 0;
  std::uint64_t receive_bytes = 0;
  for (const auto& transfer : sends) send_bytes += transfer.bytes;
  for (const auto& transfer : receives) receive_bytes += transfer.bytes;
  auto& meta = step.metadata;
  meta.push_back({"active", active ? "true" : "false"});
  meta.push_back({"send_count", std::to_string(sends.size())});
  meta.push_back({"receive_count", std::to_string(receives.size())});
  meta.push_back({"send_bytes", std::to_string(send_bytes)});
  meta.push_back({"receive_bytes", std::to_string(receive_bytes)});
  for (std::size_t n = 0; n < sends.size(); ++n) {
    meta.push_back({"send_" + std::to_string(n), "tensor=" + std::to_string(sends[n].tensor.value) +
                                                     ",destination_tile=" + std::to_string(sends[n].destination_tile) +
                                                     ",bytes=" + std::to_string(sends[n].bytes)});
  }
  for (std::size_t n = 0; n < receives.size(); ++n) {
    meta.push_back({"receive_" + std::to_string(n), "tensor=" + std::to_string(receives[n].tensor.value) +
                                                        ",source_tile=" + std::to_string(receives[n].source_tile) +
                                                        ",bytes=" + std::to_string(receives[n].bytes)});
  }
  if (next != nullptr) {
    meta.push_back({"next_kernel", next->specialization.operation});
    meta.push_back({"next_role", next->specialization.role});
    for (const auto& [key, value] : next->metadata) {
      if (key != "label") meta.push_back({"next_" + key, value});
    }
  }
  return step;
}

ProfileStep synchronization_step(const ProfileStep& exchange) {
  ProfileStep step = exchange;
  step.kind = ProfileStepKind::Synchronization;
  step.operation = "sync before " + exchange.operation;
  std::erase_if(step.metadata, [](const ProfileMetadata& entry) {
    return !(entry.name == "active" || entry.name == "next_kernel" || entry.name == "next_role" ||
             entry.name.starts_with("next_layer"));
  });
  return step;
}

void compact(ProfileStep& step) {
  std::erase_if(step.metadata, [](const ProfileMetadata& entry) {
    static const std::string kKept[] = {"active", "send_count", "receive_count", "send_bytes", "receive_bytes"};
    return std::ranges::find(kKept, entry.name) == std::end(kKept) && !entry.name.starts_with("next_");
  });
}

ProfileStep idle_step(const Schedule& schedule, std::size_t index, OpId op, std::size_t phase) {
  const Phase& current = phase_at(schedule, phase);
  const auto* compute = std::get_if<Phase::Compute>(&current);
  ProfileStep step = step_of(index, phase, 0, ProfileStepKind::Idle);
  if (compute == nullptr || compute->commands.empty()) {
    step.operation = "idle compute op " + std::to_string(op.value);
    step.metadata = {{"active", "false"}};
    return step;
  }
  const KernelCommand& first = compute->commands.front();
  step.operation = "idle during " + first.specialization.operation + " (" + first.specialization.role + ")";
  step.metadata = {{"active", "false"},
                   {"scheduled_kernel", first.specialization.operation},
                   {"scheduled_role", first.specialization.role},
                   {"scheduled_shape", joined_shape(first.specialization.shape)}};
  for (const auto& [key, value] : first.metadata) {
    if (key == "label") continue;
    const bool shared = std::ranges::all_of(compute->commands, [&](const KernelCommand& command) {
      const auto found = command.metadata.find(key);
      return found != command.metadata.end() && found->second == value;
    });
    if (shared) step.metadata.push_back({key, value});
  }
  return step;
}

ProfileStep phase_compute_step(const Schedule& schedule, std::uint16_t tile, std::size_t index, std::size_t phase) {
  const auto* compute = std::get_if<Phase::Compute>(&phase_at(schedule, phase));
  if (compute == nullptr) throw Stop{"expected a compute phase"};
  std::vector<const KernelCommand*> mine;
  for (const auto& command : compute->commands) {
    if (command.tile == tile) mine.push_back(&command);
  }
  if (mine.empty()) return idle_step(schedule, index, compute->op, phase);
  const KernelCommand& first = *mine.front();
  ProfileStep step = step_of(index, phase, 0, ProfileStepKind::Compute);
  step.kernel = first.specialization.operation;
  const auto label = first.metadata.find("label");
  step.operation = label != first.metadata.end() ? label->second : step.kernel;
  step.metadata = {{"role", first.specialization.role},
                   {"shape", joined_shape(first.specialization.shape)},
                   {"worker_count", std::to_string(first.specialization.worker_count)},
                   {"active_commands", std::to_string(mine.size())}};
  for (const auto& [key, value] : first.metadata) {
    if (key != "label") step.metadata.push_back({key, value});
  }
  return step;
}

std::size_t phase_of(const LoweredTileStep& step) {
  if (const auto* command = std::get_if<LoweredTileStep::Compute>(&step)) return command->phase;
  if (const auto* idle = std::get_if<LoweredTileStep::IdleCompute>(&step)) return idle->phase;
  return std::get<LoweredTileStep::Exchange>(step).phase;
}

void append_exchange(const Schedule& schedule, const LoweredTileProgram& program, tarn_runtime::ProfileSteps& out,
                     std::size_t i, bool compacted) {
  const auto& exchange = std::get<LoweredTileStep::Exchange>(program.steps[i]);
  const bool active = exchange.row.empty() || exchange.row.front() != kInactive;
  const std::size_t n = out.steps.size();
  out.steps.push_back(
      synchronization_step(exchange_step(schedule, program.tile, n, exchange.phase, exchange.epoch, active)));
  out.boundaries[i].after_sync = true;
  auto step = exchange_step(schedule, program.tile, n + 1, exchange.phase, exchange.epoch, active);
  if (compacted) compact(step);
  out.steps.push_back(std::move(step));
  out.boundaries[i].after_step = true;
}

// What profile_steps must return, built from this file's own steps; or Stop.
tarn_runtime::ProfileSteps reference(const Schedule& schedule, const LoweredTileProgram& program,
                                     ProfileGranularity granularity) {
  tarn_runtime::ProfileSteps out;
  out.boundaries.resize(program.steps.size());
  const auto& lowered = program.steps;
  if (granularity == ProfileGranularity::Step) {
    for (std::size_t i = 0; i < lowered.size(); ++i) {
      if (is_exchange_step(lowered[i])) {
        append_exchange(schedule, program, out, i, false);
        continue;
      }
      if (const auto* command = std::get_if<LoweredTileStep::Compute>(&lowered[i])) {
        out.steps.push_back(tarn_runtime::compute_profile_step(out.steps.size(), *command));
      } else {
        const auto& idle = std::get<LoweredTileStep::IdleCompute>(lowered[i]);
        out.steps.push_back(idle_step(schedule, out.steps.size(), idle.op, idle.phase));
      }
      out.boundaries[i].after_step = true;
    }
  } else if (granularity == ProfileGranularity::Phase) {
    for (std::size_t start = 0; start < lowered.size();) {
      const std::size_t phase = phase_of(lowered[start]);
      std::size_t end = start + 1;
      while (end < lowered.size() && phase_of(lowered[end]) == phase) ++end;
      if (is_exchange_step(lowered[start])) {
        for (std::size_t j = start; j < end; ++j) {
          if (!is_exchange_step(lowered[j])) throw Stop{"one phase lowered to mixed step kinds"};
          append_exchange(schedule, program, out, j, true);
        }
      } else {
        out.steps.push_back(phase_compute_step(schedule, program.tile, out.steps.size(), phase));
        out.boundaries[end - 1].after_step = true;
      }
      start = end;
    }
  }
  return out;
}

std::string describe(const ProfileStep& step) {
  std::string out = std::to_string(step.local_index) + " " + std::string(tarn_package::to_string(step.kind)) +
                    " phase " + std::to_string(step.phase) + " epoch " + std::to_string(step.epoch) + " '" +
                    step.operation + "' kernel '" + step.kernel + "':";
  for (const auto& entry : step.metadata) out += " " + entry.name + "=" + entry.value;
  return out;
}

std::string describe(const tarn_runtime::ProfileSteps& result) {
  std::string out;
  for (const auto& step : result.steps) out += describe(step) + "\n";
  for (const auto& boundary : result.boundaries)
    out += std::to_string(boundary.after_sync) + std::to_string(boundary.after_step) + " ";
  return out + "\n";
}

// The invariants every result has, checked without the reference.
void check_invariants(const LoweredTileProgram& program, ProfileGranularity granularity,
                      const tarn_runtime::ProfileSteps& result) {
  FUZZ_REQUIRE(result.boundaries.size() == program.steps.size(), "one boundary per lowered step");
  if (granularity == ProfileGranularity::Graph) {
    FUZZ_REQUIRE(
        result.steps.empty() &&
            std::ranges::all_of(result.boundaries, [](const ProfileBoundary& b) { return b == ProfileBoundary{}; }),
        "graph granularity yields no steps and default boundaries");
  }
  // The k-th set flag, in program order and after_sync first, ends step k.
  std::size_t k = 0;
  for (std::size_t i = 0; i < result.boundaries.size(); ++i) {
    const auto phase = static_cast<std::uint32_t>(phase_of(program.steps[i]));
    for (const bool flag : {result.boundaries[i].after_sync, result.boundaries[i].after_step}) {
      if (!flag) continue;
      FUZZ_REQUIRE(k < result.steps.size(), "more set flags than steps");
      FUZZ_REQUIRE(result.steps[k].local_index == k, "steps not numbered 0..n-1");
      FUZZ_REQUIRE(result.steps[k].phase == phase, "step " + std::to_string(k) + " does not carry its lowered phase");
      ++k;
    }
  }
  FUZZ_REQUIRE(k == result.steps.size(), "fewer set flags than steps");
}

bool named_stop(const std::string& fault) {
  return fault == "internal error: one phase lowered to mixed step kinds" ||
         fault == "internal error: expected a compute phase" ||
         fault == "internal error: profile phase index outside the schedule's phases";
}

// append_exchange_profile at any index, with boundaries of any length.
void check_append(FuzzedDataProvider& in, const Schedule& schedule, const LoweredTileProgram& program) {
  std::vector<ProfileStep> steps(in.ConsumeIntegralInRange<std::size_t>(0, 2));
  std::vector<ProfileBoundary> boundaries(in.ConsumeIntegralInRange<std::size_t>(0, program.steps.size() + 1));
  const std::size_t index = in.ConsumeIntegralInRange<std::size_t>(0, program.steps.size() + 1);
  const bool compacted = in.ConsumeBool();
  const auto got = tarn_fuzz::call([&] {
    tarn_runtime::append_exchange_profile(schedule, program, steps, boundaries, index, compacted);
    return true;
  });
  const bool fits = index < program.steps.size() && index < boundaries.size() &&
                    is_exchange_step(program.steps[index]) &&
                    std::get<LoweredTileStep::Exchange>(program.steps[index]).phase < schedule.phases.size();
  if (!fits) {
    FUZZ_REQUIRE(got.stopped(), "append_exchange_profile must stop on a bad index, kind or phase");
    if (index < program.steps.size() && index < boundaries.size() && !is_exchange_step(program.steps[index])) {
      FUZZ_REQUIRE(got.fault == "internal error: expected a lowered exchange step",
                   "wrong stop for a non-exchange step: " + got.fault);
    }
    return;
  }
  FUZZ_REQUIRE(!got.stopped(), "append_exchange_profile stopped: " + got.fault);
  const auto& exchange = std::get<LoweredTileStep::Exchange>(program.steps[index]);
  const bool active = exchange.row.empty() || exchange.row.front() != kInactive;
  const std::size_t n = steps.size() - 2;
  auto expected = exchange_step(schedule, program.tile, n + 1, exchange.phase, exchange.epoch, active);
  FUZZ_REQUIRE(steps[n] == synchronization_step(
                               exchange_step(schedule, program.tile, n, exchange.phase, exchange.epoch, active)),
               "appended synchronization step: " + describe(steps[n]));
  if (compacted) compact(expected);
  FUZZ_REQUIRE(steps[n + 1] == expected, "appended exchange step: " + describe(steps[n + 1]));
  FUZZ_REQUIRE(boundaries[index].after_sync && boundaries[index].after_step, "appended exchange flags");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  FuzzedDataProvider in(data, length);
  const Schedule input_schedule = schedule(in);
  const LoweredTileProgram input_program = program(in, input_schedule.phases.size());
  const auto granularity = static_cast<ProfileGranularity>(in.ConsumeIntegralInRange<int>(0, 2));

  std::optional<tarn_runtime::ProfileSteps> expected;
  std::string expected_fault;
  try {
    expected = reference(input_schedule, input_program, granularity);
  } catch (const Stop& stop) {
    expected_fault = stop.fault;
  }
  const auto got =
      tarn_fuzz::call([&] { return tarn_runtime::profile_steps(input_schedule, input_program, granularity); });
  if (got.stopped()) {
    FUZZ_REQUIRE(!expected && named_stop(got.fault), "profile_steps stopped: " + got.fault);
  } else {
    check_invariants(input_program, granularity, *got.value);
    FUZZ_REQUIRE(expected.has_value(), "profile_steps did not stop where it must (" + expected_fault + ")");
    FUZZ_REQUIRE(*got.value == *expected, "steps differ from the reference.\ngot:\n" + describe(*got.value) +
                                              "expected:\n" + describe(*expected));
  }
  check_append(in, input_schedule, input_program);
  return 0;
}
