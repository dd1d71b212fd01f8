// Self-contained SVG pictures of the allocator memory profile.
//
//   auto tile = tarn_report::tile_memory_svg(profile, 17, {.runtime_end = 0x5A000});
//   std::string card = tarn_report::card_memory_svg(profile, {.runtime_end = 0x5A000});
//
// The tile map puts addresses on the vertical axis (low addresses at the
// bottom) and liveness, live_from .. live_until in the compiler's numbering,
// on the horizontal one; regions are coloured by category and labelled with
// their names where the label fits (every region carries a tooltip with all
// its fields), the fixed reservations are hatched, and a region whose
// live_until is the largest value (still live at the end) runs to the right
// edge. The card view lays out the 1472 tiles as the card places them, 23
// rows of 64 physical positions, each coloured by its bytes in use, with the
// peak tile outlined; each cell's tooltip gives its bytes by category and
// the largest free block. Texts from the profile are escaped, so the output
// is well-formed XML whatever the names hold.
#pragma once

#include <cstdint>
#include <string>

#include "tarn/base/error.hpp"
#include "tarn/package/memory_profile.hpp"
#include "tarn/report/memory_usage.hpp"

namespace tarn_report {

// Fails with "logical tile {n} is not in the memory profile" when no tile
// of the profile has that logical number.
[[nodiscard]] tarn::Result<std::string> tile_memory_svg(const tarn_package::memory_profile::MemoryProfile& profile,
                                                        std::uint16_t logical_tile, const MemoryMapOptions& options);

// Tiles whose physical number lies outside the card are not drawn, nor is
// a second tile at an occupied position; the picture's caption counts both.
[[nodiscard]] std::string card_memory_svg(const tarn_package::memory_profile::MemoryProfile& profile,
                                          const MemoryMapOptions& options);

}  // namespace tarn_report
