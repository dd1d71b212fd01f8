// The tile memory window: [0x4C000, 0xE8000), 624 KiB on every tile, and
// the reservations that stand in it whatever the program holds.
#pragma once

#include <cstdint>

#include "tarn/base/range.hpp"

namespace tarn_package {

inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4C000u;
inline constexpr std::uint32_t TILE_MEMORY_SIZE = 0x9C000u;

// 8 bytes 16 bytes above the base, and 32 KiB just below the runtime image,
// which starts at kRuntimeImageStart and ends where the runtime says.
inline constexpr tarn::AddressRange kFirstFixedReservation{0x4C010u, 0x4C018u};
inline constexpr tarn::AddressRange kSecondFixedReservation{0x50000u, 0x58000u};
inline constexpr std::uint32_t kRuntimeImageStart = 0x58000u;

}  // namespace tarn_package
