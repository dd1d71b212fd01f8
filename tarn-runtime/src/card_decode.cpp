// Decoding a card's counter values into the columns of CardSamples, with
// the checks of ProfileLayout::decode.
#include "tarn/runtime/card_decode.hpp"

#include <bit>
#include <cstring>
#include <memory>

#include "cpu_features.hpp"
#include "profile_sample_region.hpp"

namespace tarn_runtime {

namespace {

// `count` steps of shared boundary values: each value ends one step and
// starts the next. Two plain loads a step vectorise, and beat two copies
// of the tile's values.
[[gnu::always_inline]] inline void split_boundaries(std::uint32_t* start, std::uint32_t* end, const std::byte* bytes,
                                                    std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    start[k] = detail::little_endian_u32(bytes + 4 * k);
    end[k] = detail::little_endian_u32(bytes + 4 * k + 4);
  }
}

// `count` pairs of little-endian values, split into their columns; one load
// a pair, which vectorises.
[[gnu::always_inline]] inline void split_pairs(std::uint32_t* first, std::uint32_t* second, const std::byte* bytes,
                                               std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    std::uint64_t pair;
    std::memcpy(&pair, bytes + 8 * k, sizeof pair);
    if constexpr (std::endian::native == std::endian::big) pair = __builtin_bswap64(pair);
    first[k] = static_cast<std::uint32_t>(pair);
    second[k] = static_cast<std::uint32_t>(pair >> 32);
  }
}

// Every tile's values into the columns, tile after tile: one pass.
[[gnu::always_inline]] inline void decode_values(const CardProfile& card, const CardProfileLayout& layout,
                                                 const std::byte* profile, std::uint32_t* start, std::uint32_t* end) {
  for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
    const CardTileLayout& tile = layout.tiles[t];
    const std::byte* bytes = profile + tile.file_offset;
    const std::size_t count = card.tile_step_count(t);
    if (tile.boundary_samples) {
      split_boundaries(start, end, bytes, count);
    } else {
      split_pairs(start, end, bytes, count);
    }
    start += count;
    end += count;
  }
}

using DecodeValues = void (*)(const CardProfile&, const CardProfileLayout&, const std::byte*, std::uint32_t*,
                              std::uint32_t*);

void decode_values_portable(const CardProfile& card, const CardProfileLayout& layout, const std::byte* profile,
                            std::uint32_t* start, std::uint32_t* end) {
  decode_values(card, layout, profile, start, end);
}

// Wider vectors nearly halve the time where the processor has them.
#if TARN_CPU_X86
__attribute__((target("avx2"))) void decode_values_avx2(const CardProfile& card, const CardProfileLayout& layout,
                                                        const std::byte* profile, std::uint32_t* start,
                                                        std::uint32_t* end) {
  decode_values(card, layout, profile, start, end);
}

DecodeValues widest_decode_values() {
  return detail::cpu_features().avx2 ? decode_values_avx2 : decode_values_portable;
}
#else
DecodeValues widest_decode_values() { return decode_values_portable; }
#endif

}  // namespace

tarn::Result<void> decode_card_into(const CardProfile& card, const CardProfileLayout& layout,
                                    std::span<const std::byte> output, std::uint64_t clock_hz, CardSamples& samples) {
  if (layout.tiles.size() != card.tile_count()) {
    tarn::internal_error("card profile layout does not have one entry per card tile");
  }
  // Every tile is checked before any value is written, so that a failure
  // leaves `samples` as it was; the checks cost a few operations a tile.
  const auto region =
      detail::checked_profile_region(output, layout.output_offset, layout.tiles.size(), [&](std::size_t t) {
        const CardTileLayout& tile = layout.tiles[t];
        return detail::TileSamples{.file_offset = tile.file_offset,
                                   .steps = card.tile_step_count(t),
                                   .boundary_samples = tile.boundary_samples};
      });
  if (!region) return std::unexpected(region.error());
  const std::span<const std::byte> profile = *region;

  const std::size_t steps = card.step_count();
  samples.clock_hz_ = clock_hz;
  if (samples.size_ != steps || !samples.start_ || !samples.end_) {
    samples.start_ = std::make_unique_for_overwrite<std::uint32_t[]>(steps);
    samples.end_ = std::make_unique_for_overwrite<std::uint32_t[]>(steps);
    samples.size_ = steps;
  }
  static const DecodeValues decode = widest_decode_values();
  decode(card, layout, profile.data(), samples.start_.get(), samples.end_.get());
  return {};
}

tarn::Result<CardSamples> decode_card(const CardProfile& card, const CardProfileLayout& layout,
                                      std::span<const std::byte> output, std::uint64_t clock_hz) {
  CardSamples samples;
  auto decoded = decode_card_into(card, layout, output, clock_hz, samples);
  if (!decoded) return std::unexpected(decoded.error());
  return samples;
}

}  // namespace tarn_runtime
