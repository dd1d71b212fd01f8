// The tile memory window: [0x4C000, 0xE8000), 624 KiB on every tile.
#pragma once

#include <cstdint>

namespace tarn_package {

inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4C000u;
inline constexpr std::uint32_t TILE_MEMORY_SIZE = 0x9C000u;

}  // namespace tarn_package
