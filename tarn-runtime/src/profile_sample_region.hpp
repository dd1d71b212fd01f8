// Where one tile's counter values lie in the profile region, the checks of
// every tile's place before any value is read, and how one value is read:
// shared by the decoding of a ProfileLayout and of a card.
// Private to the runtime's sources.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "tarn/base/checked.hpp"
#include "tarn/base/error.hpp"

namespace tarn_runtime::detail {

// Bytes of a tile's counter values: one value per boundary (steps + 1) or a
// start and an end per step; empty when that does not fit a size.
[[nodiscard]] inline std::optional<std::size_t> sample_bytes(std::size_t steps, bool boundary_samples) {
  if (boundary_samples) {
    const auto boundaries = tarn::checked_add<std::size_t>(steps, 1);
    if (!boundaries) return std::nullopt;
    return tarn::checked_mul<std::size_t>(4, *boundaries);
  }
  return tarn::checked_mul<std::size_t>(8, steps);
}

// The tile's bytes within `profile`, or the error that ends the decoding.
[[nodiscard]] inline tarn::Result<std::span<const std::byte>> tile_sample_bytes(std::span<const std::byte> profile,
                                                                                std::size_t file_offset,
                                                                                std::size_t steps,
                                                                                bool boundary_samples) {
  const auto size = sample_bytes(steps, boundary_samples);
  if (!size) return tarn::fail(tarn::ErrorKind::OutOfRange, "profile sample size overflow");
  const std::size_t end = tarn::value_or_internal(tarn::checked_add(file_offset, *size),
                                                  "profile tile file offset plus sample size overflow");
  if (end > profile.size()) return tarn::fail("profile tile range exceeds host result");
  return profile.subspan(file_offset, *size);
}

// Where one tile's values lie, as a layout gives it.
struct TileSamples {
  std::size_t file_offset{};
  std::size_t steps{};
  bool boundary_samples{false};
};

// The profile region of `output` once every tile's values are found in it,
// checked in tile order before any value is read, so that the first failing
// tile decides the error and a failing decoding writes nothing; `tile_at(t)`
// gives tile t's TileSamples.
template <class TileAt>
[[nodiscard]] tarn::Result<std::span<const std::byte>> checked_profile_region(std::span<const std::byte> output,
                                                                              std::size_t output_offset,
                                                                              std::size_t tiles, TileAt&& tile_at) {
  if (output_offset > output.size()) return tarn::fail("profile output offset exceeds host result");
  const std::span<const std::byte> profile = output.subspan(output_offset);
  for (std::size_t t = 0; t < tiles; ++t) {
    const TileSamples tile = tile_at(t);
    const auto bytes = tile_sample_bytes(profile, tile.file_offset, tile.steps, tile.boundary_samples);
    if (!bytes) return std::unexpected(bytes.error());
  }
  return profile;
}

// The device writes little-endian whatever the host's byte order.
[[nodiscard]] inline std::uint32_t little_endian_u32(const std::byte* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  return value;
}

// Separate start/end values are 8 bytes apart per step; shared boundary
// values 4, the end of one step being the start of the next.
[[nodiscard]] constexpr std::size_t sample_stride(bool boundary_samples) { return boundary_samples ? 4 : 8; }

}  // namespace tarn_runtime::detail
