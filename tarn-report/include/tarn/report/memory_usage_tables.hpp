// The card's tiles by memory (card-tiles.csv), declared once (see
// table.hpp): one row per tile of the profile, with a column of bytes per
// category met in any tile.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tarn/exchange/topology.hpp"
#include "tarn/report/memory_usage.hpp"
#include "tarn/report/table.hpp"

namespace tarn_report::table {

// What the table reads: every tile's usage, and the categories met in any
// of them, by name.
struct CardTiles {
  // Borrowed, not owned: the vector must outlive this struct, and row `t` of the table is its
  // element `t`.
  const std::vector<TileUsage>* usage{};
  // Views into the category strings held by `*usage`, so destroying or changing those entries
  // leaves them dangling. The `bytes_` columns use a position in this list as their member index.
  std::vector<std::string_view> categories;
};

// Gathers the category of every entry of every tile, then reduces the list to distinct names. The
// result points into `usage`, so pass a vector that lives as long as the table is read, not a
// temporary. An empty `usage` gives no rows and no categories.
[[nodiscard]] inline CardTiles card_tiles(const std::vector<TileUsage>& usage) {
  CardTiles tiles{.usage = &usage, .categories = {}};
  for (const auto& tile : usage) {
    for (const auto& entry : tile.by_category) tiles.categories.push_back(entry.category);
  }
  // `std::unique` drops only adjacent equals, so the sort has to come first. For example, home,
  // exchange_staging, home becomes exchange_staging, home, home and then exchange_staging, home.
  // Sorting also makes the column order independent of the order of the tiles.
  std::sort(tiles.categories.begin(), tiles.categories.end());
  tiles.categories.erase(std::unique(tiles.categories.begin(), tiles.categories.end()), tiles.categories.end());
  return tiles;
}

inline constexpr Column<CardTiles> kCardTileColumns[] = {
    {.name = "logical_tile",
     .type = Type::UInt32,
     .unit = Unit::Tile,
     .doc = "the tile's number in the program",
     .read = [](const auto& c, std::size_t t) -> Cell { return (*c.usage)[t].logical_tile; }},
    {.name = "physical_tile",
     .type = Type::UInt32,
     .unit = Unit::Tile,
     .doc = "where it sits",
     .read = [](const auto& c, std::size_t t) -> Cell { return (*c.usage)[t].physical_tile; }},
    {.name = "row",
     .type = Type::UInt32,
     .doc = "the card row of its physical tile",
     .read = [](const auto& c, std::size_t t) -> Cell {
       // Integer division gives the row and the remainder below gives the position, both from 0.
       // With 64 positions to a row, physical tile 130 is at row 2, position 2.
       return static_cast<std::uint32_t>((*c.usage)[t].physical_tile / tarn_exchange::kHb40RowWidth);
     }},
    {.name = "position",
     .type = Type::UInt32,
     .doc = "its position in that row",
     .read = [](const auto& c, std::size_t t) -> Cell {
       // Must use the same width as `row`, so that row * width + position gives the physical tile
       // back.
       return static_cast<std::uint32_t>((*c.usage)[t].physical_tile % tarn_exchange::kHb40RowWidth);
     }},
    {.name = "regions",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "the allocator's regions on the tile",
     .read = [](const auto& c, std::size_t t) -> Cell { return (*c.usage)[t].regions; }},
    {.name = "bytes_in_use",
     .type = Type::UInt32,
     .unit = Unit::Bytes,
     .doc = "bytes of the window covered by at least one region",
     .read = [](const auto& c, std::size_t t) -> Cell { return (*c.usage)[t].bytes_in_use; }},
    {.name = "bytes_",
     .type = Type::UInt32,
     .unit = Unit::Bytes,
     .doc = "per category met in any tile (bytes_home, say): bytes covered by its regions",
     .family = {.members = [](const CardTiles& c) { return c.categories.size(); },
                .member = [](const CardTiles& c, std::size_t m) { return c.categories[m]; },
                .read = [](const CardTiles& c, std::size_t t, std::size_t m) -> Cell {
                  const auto& entries = (*c.usage)[t].by_category;
                  // Matched by name, because a tile lists its own categories and its entry
                  // positions need not agree with the card-wide list.
                  const auto found = std::find_if(entries.begin(), entries.end(), [&](const CategoryBytes& e) {
                    return e.category == c.categories[m];
                  });
                  // A tile without this category reads as 0 bytes, not as an empty cell. The zero
                  // is spelled as `std::uint32_t` to match the type of `bytes`.
                  return found != entries.end() ? found->bytes : std::uint32_t{0};
                }}},
    {.name = "reserved_bytes",
     .type = Type::UInt32,
     .unit = Unit::Bytes,
     .doc = "bytes of fixed reservations (and the runtime image, where known) that no region covers",
     .read = [](const auto& c, std::size_t t) -> Cell { return (*c.usage)[t].reserved_bytes; }},
    {.name = "largest_free_block",
     .type = Type::UInt32,
     .unit = Unit::Bytes,
     .doc = "the largest block that neither a region nor a reservation covers; 0 when nothing is free",
     .read = [](const auto& c, std::size_t t) -> Cell { return (*c.usage)[t].largest_free_block; }},
    {.name = "largest_free_address",
     .type = Type::UInt32,
     .unit = Unit::Address,
     .csv = Csv::Hex,
     .doc = "that block's first address, or the window's base",
     .read = [](const auto& c, std::size_t t) -> Cell { return (*c.usage)[t].largest_free_address; }},
};

inline constexpr Table<CardTiles> kCardTiles{
    .name = "card_tiles",
    .doc = "per tile of the memory profile: its bytes in use, by category, and its largest free block",
    .rows = [](const CardTiles& c) { return c.usage->size(); },
    .columns = kCardTileColumns};

}  // namespace tarn_report::table
