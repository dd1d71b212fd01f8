#include "tarn/runtime/exchange_profile.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "schedule_phase.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/error.hpp"
#include "tarn/base/text.hpp"
#include "tarn/runtime/profile_metadata.hpp"

namespace tarn_runtime {

using tarn_compiler::KernelCommand;
using tarn_compiler::Phase;
using tarn_compiler::Schedule;
using tarn_compiler::Transfer;
using tarn_package::ProfileMetadata;
using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;

namespace {

// The command an exchange of `phase` prepares: the tile's first command of
// the next phase, else that phase's first command; none when the next phase
// is missing, is an exchange or has no commands.
const KernelCommand* next_command(const Schedule& schedule, std::uint16_t tile, std::size_t phase) {
  const std::size_t next = phase + 1;  // `phase` is a valid position, so this cannot wrap
  if (next >= schedule.phases.size()) return nullptr;
  const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[next]);
  if (compute == nullptr || compute->commands.empty()) return nullptr;
  const auto own = std::ranges::find(compute->commands, tile, &KernelCommand::tile);
  return own != compute->commands.end() ? &*own : &compute->commands.front();
}

// "tensor={},<peer_name>={},bytes={}"
std::string transfer_text(const Transfer& transfer, std::string_view peer_name, std::uint16_t peer) {
  std::string out = "tensor=";
  tarn::text::append_decimal(out, transfer.tensor.value);
  out.append(",").append(peer_name).append("=");
  tarn::text::append_decimal(out, peer);
  out.append(",bytes=");
  tarn::text::append_decimal(out, transfer.bytes);
  return out;
}

std::uint64_t add_bytes(std::uint64_t sum, std::uint32_t bytes) {
  return tarn::value_or_internal(tarn::checked_add<std::uint64_t>(sum, bytes), "exchange byte sum overflow");
}

// The exchange step; without `transfer_entries` it is built directly in its
// compacted form, which is what compact_exchange_profile would leave.
ProfileStep build_exchange_step(const Schedule& schedule, std::uint16_t tile, std::size_t local_index,
                                std::size_t phase, std::size_t epoch, bool active, bool transfer_entries) {
  const Phase& schedule_phase = detail::schedule_phase(schedule, phase);
  std::span<const Transfer> transfers;
  if (const auto* exchange = std::get_if<Phase::Exchange>(&schedule_phase)) transfers = exchange->transfers;

  std::size_t send_count = 0;
  std::size_t receive_count = 0;
  std::uint64_t send_bytes = 0;
  std::uint64_t receive_bytes = 0;
  for (const Transfer& transfer : transfers) {
    // A transfer from the tile to itself is both a send and a receive.
    if (transfer.source_tile == tile) {
      ++send_count;
      send_bytes = add_bytes(send_bytes, transfer.bytes);
    }
    if (transfer.destination_tile == tile) {
      ++receive_count;
      receive_bytes = add_bytes(receive_bytes, transfer.bytes);
    }
  }

  const KernelCommand* next = next_command(schedule, tile, phase);

  ProfileStep step;
  step.local_index = tarn::low_bits<std::uint32_t>(local_index);
  step.phase = tarn::low_bits<std::uint32_t>(phase);
  step.epoch = tarn::low_bits<std::uint32_t>(epoch);
  step.kind = ProfileStepKind::Exchange;
  if (next != nullptr) {
    step.operation =
        tarn::text::concat({"exchange for ", next->specialization.operation, " (", next->specialization.role, ")"});
  } else {
    step.operation = "exchange phase " + tarn::text::decimal(phase);
  }

  auto& metadata = step.metadata;
  metadata.reserve(5 + (transfer_entries ? send_count + receive_count : 0) +
                   (next != nullptr ? 2 + next->metadata.size() : 0));
  metadata.push_back(profile_metadata("active", active));
  metadata.push_back(profile_metadata("send_count", send_count));
  metadata.push_back(profile_metadata("receive_count", receive_count));
  metadata.push_back(profile_metadata("send_bytes", send_bytes));
  metadata.push_back(profile_metadata("receive_bytes", receive_bytes));
  if (transfer_entries) {
    std::size_t n = 0;
    for (const Transfer& transfer : transfers) {
      if (transfer.source_tile != tile) continue;
      metadata.push_back(profile_metadata("send_" + tarn::text::decimal(n++),
                                          transfer_text(transfer, "destination_tile", transfer.destination_tile)));
    }
    n = 0;
    for (const Transfer& transfer : transfers) {
      if (transfer.destination_tile != tile) continue;
      metadata.push_back(profile_metadata("receive_" + tarn::text::decimal(n++),
                                          transfer_text(transfer, "source_tile", transfer.source_tile)));
    }
  }
  if (next != nullptr) {
    metadata.push_back(profile_metadata("next_kernel", next->specialization.operation));
    metadata.push_back(profile_metadata("next_role", next->specialization.role));
    for (const auto& [key, value] : next->metadata) {
      if (key == "label") continue;
      metadata.push_back(profile_metadata("next_" + key, value));
    }
  }
  return step;
}

bool kept_on_synchronization(std::string_view name) {
  return name == "active" || name == "next_kernel" || name == "next_role" || name.starts_with("next_layer");
}

bool kept_on_compact_exchange(std::string_view name) {
  return name == "active" || name == "send_count" || name == "receive_count" || name == "send_bytes" ||
         name == "receive_bytes" || name.starts_with("next_");
}

// The synchronization step that opens `exchange`, numbered `local_index`.
ProfileStep synchronization_from(const ProfileStep& exchange, std::size_t local_index) {
  ProfileStep step;
  step.local_index = tarn::low_bits<std::uint32_t>(local_index);
  step.phase = exchange.phase;
  step.epoch = exchange.epoch;
  step.operation = "sync before " + exchange.operation;
  step.kind = ProfileStepKind::Synchronization;
  step.kernel = exchange.kernel;
  for (const ProfileMetadata& entry : exchange.metadata) {
    if (kept_on_synchronization(entry.name)) step.metadata.push_back(entry);
  }
  return step;
}

}  // namespace

ProfileStep exchange_profile_step(const Schedule& schedule, std::uint16_t tile, std::size_t local_index,
                                  std::size_t phase, std::size_t epoch, bool active) {
  return build_exchange_step(schedule, tile, local_index, phase, epoch, active, true);
}

ProfileStep synchronization_profile_step(const Schedule& schedule, std::uint16_t tile, std::size_t local_index,
                                         std::size_t phase, std::size_t epoch, bool active) {
  // The per-transfer entries never reach the synchronization step.
  return synchronization_from(build_exchange_step(schedule, tile, local_index, phase, epoch, active, false),
                              local_index);
}

ProfileStep idle_compute_profile_step(const Schedule& schedule, std::size_t local_index, tarn_compiler::OpId op,
                                      std::size_t phase) {
  const Phase& schedule_phase = detail::schedule_phase(schedule, phase);
  ProfileStep step;
  step.local_index = tarn::low_bits<std::uint32_t>(local_index);
  step.phase = tarn::low_bits<std::uint32_t>(phase);
  step.epoch = 0;
  step.kind = ProfileStepKind::Idle;

  const auto* compute = std::get_if<Phase::Compute>(&schedule_phase);
  if (compute == nullptr || compute->commands.empty()) {
    step.operation = "idle compute op " + tarn::text::decimal(op.value);
    step.metadata.push_back(profile_metadata("active", false));
    return step;
  }

  const KernelCommand& first = compute->commands.front();
  const auto& specialization = first.specialization;
  step.operation = tarn::text::concat({"idle during ", specialization.operation, " (", specialization.role, ")"});
  auto& metadata = step.metadata;
  metadata.reserve(4 + first.metadata.size());
  metadata.push_back(profile_metadata("active", false));
  metadata.push_back(profile_metadata("scheduled_kernel", specialization.operation));
  metadata.push_back(profile_metadata("scheduled_role", specialization.role));
  metadata.push_back(profile_metadata("scheduled_shape", tarn::text::join_dimensions(specialization.shape)));
  // What every command of the phase, on whichever tile, agrees on.
  const auto others = std::span(compute->commands).subspan(1);
  for (const auto& [key, value] : first.metadata) {
    if (key == "label") continue;
    const bool common = std::ranges::all_of(others, [&](const KernelCommand& command) {
      const auto found = command.metadata.find(key);
      return found != command.metadata.end() && found->second == value;
    });
    if (common) metadata.push_back(profile_metadata(key, value));
  }
  return step;
}

void append_exchange_profile(const Schedule& schedule, const tarn_compiler::LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps, std::vector<ProfileBoundary>& boundaries,
                             std::size_t step_index, bool compact) {
  if (step_index >= program.steps.size()) tarn::internal_error("lowered step index outside the program");
  if (step_index >= boundaries.size()) tarn::internal_error("lowered step index outside the profile boundaries");
  const auto* exchange = std::get_if<tarn_compiler::LoweredTileStep::Exchange>(&program.steps[step_index]);
  if (exchange == nullptr) tarn::internal_error("expected a lowered exchange step");

  // Both steps are built before either is appended, so a stop leaves the
  // caller's lists as they were.
  const std::size_t n = steps.size();
  const bool active = tarn_compiler::exchange_row_active(exchange->row);
  ProfileStep exchange_step =
      build_exchange_step(schedule, program.tile, n + 1, exchange->phase, exchange->epoch, active, !compact);
  ProfileStep synchronization = synchronization_from(exchange_step, n);

  steps.push_back(std::move(synchronization));
  boundaries[step_index].after_sync = true;
  steps.push_back(std::move(exchange_step));
  boundaries[step_index].after_step = true;
}

void compact_exchange_profile(ProfileStep& step) {
  std::erase_if(step.metadata, [](const ProfileMetadata& entry) { return !kept_on_compact_exchange(entry.name); });
}

}  // namespace tarn_runtime
