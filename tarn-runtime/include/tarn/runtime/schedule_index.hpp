// A schedule indexed by tile, so that profiling every tile of a card costs
// time linear in the card instead of tiles times the size of each phase.
//
// Built once per schedule in one pass over its phases (counting sorts by
// tile, no hashing), then immutable: any number of threads may read it at
// once. It refers to the schedule, which must outlive it unchanged.
//
//   const ScheduleIndex index(schedule);
//   auto steps = profile_steps(index, program, ProfileGranularity::Phase);  // equals profile_steps(schedule, ...)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarn/compiler/schedule.hpp"

namespace tarn_runtime {

class ScheduleIndex {
 public:
  // Stops with an internal error when one phase holds 2^32 or more
  // transfers or commands.
  explicit ScheduleIndex(const tarn_compiler::Schedule& schedule);

  [[nodiscard]] const tarn_compiler::Schedule& schedule() const noexcept { return *schedule_; }

  // Positions in the exchange phase's `transfers` of the tile's sends
  // (receives), in schedule order. Empty for a compute phase, a phase
  // outside the schedule, or a tile the phase does not name. A transfer
  // from a tile to itself is in both.
  [[nodiscard]] std::span<const std::uint32_t> sends(std::size_t phase, std::uint16_t tile) const noexcept;
  [[nodiscard]] std::span<const std::uint32_t> receives(std::size_t phase, std::uint16_t tile) const noexcept;

  // Byte sums of those sends (receives); stops with an internal error on
  // an overflow of 64 bits.
  [[nodiscard]] std::uint64_t send_bytes(std::size_t phase, std::uint16_t tile) const;
  [[nodiscard]] std::uint64_t receive_bytes(std::size_t phase, std::uint16_t tile) const;

  // Positions in the compute phase's `commands` of the tile's commands, in
  // schedule order; empty as above.
  [[nodiscard]] std::span<const std::uint32_t> commands(std::size_t phase, std::uint16_t tile) const noexcept;

  // The metadata entries of a compute phase's first command, "label"
  // excepted, whose key maps to the same value in every command of the
  // phase; in key order. Empty for other phases.
  using MetadataEntry = std::pair<const std::string, std::string>;
  [[nodiscard]] std::span<const MetadataEntry* const> common_metadata(std::size_t phase) const noexcept;

 private:
  struct PhaseSlots {
    std::size_t offsets{};  // into offsets_: exchange: sends then receives, tiles + 1 each; compute: tiles + 1
    std::size_t items{};    // into items_; offsets are relative to it
    std::uint32_t tiles{};  // highest tile the phase names, plus one
    bool exchange{false};
    std::size_t common_begin{};
    std::size_t common_end{};
  };

  [[nodiscard]] std::span<const std::uint32_t> slot(std::size_t phase, std::uint16_t tile, bool exchange,
                                                    std::size_t table) const noexcept;
  [[nodiscard]] std::uint64_t byte_sum(std::size_t phase, std::span<const std::uint32_t> transfers) const;

  const tarn_compiler::Schedule* schedule_;
  std::vector<PhaseSlots> phases_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> items_;
  std::vector<const MetadataEntry*> common_;
};

}  // namespace tarn_runtime
