// Small hand-built records for the report tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarn/package/memory_profile.hpp"
#include "tarn/package/profile_report.hpp"

namespace tarn_report::testing {

// Start and end are stored as given, with no check of their order. The step's local_index is left
// out here, since it depends on the sample's place in a list, and tile fills it in.
inline tarn_package::CycleSample sample(std::string operation, std::uint32_t start, std::uint32_t end,
                                        tarn_package::ProfileStepKind kind = tarn_package::ProfileStepKind::Compute,
                                        std::string kernel = "test_kernel",
                                        std::vector<tarn_package::ProfileMetadata> metadata = {}) {
  return {.step = {.operation = std::move(operation),
                   .kind = kind,
                   .kernel = std::move(kernel),
                   .metadata = std::move(metadata)},
          .start_cycle = start,
          .end_cycle = end};
}

// Numbers the samples' steps 0, 1, 2, ... as a tile's step list does.
inline tarn_package::TileProfile tile(std::uint32_t physical, std::vector<tarn_package::CycleSample> samples) {
  // Overwrites whatever index a sample came with, so the order of the list alone decides: the
  // third sample becomes step 2.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i].step.local_index = static_cast<std::uint32_t>(i);
  return {.physical_tile = physical, .samples = std::move(samples)};
}

}  // namespace tarn_report::testing

namespace tarn_report::testing {

// Each region gets tensor id 1, so a test that has to tell tensors apart must set that field
// itself. The address is absolute, not an offset into the window that memory_profile sets.
inline tarn_package::memory_profile::MemoryRegion region(std::uint32_t address, std::uint32_t size,
                                                         std::string category, std::string name,
                                                         std::size_t live_from = 0, std::size_t live_until = 1) {
  return {.address = address,
          .size = size,
          .category = std::move(category),
          .name = std::move(name),
          .tensor = 1,
          .live_from = live_from,
          .live_until = live_until};
}

inline tarn_package::memory_profile::MemoryProfile memory_profile(
    std::vector<tarn_package::memory_profile::TileMemory> tiles) {
  // The window runs from 0x4C000 to 0x4C000 + 0x9C000 = 0xE8000, which is 624 KiB, so test regions
  // belong between those addresses.
  return {.memory_base = 0x4C000, .memory_size = 0x9C000, .tiles = std::move(tiles)};
}

}  // namespace tarn_report::testing
