// Logical-to-physical tile numbering of the 1472-tile hb40 card.
//
// Schedules number tiles logically from 0; the device numbers them row by
// row, 64 positions to a row (23 rows). Two consecutive logical tiles form a
// pair; 23 pairs form a block, and odd blocks run back up the rows, so two
// neighbouring blocks share a group of four positions in each row.
//
//   const auto topology = tarn_exchange::Topology::hb40();
//   topology.physical(46);    // 1409
//   topology.physical(1472);  // ExchangeError::Tile{1472}
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "tarn/exchange/exchange_error.hpp"

namespace tarn_exchange {

// Tiles on the hb40 card, and its physical layout.
inline constexpr std::uint16_t kHb40TileCount = 1472;
inline constexpr std::uint16_t kHb40Rows = 23;
inline constexpr std::uint16_t kHb40RowWidth = 64;

// The physical number of `logical` on the hb40 card. Defined for every
// input; only 0..1471 form the card's numbering.
[[nodiscard]] std::uint16_t hb40_logical_to_physical(std::uint16_t logical) noexcept;

struct Topology {
  // Entry i is the physical tile number of logical tile i.
  std::vector<std::uint16_t> logical_to_physical;

  // The table of the 1472-tile card.
  [[nodiscard]] static Topology hb40();

  [[nodiscard]] std::size_t tile_count() const noexcept { return logical_to_physical.size(); }

  // The physical number of `logical`, or ExchangeError::Tile when the
  // topology has no such tile.
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  friend bool operator==(const Topology&, const Topology&) = default;
};

}  // namespace tarn_exchange
