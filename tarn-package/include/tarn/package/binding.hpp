// Host-visible tensors and where their bytes lie in tile memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn_package {

// One contiguous piece of a binding, on a physical tile.
struct RegionSlice {
  std::uint32_t tile{};  // physical tile number
  std::uint32_t tile_address{};
  std::uint64_t file_offset{};  // offset within the host-side data
  std::uint64_t size{};
  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

// A named tensor as the host sees it.
struct Binding {
  std::string name;
  std::string dtype;  // element type name, e.g. "f32"
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;
  friend bool operator==(const Binding&, const Binding&) = default;
};

}  // namespace tarn_package
