// How much of each tile's memory window the allocator uses, and the largest
// block it leaves free: the numbers behind the tile and card memory maps.
//
//   tarn_report::MemoryMapOptions options{.runtime_end = 0x5A000};
//   for (const auto& usage : tarn_report::memory_usage(profile, options)) {
//     // usage.bytes_in_use, usage.largest_free_block, usage.by_category ...
//   }
//
// Regions are measured by address alone: a byte is in use when any region
// covers it at any time (liveness is not interpreted), clipped to the
// window. Free blocks are the parts of the window that no region and no
// fixed reservation covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn/base/range.hpp"
#include "tarn/package/memory_profile.hpp"
#include "tarn/package/tile_memory.hpp"

namespace tarn_report {

struct MemoryMapOptions {
  // End of the runtime image (exclusive); the image is drawn and counted as
  // reserved only when it is known.
  std::optional<std::uint32_t> runtime_end;
};

struct Reservation {
  tarn::AddressRange range;
  std::string name;
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

// The fixed reservations, then the runtime image when its end is known and
// lies above its start.
[[nodiscard]] std::vector<Reservation> reservations(const MemoryMapOptions& options);

struct CategoryBytes {
  std::string category;
  std::uint32_t bytes{};
  friend bool operator==(const CategoryBytes&, const CategoryBytes&) = default;
};

struct TileUsage {
  std::uint16_t logical_tile{};
  std::uint16_t physical_tile{};
  std::size_t regions{};
  std::uint32_t bytes_in_use{};            // covered by at least one region
  std::vector<CategoryBytes> by_category;  // covered by that category's regions; by name
  std::uint32_t reserved_bytes{};          // reservations not covered by regions
  std::uint32_t largest_free_block{};      // 0 when nothing is free
  std::uint32_t largest_free_address{};    // its first address, or the window base
  friend bool operator==(const TileUsage&, const TileUsage&) = default;
};

// The window of a profile, [memory_base, memory_base + memory_size), clipped
// to the 32-bit address space.
[[nodiscard]] tarn::AddressRange memory_window(const tarn_package::memory_profile::MemoryProfile& profile) noexcept;

[[nodiscard]] TileUsage tile_usage(const tarn_package::memory_profile::TileMemory& tile, tarn::AddressRange window,
                                   const MemoryMapOptions& options);

// One entry per tile of the profile, in its order.
[[nodiscard]] std::vector<TileUsage> memory_usage(const tarn_package::memory_profile::MemoryProfile& profile,
                                                  const MemoryMapOptions& options);

// The tile with the most bytes in use (the first of equals), or none for a
// profile without tiles: an index into `usage`.
[[nodiscard]] std::optional<std::size_t> peak_tile(const std::vector<TileUsage>& usage) noexcept;

}  // namespace tarn_report
