// The card laid out as the card places its tiles, 23 rows of 64 physical
// positions, one cell each: the geometry, the grid's numbers, the colour
// scale and the notes that the memory map and the share maps have in
// common, so that every card picture puts a tile in the same place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "svg_writer.hpp"
#include "tarn/exchange/topology.hpp"

namespace tarn_report::detail {

// Rows of the card downward, positions in a row across.
struct CardLayout {
  static constexpr std::size_t kPositions = std::size_t{tarn_exchange::kHb40Rows} * tarn_exchange::kHb40RowWidth;
  static constexpr double kCell = 15;
  static constexpr double kPitch = 17;
  static constexpr double kLeft = 44;
  static constexpr double kTop = 76;
  static constexpr double kGridWidth = tarn_exchange::kHb40RowWidth * kPitch;
  static constexpr double kGridHeight = tarn_exchange::kHb40Rows * kPitch;
  static constexpr double kWidth = kLeft + kGridWidth + 24;
  static constexpr double kHeight = kTop + kGridHeight + 110;
  static constexpr double kBarWidth = 400;
  static constexpr int kBarSteps = 40;
  // The colour bar's top, and the line of notes under it.
  static constexpr double kBarTop = kTop + kGridHeight + 22;
  static constexpr double kNotesLine = kBarTop + 56;
};

// Which of a list of tiles sits at each physical position, and how many
// have none of their own: outside the card, or at a position taken by an
// earlier tile of the list.
struct CardPlacement {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> at = std::vector<std::size_t>(CardLayout::kPositions, kNone);
  std::size_t off_card = 0;
  std::size_t doubled = 0;

  explicit CardPlacement(const std::vector<std::uint32_t>& physical_tiles);
  template <class Tiles, class Physical>
  static CardPlacement of(const Tiles& tiles, Physical physical) {
    std::vector<std::uint32_t> numbers;
    numbers.reserve(tiles.size());
    for (const auto& tile : tiles) numbers.push_back(physical(tile));
    return CardPlacement(numbers);
  }
};

// The cell of a physical position (below CardLayout::kPositions).
[[nodiscard]] Box card_cell(std::size_t position) noexcept;

// "tile 5 (physical 70, row 1, position 6)".
[[nodiscard]] std::string card_tile_name(std::uint64_t tile, std::uint32_t physical);

// The column numbers above the grid and the row numbers beside it.
void draw_card_axes(Svg& svg);

// The grey of a position without a tile, and a darker one for the maps
// whose scale passes through a light neutral.
inline constexpr std::string_view kEmptyFill = "#eeeeee";
inline constexpr std::string_view kDarkEmptyFill = "#c8c8c8";

// A grey cell for a position without a tile; its tooltip says
// "physical position {n}: no tile {where}".
void draw_empty_cell(Svg& svg, std::size_t position, std::string_view where, std::string_view fill = kEmptyFill);

// A perceptually even scale from dark blue (0) to yellow (1).
[[nodiscard]] std::string scale_colour(double fraction);

// A diverging scale for changes: blue for -1 (faster), a light neutral
// grey at 0, red for +1 (slower); beyond +-1 the ends.
[[nodiscard]] std::string diverging_colour(double fraction);

// The colour bar under the grid, coloured by `colour` of 0 .. 1, with
// figures at 0, 1/4 .. 1 of the scale (`tick(i)` for i = 0 .. 4) and its
// caption to the right.
template <class Tick, class Colour>
void draw_colour_bar(Svg& svg, std::string_view caption, Tick&& tick, Colour&& colour) {
  using L = CardLayout;
  for (int i = 0; i < L::kBarSteps; ++i) {
    svg.rect({L::kLeft + L::kBarWidth * i / L::kBarSteps, L::kBarTop, L::kBarWidth / L::kBarSteps + 0.5, 14},
             colour((i + 0.5) / L::kBarSteps));
  }
  for (int i = 0; i <= 4; ++i) {
    svg.label(L::kLeft + L::kBarWidth * i / 4, L::kBarTop + 30, tick(i), "text-anchor=\"middle\" font-size=\"10\"");
  }
  svg.label(L::kLeft + L::kBarWidth + 16, L::kBarTop + 12, caption);
}

// The same on scale_colour.
template <class Tick>
void draw_colour_bar(Svg& svg, std::string_view caption, Tick&& tick) {
  draw_colour_bar(svg, caption, std::forward<Tick>(tick), [](double fraction) { return scale_colour(fraction); });
}

// What a grey cell means, at `x` on the line of notes.
void draw_empty_note(Svg& svg, double x, std::string_view where, std::string_view fill = kEmptyFill);

// The tiles that could not be drawn, when there are any.
void draw_not_drawn_note(Svg& svg, const CardPlacement& placement);

}  // namespace tarn_report::detail
