/*
 * Maps a logical tile number to its physical position by walking pairs of tiles in a snake through
 * blocks of 23 rows. hb40() tabulates that formula once, and physical() answers from the table,
 * turning a number past its end into an error.
 */
#include "tarn/exchange/topology.hpp"

namespace tarn_exchange {

std::uint16_t hb40_logical_to_physical(std::uint16_t logical) noexcept {
  // All intermediate values stay far below 2^16 for every 16-bit input:
  // row <= 22, column <= 2849, so the result is at most 4259.
  const unsigned pair = logical / 2u;
  const unsigned lane = logical % 2u;
  const unsigned block = pair / 23u;
  unsigned row = pair % 23u;
  // Odd blocks run backwards: logical 46 is pair 23, block 1, row 0 turned to 22, column 1, so 22
  // * 64 + 1 = 1409.
  if (block % 2u == 1u) row = 22u - row;
  const unsigned column = (block / 2u) * 4u + (block % 2u);
  return static_cast<std::uint16_t>(row * kHb40RowWidth + column + lane * 2u);
}

Topology Topology::hb40() {
  Topology topology;
  topology.logical_to_physical.reserve(kHb40TileCount);
  for (std::uint16_t logical = 0; logical < kHb40TileCount; ++logical) {
    topology.logical_to_physical.push_back(hb40_logical_to_physical(logical));
  }
  return topology;
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size()) {
    return std::unexpected(ExchangeError{ExchangeError::Tile{logical}});
  }
  return logical_to_physical[logical];
}

}  // namespace tarn_exchange
