// The factors and tile lists that people write in options which change step
// times: `tarn demo --slow KERNEL:FACTOR[@TILES]` and the replay's changes
// (`tarn whatif --change KERNEL:FACTOR[@TILES]`). One reading for both, so
// that a change written for one means the same to the other.
//
//   auto factor = tarn::text::parse_factor("1.25");          // 5/4
//   auto tiles = tarn::text::parse_tile_list("5,17,100-103");  // {5-5, 17-17, 100-103}
//
// What a factor or a tile may be (its range, the card's tiles) is the
// caller's to say: these read the text alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tarn/base/error.hpp"

namespace tarn::text {

// numerator / denominator, in lowest terms; the denominator is never 0.
struct Fraction {
  std::uint32_t numerator{1};
  std::uint32_t denominator{1};
  friend bool operator==(const Fraction&, const Fraction&) = default;
};

// A decimal ("2", "0.8", "1.25": the exact fraction 5/4, at most nine
// decimals) or a fraction of whole numbers ("1/2", "4/6": 2/3), whose
// numerator and denominator in lowest terms fit 32 bits each; none for any
// other text (a sign, an exponent, ".5", "2.", a denominator of 0).
[[nodiscard]] std::optional<Fraction> parse_factor(std::string_view text) noexcept;

// Tiles first to last, both included.
struct TileRange {
  std::size_t first{};
  std::size_t last{};
  friend bool operator==(const TileRange&, const TileRange&) = default;
};

// A comma list of tile numbers and ranges ("5,17,100-103") as ascending
// ranges that neither meet nor touch ("5,6,4-5" is 4-6). Errors (invalid
// input):
//   "tiles \"T\" are not a list of tiles and ranges such as 5,17,100-103"
//   "tiles A-B run backwards"
[[nodiscard]] Result<std::vector<TileRange>> parse_tile_list(std::string_view text);

}  // namespace tarn::text
