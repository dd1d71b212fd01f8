// The allocator memory profile's regions as one table, declared once (see
// table.hpp): one row per region, tile after tile and each tile's regions
// in their order (by address, then live range), as memory.json lists them.
//
//   const auto regions = tarn_report::table::memory_regions(profile);
//   for (std::size_t r = 0; r < kMemoryRegions.rows(regions); ++r) ...
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tarn/package/memory_profile.hpp"
#include "tarn/report/table.hpp"

namespace tarn_report::table {

// What the table reads: the profile, and where each tile's rows begin.
struct MemoryRegions {
  const tarn_package::memory_profile::MemoryProfile* profile{};
  std::vector<std::size_t> first_row;  // per tile, then the row count

  // Row `row` as (tile's position in the profile, region's position in the tile).
  [[nodiscard]] std::pair<std::size_t, std::size_t> locate(std::size_t row) const {
    const auto after = std::upper_bound(first_row.begin(), first_row.end(), row);
    const auto tile = static_cast<std::size_t>(after - first_row.begin()) - 1;
    return {tile, row - first_row[tile]};
  }
  [[nodiscard]] const tarn_package::memory_profile::TileMemory& tile(std::size_t row) const {
    return profile->tiles[locate(row).first];
  }
  [[nodiscard]] const tarn_package::memory_profile::MemoryRegion& region(std::size_t row) const {
    const auto [tile, region] = locate(row);
    return profile->tiles[tile].regions[region];
  }
};

[[nodiscard]] inline MemoryRegions memory_regions(const tarn_package::memory_profile::MemoryProfile& profile) {
  MemoryRegions regions{.profile = &profile, .first_row = {0}};
  regions.first_row.reserve(profile.tiles.size() + 1);
  for (const auto& tile : profile.tiles) regions.first_row.push_back(regions.first_row.back() + tile.regions.size());
  return regions;
}

inline constexpr Column<MemoryRegions> kMemoryRegionColumns[] = {
    {.name = "tile",
     .type = Type::UInt32,
     .unit = Unit::Tile,
     .doc = "the region's logical tile",
     .read = [](const auto& m, std::size_t r) -> Cell { return std::uint32_t{m.tile(r).logical_tile}; }},
    {.name = "physical_tile",
     .type = Type::UInt32,
     .unit = Unit::Tile,
     .doc = "where that tile sits",
     .read = [](const auto& m, std::size_t r) -> Cell { return std::uint32_t{m.tile(r).physical_tile}; }},
    {.name = "address",
     .type = Type::UInt32,
     .unit = Unit::Address,
     .csv = Csv::Hex,
     .doc = "the region's first byte",
     .read = [](const auto& m, std::size_t r) -> Cell { return m.region(r).address; }},
    {.name = "size",
     .type = Type::UInt32,
     .unit = Unit::Bytes,
     .doc = "its bytes",
     .read = [](const auto& m, std::size_t r) -> Cell { return m.region(r).size; }},
    {.name = "live_from",
     .type = Type::UInt64,
     .doc = "where its live range starts, in schedule steps",
     .read = [](const auto& m, std::size_t r) -> Cell { return std::uint64_t{m.region(r).live_from}; }},
    {.name = "live_until",
     .type = Type::UInt64,
     .doc = "where its live range ends, in schedule steps",
     .read = [](const auto& m, std::size_t r) -> Cell { return std::uint64_t{m.region(r).live_until}; }},
    {.name = "category",
     .type = Type::Text,
     .doc = "home or exchange_staging",
     .read = [](const auto& m, std::size_t r) -> Cell { return m.region(r).category; }},
    {.name = "name",
     .type = Type::Text,
     .doc = "the region's label",
     .read = [](const auto& m, std::size_t r) -> Cell { return m.region(r).name; }},
    {.name = "tensor",
     .type = Type::UInt64,
     .nullable = true,
     .doc = "the tensor it holds; empty for a region of no tensor",
     .read = [](const auto& m, std::size_t r) -> Cell {
       const auto& tensor = m.region(r).tensor;
       return tensor ? Cell(std::uint64_t{*tensor}) : Cell();
     }},
};

inline constexpr Table<MemoryRegions> kMemoryRegions{
    .name = "memory_regions",
    .doc = "per region of the allocator's memory profile, by tile, then address and live range",
    .rows = [](const MemoryRegions& m) { return m.first_row.back(); },
    .columns = kMemoryRegionColumns};

}  // namespace tarn_report::table
