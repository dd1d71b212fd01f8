// Where each profiled tile's cycle-counter values lie in the host result,
// and their decoding into a ProfileReport.
//
// A tile's values are little-endian unsigned 32-bit counters starting at
// byte output_offset + file_offset of the host result, with no header:
//   boundary_samples false: start and end of each step, 8 bytes per step;
//   boundary_samples true:  one value per boundary, 4 * (steps + 1) bytes,
//                           the end of step k being the start of step k + 1.
//
//   std::vector<std::uint8_t> host_result = ...;  // read back from the device
//   auto report = ProfileLayout::decode(layout, std::as_bytes(std::span(host_result)), clock_hz);
//   if (!report) return std::unexpected(report.error());
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/package/profile_report.hpp"
#include "tarn/package/profile_step.hpp"

namespace tarn_runtime {

// One tile's part of the profile region.
struct ProfileTileLayout {
  std::uint32_t physical_tile{};
  std::size_t file_offset{};                     // from the start of the profile region, not of the host result
  std::vector<tarn_package::ProfileStep> steps;  // in execution order
  bool boundary_samples{false};                  // neighbouring steps share one stored value
  friend bool operator==(const ProfileTileLayout&, const ProfileTileLayout&) = default;
};

struct ProfileLayout {
  std::size_t output_offset{};           // start of the profile region in the host result
  std::vector<ProfileTileLayout> tiles;  // in the order the report lists them

  // Reads every tile's counter values from `output`, the host result as
  // raw bytes (a byte buffer of any element type converts with
  // std::as_bytes), and pairs them with copies of the layout's steps.
  // Counter values are reported as stored (no wrap correction); `clock_hz`
  // is carried unchanged. Fails, checking tile by tile in order, with
  //   "profile output offset exceeds host result",
  //   "profile sample size overflow",
  //   "profile tile range exceeds host result";
  // a tile whose file_offset plus its size overflows stops with an internal
  // error. Never reads outside `output`, nor outside the tiles' ranges.
  [[nodiscard]] static tarn::Result<tarn_package::ProfileReport> decode(const ProfileLayout& layout,
                                                                        std::span<const std::byte> output,
                                                                        std::uint64_t clock_hz);

  friend bool operator==(const ProfileLayout&, const ProfileLayout&) = default;
};

}  // namespace tarn_runtime
