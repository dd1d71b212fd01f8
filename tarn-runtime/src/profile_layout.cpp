#include "tarn/runtime/profile_layout.hpp"

#include "profile_sample_region.hpp"

namespace tarn_runtime {

using tarn_package::ProfileReport;
using tarn_package::TileProfile;

tarn::Result<ProfileReport> ProfileLayout::decode(const ProfileLayout& layout, std::span<const std::byte> output,
                                                  std::uint64_t clock_hz) {
  if (layout.output_offset > output.size()) return tarn::fail("profile output offset exceeds host result");
  const std::span<const std::byte> profile = output.subspan(layout.output_offset);

  // Every range is checked, in tile order, before any step is copied: the
  // first failing tile decides the error, and a failing call copies nothing.
  for (const ProfileTileLayout& tile : layout.tiles) {
    const auto bytes = detail::tile_sample_bytes(profile, tile.file_offset, tile.steps.size(), tile.boundary_samples);
    if (!bytes) return std::unexpected(bytes.error());
  }

  ProfileReport report{.clock_hz = clock_hz, .tiles = {}};
  report.tiles.reserve(layout.tiles.size());
  for (const ProfileTileLayout& tile : layout.tiles) {
    const std::byte* bytes = profile.data() + tile.file_offset;
    const std::size_t stride = detail::sample_stride(tile.boundary_samples);
    TileProfile& decoded = report.tiles.emplace_back(TileProfile{.physical_tile = tile.physical_tile, .samples = {}});
    decoded.samples.reserve(tile.steps.size());
    for (std::size_t k = 0; k < tile.steps.size(); ++k) {
      // The step is copied straight into its sample.
      decoded.samples.emplace_back(tile.steps[k], detail::little_endian_u32(bytes + stride * k),
                                   detail::little_endian_u32(bytes + stride * k + 4));
    }
  }
  return report;
}

}  // namespace tarn_runtime
