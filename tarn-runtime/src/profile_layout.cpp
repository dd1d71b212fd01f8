#include "tarn/runtime/profile_layout.hpp"

#include <optional>

#include "tarn/base/checked.hpp"

namespace tarn_runtime {

using tarn_package::CycleSample;
using tarn_package::ProfileReport;
using tarn_package::TileProfile;

namespace {

// Bytes of a tile's counter values, or empty when that does not fit a size.
std::optional<std::size_t> sample_bytes(const ProfileTileLayout& tile) {
  const std::size_t n = tile.steps.size();
  if (tile.boundary_samples) {
    const auto boundaries = tarn::checked_add<std::size_t>(n, 1);
    if (!boundaries) return std::nullopt;
    return tarn::checked_mul<std::size_t>(4, *boundaries);
  }
  return tarn::checked_mul<std::size_t>(8, n);
}

// The device writes little-endian whatever the host's byte order, so the
// value is assembled byte by byte.
std::uint32_t little_endian_u32(std::span<const std::byte> bytes, std::size_t offset) {
  return std::to_integer<std::uint32_t>(bytes[offset]) | (std::to_integer<std::uint32_t>(bytes[offset + 1]) << 8) |
         (std::to_integer<std::uint32_t>(bytes[offset + 2]) << 16) |
         (std::to_integer<std::uint32_t>(bytes[offset + 3]) << 24);
}

}  // namespace

tarn::Result<ProfileReport> ProfileLayout::decode(const ProfileLayout& layout, std::span<const std::byte> output,
                                                  std::uint64_t clock_hz) {
  if (layout.output_offset > output.size()) return tarn::fail("profile output offset exceeds host result");
  const std::span<const std::byte> profile = output.subspan(layout.output_offset);

  // Every range is checked, in tile order, before any step is copied: the
  // first failing tile decides the error, and a failing call copies nothing.
  for (const ProfileTileLayout& tile : layout.tiles) {
    const auto size = sample_bytes(tile);
    if (!size) return tarn::fail("profile sample size overflow");
    const std::size_t end = tarn::value_or_internal(tarn::checked_add(tile.file_offset, *size),
                                                    "profile tile file offset plus sample size overflow");
    if (end > profile.size()) return tarn::fail("profile tile range exceeds host result");
  }

  ProfileReport report{.clock_hz = clock_hz, .tiles = {}};
  report.tiles.reserve(layout.tiles.size());
  for (const ProfileTileLayout& tile : layout.tiles) {
    const auto bytes = profile.subspan(tile.file_offset, *sample_bytes(tile));
    // Separate start/end values are 8 bytes apart per step; shared boundary
    // values 4, the end of one step being the start of the next.
    const std::size_t stride = tile.boundary_samples ? 4 : 8;
    TileProfile& decoded = report.tiles.emplace_back(TileProfile{.physical_tile = tile.physical_tile, .samples = {}});
    decoded.samples.reserve(tile.steps.size());
    for (std::size_t k = 0; k < tile.steps.size(); ++k) {
      decoded.samples.push_back(CycleSample{.step = tile.steps[k],
                                            .start_cycle = little_endian_u32(bytes, stride * k),
                                            .end_cycle = little_endian_u32(bytes, stride * k + 4)});
    }
  }
  return report;
}

}  // namespace tarn_runtime
