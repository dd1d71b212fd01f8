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
// answers the questions the rules ask of the schedule (a tile's transfers
// and commands of a phase): ScanLookup by reading the schedule, IndexLookup
// through a ScheduleIndex; both give the same answers.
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

#include "schedule_phase.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/error.hpp"
#include "tarn/base/text.hpp"
#include "tarn/compiler/lowered.hpp"
#include "tarn/compiler/schedule.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/card_value.hpp"
#include "tarn/runtime/compute_profile.hpp"
#include "tarn/runtime/profile_steps.hpp"
#include "tarn/runtime/schedule_index.hpp"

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

// --- Names and values of metadata entries -----------------------------------

// The metadata key that names a command for people.
inline constexpr std::string_view kLabelKey = "label";

[[nodiscard]] inline const std::string* label_of(const Metadata& metadata) {
  const auto found = metadata.find(std::string(kLabelKey));
  return found == metadata.end() ? nullptr : &found->second;
}

// Texts every card holds at fixed numbers, so that the builders name them
// without looking them up.
inline constexpr std::string_view kKnownTexts[] = {"",
                                                   "true",
                                                   "false",
                                                   "role",
                                                   "shape",
                                                   "worker_count",
                                                   "alignment",
                                                   "output_tensor",
                                                   "output_address",
                                                   "active",
                                                   "send_count",
                                                   "receive_count",
                                                   "send_bytes",
                                                   "receive_bytes",
                                                   "next_kernel",
                                                   "next_role",
                                                   "scheduled_kernel",
                                                   "scheduled_role",
                                                   "scheduled_shape",
                                                   "active_commands"};
enum Known : std::uint32_t {
  kEmptyText,
  kTrueText,
  kFalseText,
  kRole,
  kShape,
  kWorkerCount,
  kAlignment,
  kOutputTensor,
  kOutputAddress,
  kActive,
  kSendCount,
  kReceiveCount,
  kSendBytes,
  kReceiveBytes,
  kNextKernel,
  kNextRole,
  kScheduledKernel,
  kScheduledRole,
  kScheduledShape,
  kActiveCommands,
  kKnownCount
};
static_assert(std::size(kKnownTexts) == kKnownCount);

inline constexpr std::uint64_t kNoNumber = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint32_t kNotKnown = std::numeric_limits<std::uint32_t>::max();

// A metadata name: a fixed text, or head, a decimal number and tail
// ("input_" 0 "_tensor"), or head and tail ("next_" key).
struct Name {
  std::string_view head;
  std::uint64_t number{kNoNumber};
  std::string_view tail;
  std::uint32_t known{kNotKnown};
};

[[nodiscard]] constexpr Name known_name(Known known) { return Name{kKnownTexts[known], kNoNumber, {}, known}; }

inline void append_name(std::string& out, const Name& name) {
  out.append(name.head);
  if (name.number != kNoNumber) tarn::text::append_decimal(out, name.number);
  out.append(name.tail);
}

struct Hex {
  std::uint64_t value;
};
struct Dimensions {
  std::span<const std::size_t> values;
};
// "tensor={},<peer_name>={},bytes={}"
struct TransferText {
  std::size_t tensor;
  std::string_view peer_name;
  std::uint16_t peer;
  std::uint32_t bytes;
};
using Value = std::variant<std::string_view, bool, std::uint64_t, Hex, Dimensions, TransferText>;

// The plain text form of a value: numbers in decimal, addresses as "0x" and
// lower-case hexadecimal, shapes joined with "x", booleans as words.
inline void append_value(std::string& out, const Value& value) {
  switch (value.index()) {
    case 0:
      out.append(std::get<0>(value));
      return;
    case 1:
      out.append(std::get<1>(value) ? "true" : "false");
      return;
    case 2:
      tarn::text::append_decimal(out, std::get<2>(value));
      return;
    case 3:
      card_value_text::append_hex(out, std::get<3>(value).value);
      return;
    case 4: {
      bool first = true;
      for (const std::size_t dimension : std::get<4>(value).values) {
        if (!first) out.push_back('x');
        first = false;
        tarn::text::append_decimal(out, dimension);
      }
      return;
    }
    default: {
      const auto& transfer = std::get<5>(value);
      card_value_text::append_transfer(out, transfer.tensor, transfer.peer_name, transfer.peer, transfer.bytes);
      return;
    }
  }
}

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

// --- Lookups ------------------------------------------------------------------

// The commands of compute phase `compute` that tile `tile` runs: the first
// one and how many.
struct TileCommands {
  const KernelCommand* first{nullptr};
  std::size_t count{0};
};

[[nodiscard]] inline std::uint64_t add_bytes(std::uint64_t sum, std::uint32_t bytes) {
  return tarn::value_or_internal(tarn::checked_add<std::uint64_t>(sum, bytes), "exchange byte sum overflow");
}

// The entries of the phase's first command, "label" excepted, whose key maps
// to the same value in every command of the phase, in key order.
template <class Emit>
void for_each_common_entry(const Phase::Compute& compute, Emit&& emit) {
  if (compute.commands.empty()) return;
  const KernelCommand& first = compute.commands.front();
  const auto others = std::span(compute.commands).subspan(1);
  for (const auto& entry : first.metadata) {
    if (entry.first == kLabelKey) continue;
    bool common = true;
    for (const KernelCommand& command : others) {
      const auto found = command.metadata.find(entry.first);
      if (found == command.metadata.end() || found->second != entry.second) {
        common = false;
        break;
      }
    }
    if (common) emit(entry);
  }
}

// Answers by reading the schedule.
class ScanLookup {
 public:
  explicit ScanLookup(const Schedule& schedule) : schedule_(schedule) {}
  [[nodiscard]] const Schedule& schedule() const { return schedule_; }

  template <class Each>
  void for_each_send(const Phase::Exchange& exchange, std::size_t, std::uint16_t tile, Each&& each) const {
    for (const Transfer& transfer : exchange.transfers) {
      if (transfer.source_tile == tile) each(transfer);
    }
  }
  template <class Each>
  void for_each_receive(const Phase::Exchange& exchange, std::size_t, std::uint16_t tile, Each&& each) const {
    for (const Transfer& transfer : exchange.transfers) {
      if (transfer.destination_tile == tile) each(transfer);
    }
  }
  [[nodiscard]] TileCommands tile_commands(const Phase::Compute& compute, std::size_t, std::uint16_t tile) const {
    TileCommands out;
    for (const KernelCommand& command : compute.commands) {
      if (command.tile != tile) continue;
      if (out.first == nullptr) out.first = &command;
      ++out.count;
    }
    return out;
  }
  [[nodiscard]] const KernelCommand* first_command_of(const Phase::Compute& compute, std::size_t,
                                                      std::uint16_t tile) const {
    for (const KernelCommand& command : compute.commands) {
      if (command.tile == tile) return &command;
    }
    return nullptr;
  }
  template <class Emit>
  void for_each_common(const Phase::Compute& compute, std::size_t, Emit&& emit) const {
    for_each_common_entry(compute, emit);
  }

 private:
  const Schedule& schedule_;
};

// Answers through the index.
class IndexLookup {
 public:
  explicit IndexLookup(const ScheduleIndex& index) : index_(index) {}
  [[nodiscard]] const Schedule& schedule() const { return index_.schedule(); }

  template <class Each>
  void for_each_send(const Phase::Exchange& exchange, std::size_t phase, std::uint16_t tile, Each&& each) const {
    for (const std::uint32_t n : index_.sends(phase, tile)) each(exchange.transfers[n]);
  }
  template <class Each>
  void for_each_receive(const Phase::Exchange& exchange, std::size_t phase, std::uint16_t tile, Each&& each) const {
    for (const std::uint32_t n : index_.receives(phase, tile)) each(exchange.transfers[n]);
  }
  [[nodiscard]] TileCommands tile_commands(const Phase::Compute& compute, std::size_t phase, std::uint16_t tile) const {
    const auto commands = index_.commands(phase, tile);
    if (commands.empty()) return {};
    return {&compute.commands[commands.front()], commands.size()};
  }
  [[nodiscard]] const KernelCommand* first_command_of(const Phase::Compute& compute, std::size_t phase,
                                                      std::uint16_t tile) const {
    const auto commands = index_.commands(phase, tile);
    return commands.empty() ? nullptr : &compute.commands[commands.front()];
  }
  template <class Emit>
  void for_each_common(const Phase::Compute&, std::size_t phase, Emit&& emit) const {
    for (const auto* entry : index_.common_metadata(phase)) emit(*entry);
  }

 private:
  const ScheduleIndex& index_;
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

// --- ProfileStep records ----------------------------------------------------------

// Builds one ProfileStep.
class RecordSink {
 public:
  void begin(std::size_t local_index, std::size_t phase, std::size_t epoch, ProfileStepKind kind) {
    step_.local_index = tarn::low_bits<std::uint32_t>(local_index);
    step_.phase = tarn::low_bits<std::uint32_t>(phase);
    step_.epoch = tarn::low_bits<std::uint32_t>(epoch);
    step_.kind = kind;
  }
  void operation(std::initializer_list<std::string_view> pieces, std::string_view prefix = {}) {
    std::size_t size = prefix.size();
    for (const auto piece : pieces) size += piece.size();
    step_.operation.reserve(size);
    step_.operation.append(prefix);
    for (const auto piece : pieces) step_.operation.append(piece);
  }
  void kernel(std::string_view kernel) { step_.kernel = kernel; }
  void reserve(std::size_t entries) { step_.metadata.reserve(entries); }
  void entry(const Name& name, const Value& value) {
    auto& entry = step_.metadata.emplace_back();
    append_name(entry.name, name);
    append_value(entry.value, value);
  }
  [[nodiscard]] tarn_package::ProfileStep take() { return std::move(step_); }

 private:
  tarn_package::ProfileStep step_;
};

template <class Build>
[[nodiscard]] tarn_package::ProfileStep make_record(Build&& build) {
  RecordSink sink;
  build(sink);
  return sink.take();
}

// Appends records to a tile's list.
class RecordOut {
 public:
  explicit RecordOut(std::vector<tarn_package::ProfileStep>& steps) : steps_(steps) {}
  [[nodiscard]] std::size_t size() const { return steps_.size(); }
  template <class Build>
  void add(Build&& build) {
    steps_.push_back(make_record(build));
  }
  // Both steps are made before either is appended, so a stop leaves the
  // list as it was.
  template <class First, class Second>
  void add_pair(First&& first, Second&& second) {
    auto made_first = make_record(first);
    auto made_second = make_record(second);
    steps_.push_back(std::move(made_first));
    steps_.push_back(std::move(made_second));
  }

 private:
  std::vector<tarn_package::ProfileStep>& steps_;
};

template <class Lookup>
[[nodiscard]] ProfileSteps profile_program(const Lookup& lookup, const LoweredTileProgram& program,
                                           ProfileGranularity granularity) {
  ProfileSteps out;
  out.boundaries.resize(program.steps.size());
  if (granularity == ProfileGranularity::Step) {
    std::size_t exchanges = 0;
    for (const auto& step : program.steps)
      if (tarn_compiler::is_exchange_step(step)) ++exchanges;
    out.steps.reserve(program.steps.size() + exchanges);
  }
  RecordOut records(out.steps);
  walk_program(records, lookup, program, granularity, out.boundaries);
  return out;
}

}  // namespace tarn_runtime::detail
