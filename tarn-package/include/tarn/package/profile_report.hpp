// The decoded profile handed to the runtime's users: per profiled tile, one
// cycle sample (start and end counter values) per profile step.
#pragma once

#include <cstdint>
#include <vector>

#include "tarn/package/profile_step.hpp"

namespace tarn_package {

struct CycleSample {
  ProfileStep step;  // the report's own copy
  std::uint32_t start_cycle{};
  std::uint32_t end_cycle{};  // raw counter values: no wrap correction
  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
  std::uint32_t physical_tile{};
  std::vector<CycleSample> samples;  // one per step, in step order
  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

struct ProfileReport {
  std::uint64_t clock_hz{};  // clock of the cycle counters, from the caller
  std::vector<TileProfile> tiles;
  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

}  // namespace tarn_package
