// The questions the profile rules ask of the schedule (a tile's transfers
// and commands of a phase, a phase's common metadata), answered two ways
// that give the same answers: ScanLookup by reading the schedule,
// IndexLookup through a ScheduleIndex. Private to the runtime's sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "schedule_metadata.hpp"
#include "tarn/compiler/schedule.hpp"
#include "tarn/runtime/schedule_index.hpp"

namespace tarn_runtime::detail {

using tarn_compiler::KernelCommand;
using tarn_compiler::Phase;
using tarn_compiler::Schedule;
using tarn_compiler::Transfer;

// The commands of compute phase `compute` that tile `tile` runs: the first
// one and how many.
struct TileCommands {
  const KernelCommand* first{nullptr};
  std::size_t count{0};
};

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

}  // namespace tarn_runtime::detail
