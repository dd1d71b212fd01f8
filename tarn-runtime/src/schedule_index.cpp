/*
 * Indexes a schedule by phase and tile, so that a query returns a ready span instead of scanning
 * the phase. The constructor goes over the phases twice: first to measure how much of the shared
 * offset and item arrays each needs, then to fill them by counting sort. Exchange phases hold two
 * tables, sends and then receives, and compute phases one. The index keeps pointers to the
 * schedule and its metadata entries, so the schedule must outlive it and stay unchanged.
 */
#include "tarn/runtime/schedule_index.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "schedule_metadata.hpp"

namespace tarn_runtime {

using tarn_compiler::Phase;

namespace {

// Positions within one phase are kept in 32 bits.
std::uint32_t position(std::size_t n) {
  if (n >= std::numeric_limits<std::uint32_t>::max()) tarn::internal_error("schedule phase too large to index");
  return static_cast<std::uint32_t>(n);
}

// A counting sort of a phase's items by tile: offsets[t] .. offsets[t + 1]
// are the positions, in schedule order, of the items whose tile is t.
template <class TileOf>
void sort_by_tile(std::size_t count, std::uint32_t tiles, TileOf&& tile_of, std::uint32_t* offsets,
                  std::uint32_t* items, std::vector<std::uint32_t>& cursor) {
  std::fill(offsets, offsets + tiles + 1, 0u);
  // Each count goes one place up, so that the running sum turns counts into starts. For items on
  // tiles 2, 0, 2 and three tiles, the counts 0, 1, 0, 2 become offsets 0, 1, 1, 3.
  for (std::size_t n = 0; n < count; ++n) ++offsets[tile_of(n) + 1];
  for (std::uint32_t t = 0; t < tiles; ++t) offsets[t + 1] += offsets[t];
  // The starts are copied because the fill advances them, while `offsets` must stay as it is for
  // lookups.
  cursor.assign(offsets, offsets + tiles);
  // Going up through n keeps schedule order within a tile. In the example items become 1, 0, 2, so
  // tile 2 owns places 1 and 2, holding 0 and 2.
  for (std::size_t n = 0; n < count; ++n) items[cursor[tile_of(n)]++] = static_cast<std::uint32_t>(n);
}

}  // namespace

ScheduleIndex::ScheduleIndex(const tarn_compiler::Schedule& schedule) : schedule_(&schedule) {
  phases_.resize(schedule.phases.size());
  std::size_t offset_count = 0;
  std::size_t item_count = 0;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    PhaseSlots& slots = phases_[p];
    // Kept as positions, not pointers, since the shared arrays get their size only after this
    // pass.
    slots.offsets = offset_count;
    slots.items = item_count;
    if (const auto* exchange = std::get_if<Phase::Exchange>(&schedule.phases[p])) {
      slots.exchange = true;
      std::uint32_t tiles = 0;
      for (const auto& transfer : exchange->transfers) {
        // Tile numbers are widened before adding one, so 65535 does not wrap. Taking both ends
        // gives the two tables the same length.
        tiles =
            std::max({tiles, std::uint32_t{transfer.source_tile} + 1, std::uint32_t{transfer.destination_tile} + 1});
      }
      // Sends and receives both count, relative to one base.
      position(2 * exchange->transfers.size());
      slots.tiles = tiles;
      // Three transfers with highest tile 4 need 2 * (5 + 1) = 12 offsets and 6 items. An empty
      // phase takes no room, and its tile count of zero keeps `slot` from reading any.
      offset_count += exchange->transfers.empty() ? 0 : 2 * (std::size_t{tiles} + 1);
      item_count += 2 * exchange->transfers.size();
    } else {
      const auto& compute = std::get<Phase::Compute>(schedule.phases[p]);
      std::uint32_t tiles = 0;
      for (const auto& command : compute.commands) tiles = std::max(tiles, std::uint32_t{command.tile} + 1);
      position(compute.commands.size());
      slots.tiles = tiles;
      offset_count += compute.commands.empty() ? 0 : std::size_t{tiles} + 1;
      item_count += compute.commands.size();
      slots.common_begin = common_.size();
      detail::for_each_common_entry(compute, [&](const MetadataEntry& entry) { common_.push_back(&entry); });
      slots.common_end = common_.size();
    }
  }

  // Sized once before the second pass, which holds raw pointers into both arrays.
  offsets_.resize(offset_count);
  items_.resize(item_count);
  std::vector<std::uint32_t> cursor;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    PhaseSlots& slots = phases_[p];
    std::uint32_t* offsets = offsets_.data() + slots.offsets;
    std::uint32_t* items = items_.data() + slots.items;
    if (const auto* exchange = std::get_if<Phase::Exchange>(&schedule.phases[p])) {
      const auto& transfers = exchange->transfers;
      if (transfers.empty()) continue;
      sort_by_tile(
          transfers.size(), slots.tiles, [&](std::size_t n) { return transfers[n].source_tile; }, offsets, items,
          cursor);
      // Receives follow the sends, so their offsets are shifted by them.
      const auto sends = static_cast<std::uint32_t>(transfers.size());
      std::uint32_t* receive_offsets = offsets + slots.tiles + 1;
      sort_by_tile(
          transfers.size(), slots.tiles, [&](std::size_t n) { return transfers[n].destination_tile; }, receive_offsets,
          items + sends, cursor);
      // Shifted after the sort, which places items relative to its own base. The closing entry
      // moves too: with three transfers, 0, 1, 3 become 3, 4, 6, so `slot` reads both tables
      // against one item base.
      for (std::uint32_t t = 0; t <= slots.tiles; ++t) receive_offsets[t] += sends;
    } else {
      const auto& commands = std::get<Phase::Compute>(schedule.phases[p]).commands;
      if (commands.empty()) continue;
      sort_by_tile(
          commands.size(), slots.tiles, [&](std::size_t n) { return commands[n].tile; }, offsets, items, cursor);
    }
  }
}

std::span<const std::uint32_t> ScheduleIndex::slot(std::size_t phase, std::uint16_t tile, bool exchange,
                                                   std::size_t table) const noexcept {
  if (phase >= phases_.size()) return {};
  const PhaseSlots& slots = phases_[phase];
  // Asking for the wrong kind of phase, or for a tile beyond the highest one used, gives an empty
  // span.
  if (slots.exchange != exchange || tile >= slots.tiles) return {};
  const std::uint32_t* offsets = offsets_.data() + slots.offsets + table * (std::size_t{slots.tiles} + 1);
  return std::span(items_.data() + slots.items + offsets[tile], offsets[tile + 1] - offsets[tile]);
}

std::span<const std::uint32_t> ScheduleIndex::sends(std::size_t phase, std::uint16_t tile) const noexcept {
  return slot(phase, tile, true, 0);
}

std::span<const std::uint32_t> ScheduleIndex::receives(std::size_t phase, std::uint16_t tile) const noexcept {
  return slot(phase, tile, true, 1);
}

std::span<const std::uint32_t> ScheduleIndex::commands(std::size_t phase, std::uint16_t tile) const noexcept {
  return slot(phase, tile, false, 0);
}

std::uint64_t ScheduleIndex::byte_sum(std::size_t phase, std::span<const std::uint32_t> transfers) const {
  // This must come before the `std::get`: a compute phase or an out-of-range phase yields an empty
  // span, and returning here avoids a throw or a read past the phases.
  if (transfers.empty()) return 0;
  const auto& exchange = std::get<Phase::Exchange>(schedule_->phases[phase]);
  std::uint64_t sum = 0;
  for (const std::uint32_t n : transfers) sum = detail::add_bytes(sum, exchange.transfers[n].bytes);
  return sum;
}

std::uint64_t ScheduleIndex::send_bytes(std::size_t phase, std::uint16_t tile) const {
  return byte_sum(phase, sends(phase, tile));
}

std::uint64_t ScheduleIndex::receive_bytes(std::size_t phase, std::uint16_t tile) const {
  return byte_sum(phase, receives(phase, tile));
}

std::span<const ScheduleIndex::MetadataEntry* const> ScheduleIndex::common_metadata(std::size_t phase) const noexcept {
  if (phase >= phases_.size()) return {};
  const PhaseSlots& slots = phases_[phase];
  return std::span(common_.data() + slots.common_begin, slots.common_end - slots.common_begin);
}

}  // namespace tarn_runtime
