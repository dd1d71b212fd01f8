// The one statement of how each kind of profile step is made, shared by the
// per-tile functions (which build ProfileStep records) and by the card
// profile (which writes columns and interned texts). Private to the
// runtime's sources.
//
// A sink takes begin(local_index, phase, epoch, kind) first, then
// operation(pieces, prefix), kernel(text), reserve(entries) and entry(name,
// value) for each metadata entry in order.
//
// A builder walks the rule of one kind of step and hands the header, the
// name, the kernel and each metadata entry, in order, to a sink. A lookup
// (schedule_lookup.hpp) answers the questions the rules ask of the
// schedule. The sink of ProfileStep records is profile_record_sink.hpp; the
// card's is card_chunk.hpp.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "card_known_texts.hpp"
#include "profile_values.hpp"
#include "schedule_lookup.hpp"
#include "schedule_metadata.hpp"
#include "schedule_phase.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/error.hpp"
#include "tarn/compiler/lowered.hpp"
#include "tarn/compiler/schedule.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/compute_profile.hpp"
#include "tarn/runtime/profile_steps.hpp"

namespace tarn_runtime::detail {

using tarn_compiler::KernelCommand;
using tarn_compiler::LoweredComputeCommand;
using tarn_compiler::LoweredTileProgram;
using tarn_compiler::LoweredTileStep;
using tarn_compiler::Metadata;
using tarn_compiler::Phase;
using tarn_compiler::Schedule;
using tarn_compiler::Transfer;
using tarn_package::ProfileStepKind;

// --- Filters of the exchange step -------------------------------------------

[[nodiscard]] inline bool kept_on_synchronization(std::string_view name) {
  return name == "active" || name == "next_kernel" || name == "next_role" || name.starts_with("next_layer");
}

[[nodiscard]] inline bool kept_on_compact_exchange(std::string_view name) {
  return name == "active" || name == "send_count" || name == "receive_count" || name == "send_bytes" ||
         name == "receive_bytes" || name.starts_with("next_");
}

using NameFilter = bool (*)(std::string_view);

// Passes on the entries whose name `keep` accepts. The name is composed
// before the value, so a dropped entry's value is never written.
template <class Sink>
class Filtered {
 public:
  Filtered(Sink& sink, NameFilter keep) : sink_(sink), keep_(keep) {}
  void begin(std::size_t local_index, std::size_t phase, std::size_t epoch, ProfileStepKind kind) {
    sink_.begin(local_index, phase, epoch, kind);
  }
  void operation(std::initializer_list<std::string_view> pieces, std::string_view prefix = {}) {
    sink_.operation(pieces, prefix);
  }
  void kernel(std::string_view kernel) { sink_.kernel(kernel); }
  void reserve(std::size_t) {}
  void entry(const Name& name, const Value& value) {
    if (name.number == kNoNumber && name.tail.empty()) {
      if (keep_(name.head)) sink_.entry(name, value);
      return;
    }
    thread_local std::string composed;
    composed.clear();
    append_name(composed, name);
    if (keep_(composed)) sink_.entry(name, value);
  }

 private:
  Sink& sink_;
  NameFilter keep_;
};

// The synchronization step that opens an exchange is the exchange step
// renamed "sync before ...", of its own kind, with only the entries that
// kept_on_synchronization accepts.
template <class Sink>
class AsSynchronization {
 public:
  explicit AsSynchronization(Sink& sink) : filtered_(sink, kept_on_synchronization), sink_(sink) {}
  void begin(std::size_t local_index, std::size_t phase, std::size_t epoch, ProfileStepKind) {
    sink_.begin(local_index, phase, epoch, ProfileStepKind::Synchronization);
  }
  void operation(std::initializer_list<std::string_view> pieces, std::string_view = {}) {
    sink_.operation(pieces, "sync before ");
  }
  void kernel(std::string_view kernel) { sink_.kernel(kernel); }
  void reserve(std::size_t) {}
  void entry(const Name& name, const Value& value) { filtered_.entry(name, value); }

 private:
  Filtered<Sink> filtered_;
  Sink& sink_;
};

// --- Step builders --------------------------------------------------------------

// Names the operation `head` followed by "kernel (role)", as steps name a
// kernel call.
template <class Sink>
void name_after_kernel(Sink& sink, std::string_view head, const tarn_compiler::SpecializationKey& key) {
  sink.operation({head, key.operation, " (", key.role, ")"});
}

template <class Sink>
void build_compute_step(Sink& sink, std::size_t local_index, const LoweredComputeCommand& command) {
  const auto& key = command.specialization;
  sink.begin(local_index, command.phase, 0, ProfileStepKind::Compute);
  sink.kernel(key.operation);
  if (const std::string* label = label_of(command.metadata)) {
    sink.operation({*label});
  } else if (key.role.empty()) {
    sink.operation({key.operation});
  } else {
    name_after_kernel(sink, {}, key);
  }
  const std::size_t paired = std::min(command.inputs.size(), command.input_addresses.size());
  sink.reserve(6 + 2 * paired + command.arguments.size() + command.metadata.size());
  sink.entry(known_name(kRole), std::string_view(key.role));
  sink.entry(known_name(kShape), Dimensions{key.shape});
  sink.entry(known_name(kWorkerCount), std::uint64_t{key.worker_count});
  sink.entry(known_name(kAlignment), std::uint64_t{key.alignment});
  sink.entry(known_name(kOutputTensor), std::uint64_t{command.output.value});
  sink.entry(known_name(kOutputAddress), Hex{command.output_address});
  for (std::size_t n = 0; n < paired; ++n) {
    sink.entry(Name{"input_", n, "_tensor"}, std::uint64_t{command.inputs[n].value});
    sink.entry(Name{"input_", n, "_address"}, Hex{command.input_addresses[n]});
  }
  for (std::size_t n = 0; n < command.arguments.size(); ++n) {
    sink.entry(Name{"argument_", n}, std::uint64_t{command.arguments[n]});
  }
  for (const auto& [key_text, value] : command.metadata) sink.entry(Name{key_text}, std::string_view(value));
}

// The command an exchange of `phase` prepares: the tile's first command of
// the next phase, else that phase's first command; none when the next phase
// is missing, is an exchange or has no commands.
template <class Lookup>
const KernelCommand* next_command(const Lookup& lookup, std::uint16_t tile, std::size_t phase) {
  const Schedule& schedule = lookup.schedule();
  const std::size_t next = phase + 1;  // `phase` is a valid position, so this cannot wrap
  if (next >= schedule.phases.size()) return nullptr;
  const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[next]);
  if (compute == nullptr || compute->commands.empty()) return nullptr;
  const KernelCommand* own = lookup.first_command_of(*compute, next, tile);
  return own != nullptr ? own : &compute->commands.front();
}

// The full exchange step; the synchronization and compact forms are this
// step through AsSynchronization and a kept_on_compact_exchange filter.
template <class Sink, class Lookup>
void build_exchange_step(Sink& sink, const Lookup& lookup, std::uint16_t tile, std::size_t local_index,
                         std::size_t phase, std::size_t epoch, bool active) {
  const Phase& schedule_phase = detail::schedule_phase(lookup.schedule(), phase);
  const auto* exchange = std::get_if<Phase::Exchange>(&schedule_phase);

  std::size_t send_count = 0;
  std::size_t receive_count = 0;
  std::uint64_t send_bytes = 0;
  std::uint64_t receive_bytes = 0;
  if (exchange != nullptr) {
    // A transfer from the tile to itself is both a send and a receive.
    lookup.for_each_send(*exchange, phase, tile, [&](const Transfer& transfer) {
      ++send_count;
      send_bytes = add_bytes(send_bytes, transfer.bytes);
    });
    lookup.for_each_receive(*exchange, phase, tile, [&](const Transfer& transfer) {
      ++receive_count;
      receive_bytes = add_bytes(receive_bytes, transfer.bytes);
    });
  }
  const KernelCommand* next = next_command(lookup, tile, phase);

  sink.begin(local_index, phase, epoch, ProfileStepKind::Exchange);
  if (next != nullptr) {
    name_after_kernel(sink, "exchange for ", next->specialization);
  } else {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, phase).ptr;
    sink.operation({"exchange phase ", std::string_view(digits, static_cast<std::size_t>(end - digits))});
  }
  sink.reserve(5 + send_count + receive_count + (next != nullptr ? 2 + next->metadata.size() : 0));
  sink.entry(known_name(kActive), active);
  sink.entry(known_name(kSendCount), std::uint64_t{send_count});
  sink.entry(known_name(kReceiveCount), std::uint64_t{receive_count});
  sink.entry(known_name(kSendBytes), send_bytes);
  sink.entry(known_name(kReceiveBytes), receive_bytes);
  if (exchange != nullptr) {
    std::size_t n = 0;
    lookup.for_each_send(*exchange, phase, tile, [&](const Transfer& transfer) {
      sink.entry(Name{"send_", n++},
                 TransferText{transfer.tensor.value, "destination_tile", transfer.destination_tile, transfer.bytes});
    });
    n = 0;
    lookup.for_each_receive(*exchange, phase, tile, [&](const Transfer& transfer) {
      sink.entry(Name{"receive_", n++},
                 TransferText{transfer.tensor.value, "source_tile", transfer.source_tile, transfer.bytes});
    });
  }
  if (next != nullptr) {
    sink.entry(known_name(kNextKernel), std::string_view(next->specialization.operation));
    sink.entry(known_name(kNextRole), std::string_view(next->specialization.role));
    for (const auto& [key, value] : next->metadata) {
      if (key != kLabelKey) sink.entry(Name{"next_", kNoNumber, key}, std::string_view(value));
    }
  }
}

template <class Sink, class Lookup>
void build_synchronization_step(Sink& sink, const Lookup& lookup, std::uint16_t tile, std::size_t local_index,
                                std::size_t phase, std::size_t epoch, bool active) {
  AsSynchronization<Sink> synchronization(sink);
  build_exchange_step(synchronization, lookup, tile, local_index, phase, epoch, active);
}

template <class Sink, class Lookup>
void build_idle_step(Sink& sink, const Lookup& lookup, std::size_t local_index, tarn_compiler::OpId op,
                     std::size_t phase) {
  const Phase& schedule_phase = detail::schedule_phase(lookup.schedule(), phase);
  sink.begin(local_index, phase, 0, ProfileStepKind::Idle);
  const auto* compute = std::get_if<Phase::Compute>(&schedule_phase);
  if (compute == nullptr || compute->commands.empty()) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, op.value).ptr;
    sink.operation({"idle compute op ", std::string_view(digits, static_cast<std::size_t>(end - digits))});
    sink.reserve(1);
    sink.entry(known_name(kActive), false);
    return;
  }
  const KernelCommand& first = compute->commands.front();
  const auto& key = first.specialization;
  name_after_kernel(sink, "idle during ", key);
  sink.reserve(4 + first.metadata.size());
  sink.entry(known_name(kActive), false);
  sink.entry(known_name(kScheduledKernel), std::string_view(key.operation));
  sink.entry(known_name(kScheduledRole), std::string_view(key.role));
  sink.entry(known_name(kScheduledShape), Dimensions{key.shape});
  // What every command of the phase, on whichever tile, agrees on.
  lookup.for_each_common(*compute, phase, [&](const std::pair<const std::string, std::string>& entry) {
    sink.entry(Name{entry.first}, std::string_view(entry.second));
  });
}

template <class Sink, class Lookup>
void build_phase_compute_step(Sink& sink, const Lookup& lookup, std::uint16_t tile, std::size_t local_index,
                              std::size_t phase) {
  const auto* compute = std::get_if<Phase::Compute>(&detail::schedule_phase(lookup.schedule(), phase));
  if (compute == nullptr) tarn::internal_error("expected a compute phase");
  const TileCommands active = lookup.tile_commands(*compute, phase, tile);
  if (active.first == nullptr) {
    build_idle_step(sink, lookup, local_index, compute->op, phase);
    return;
  }
  const KernelCommand& first = *active.first;
  const auto& key = first.specialization;
  sink.begin(local_index, phase, 0, ProfileStepKind::Compute);
  sink.kernel(key.operation);
  // Without a label, the kernel name alone (a single command's step adds
  // the role).
  const std::string* label = label_of(first.metadata);
  sink.operation({label != nullptr ? std::string_view(*label) : std::string_view(key.operation)});
  sink.reserve(4 + first.metadata.size());
  sink.entry(known_name(kRole), std::string_view(key.role));
  sink.entry(known_name(kShape), Dimensions{key.shape});
  sink.entry(known_name(kWorkerCount), std::uint64_t{key.worker_count});
  sink.entry(known_name(kActiveCommands), std::uint64_t{active.count});
  for (const auto& [key_text, value] : first.metadata) {
    if (key_text != kLabelKey) sink.entry(Name{key_text}, std::string_view(value));
  }
}

// --- The walk over one tile's program -------------------------------------------

// An Out collects a tile's steps: size() is the number made so far, and
// add(build) runs build(sink) on a new step's sink. add_pair(build_first,
// build_second) makes two steps and appends both only when both were made.

template <class Out, class Lookup>
void emit_exchange(Out& out, const Lookup& lookup, const LoweredTileProgram& program,
                   std::span<ProfileBoundary> boundaries, std::size_t step_index, bool compact) {
  if (step_index >= program.steps.size()) tarn::internal_error("lowered step index outside the program");
  if (step_index >= boundaries.size()) tarn::internal_error("lowered step index outside the profile boundaries");
  const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&program.steps[step_index]);
  if (exchange == nullptr) tarn::internal_error("expected a lowered exchange step");
  const std::size_t n = out.size();
  const bool active = tarn_compiler::exchange_row_active(exchange->row);
  out.add_pair(
      [&](auto& sink) {
        build_synchronization_step(sink, lookup, program.tile, n, exchange->phase, exchange->epoch, active);
      },
      [&](auto& sink) {
        if (compact) {
          Filtered filtered(sink, kept_on_compact_exchange);
          build_exchange_step(filtered, lookup, program.tile, n + 1, exchange->phase, exchange->epoch, active);
        } else {
          build_exchange_step(sink, lookup, program.tile, n + 1, exchange->phase, exchange->epoch, active);
        }
      });
  boundaries[step_index].after_sync = true;
  boundaries[step_index].after_step = true;
}

// The steps and boundaries of one tile's program at `granularity`;
// `boundaries` holds one default entry per lowered step.
template <class Out, class Lookup>
void walk_program(Out& out, const Lookup& lookup, const LoweredTileProgram& program, ProfileGranularity granularity,
                  std::span<ProfileBoundary> boundaries) {
  const auto& lowered = program.steps;
  switch (granularity) {
    case ProfileGranularity::Graph:
      return;
    case ProfileGranularity::Step:
      // One step per lowered compute or idle step, a synchronization and an
      // exchange step per lowered exchange.
      for (std::size_t i = 0; i < lowered.size(); ++i) {
        if (tarn_compiler::is_exchange_step(lowered[i])) {
          emit_exchange(out, lookup, program, boundaries, i, false);
        } else if (const auto* command = std::get_if<LoweredTileStep::Compute>(&lowered[i])) {
          out.add([&](auto& sink) { build_compute_step(sink, out.size(), *command); });
          boundaries[i].after_step = true;
        } else {
          const auto& idle = std::get<LoweredTileStep::IdleCompute>(lowered[i]);
          out.add([&](auto& sink) { build_idle_step(sink, lookup, out.size(), idle.op, idle.phase); });
          boundaries[i].after_step = true;
        }
      }
      return;
    case ProfileGranularity::Phase: {
      // One step per maximal run of lowered steps with the same phase; a run
      // of exchanges keeps a compacted synchronization/exchange pair per
      // exchange.
      std::size_t start = 0;
      while (start < lowered.size()) {
        const std::size_t phase = lowered_step_phase(lowered[start]);
        std::size_t end = start + 1;
        while (end < lowered.size() && lowered_step_phase(lowered[end]) == phase) ++end;
        if (tarn_compiler::is_exchange_step(lowered[start])) {
          for (std::size_t j = start; j < end; ++j) {
            if (!tarn_compiler::is_exchange_step(lowered[j])) {
              tarn::internal_error("one phase lowered to mixed step kinds");
            }
            emit_exchange(out, lookup, program, boundaries, j, true);
          }
        } else {
          // The schedule's commands describe the group, whatever its lowered
          // steps are.
          out.add([&](auto& sink) { build_phase_compute_step(sink, lookup, program.tile, out.size(), phase); });
          boundaries[end - 1].after_step = true;
        }
        start = end;
      }
      return;
    }
  }
  tarn::internal_error("unknown profile granularity");
}

// Counts the steps a walk makes without making them.
class CountOut {
 public:
  [[nodiscard]] std::size_t size() const { return count_; }
  template <class Build>
  void add(Build&&) {
    ++count_;
  }
  template <class First, class Second>
  void add_pair(First&&, Second&&) {
    count_ += 2;
  }

 private:
  std::size_t count_{0};
};

}  // namespace tarn_runtime::detail
