// The `sans` exchange instruction word.
#pragma once

#include <cstdint>

namespace tarn_exchange {

inline constexpr std::uint32_t kSansBase = 0x40C00000u;

// 0x40C00000 with `selector` in bits 0..7. sans(0) marks a tile that takes
// no part in an exchange: a row whose first word equals it is inactive.
[[nodiscard]] constexpr std::uint32_t sans(std::uint8_t selector) noexcept { return kSansBase | selector; }

}  // namespace tarn_exchange
