// Decoding a profile's counter values: a ProfileLayout into a ProfileReport.
// A card's are decoded with the same checks in card_decode.cpp.
#include "profile_sample_region.hpp"
#include "tarn/runtime/profile_layout.hpp"

namespace tarn_runtime {

using tarn_package::ProfileReport;
using tarn_package::TileProfile;

tarn::Result<ProfileReport> ProfileLayout::decode(const ProfileLayout& layout, std::span<const std::byte> output,
                                                  std::uint64_t clock_hz) {
  // Every range is checked, in tile order, before any step is copied: the
  // first failing tile decides the error, and a failing call copies nothing.
  const auto region =
      detail::checked_profile_region(output, layout.output_offset, layout.tiles.size(), [&](std::size_t t) {
        const ProfileTileLayout& tile = layout.tiles[t];
        return detail::TileSamples{
            .file_offset = tile.file_offset, .steps = tile.steps.size(), .boundary_samples = tile.boundary_samples};
      });
  if (!region) return std::unexpected(region.error());
  const std::span<const std::byte> profile = *region;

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
