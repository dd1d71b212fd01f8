// The allocator memory profile: every logical tile's allocations as labelled
// memory regions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn_package::memory_profile {

struct MemoryRegion {
  std::uint32_t address{};
  std::uint32_t size{};
  std::string category;  // "home" or "exchange_staging"
  std::string name;      // readable label
  std::optional<std::size_t> tensor;
  std::size_t live_from{};
  std::size_t live_until{};
  friend bool operator==(const MemoryRegion&, const MemoryRegion&) = default;
};

struct TileMemory {
  std::uint16_t logical_tile{};
  std::uint16_t physical_tile{};
  std::vector<MemoryRegion> regions;  // sorted by (address, live_from, live_until)
  friend bool operator==(const TileMemory&, const TileMemory&) = default;
};

struct MemoryProfile {
  std::uint32_t memory_base{};
  std::uint32_t memory_size{};
  std::vector<TileMemory> tiles;  // one per logical tile, ascending
  friend bool operator==(const MemoryProfile&, const MemoryProfile&) = default;
};

}  // namespace tarn_package::memory_profile
