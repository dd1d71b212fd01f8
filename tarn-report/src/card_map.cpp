/*
 * Turns physical positions into cells, colours and labels for the card pictures. CardPlacement
 * inverts a tile list into a table from position to list index; callers walk that table, draw
 * occupied positions themselves at card_cell and hand vacant ones to draw_empty_cell. Both colour
 * functions go through along, which interpolates between nine stops and differ in how they map
 * their input and treat not-a-number. The drawing helpers append to the caller's Svg and keep no
 * state of their own.
 */
#include "card_map.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tarn_report::detail {

using tarn_exchange::kHb40RowWidth;

// The first tile in list order keeps a position; later claimants only raise doubled. For the list
// {5, 5, 9999}, at[5] is 0, doubled is 1 and off_card is 1. The values in `at` are indices into
// the caller's list, so they hold only while that list keeps its order.
CardPlacement::CardPlacement(const std::vector<std::uint32_t>& physical_tiles) {
  for (std::size_t index = 0; index < physical_tiles.size(); ++index) {
    const std::uint32_t physical = physical_tiles[index];
    // The range test has to come first, since `at` has exactly kPositions entries and is indexed
    // unchecked in the next branch.
    if (physical >= CardLayout::kPositions) {
      ++off_card;
    } else if (at[physical] != kNone) {
      ++doubled;
    } else {
      at[physical] = index;
    }
  }
}

Box card_cell(std::size_t position) noexcept {
  using L = CardLayout;
  // Remainder gives the column and quotient the row. Position 70 is column 6 of row 1, so its
  // corner is x = 44 + 6 * 17 = 146 and y = 76 + 17 = 93. A pitch of 17 against a cell of 15
  // leaves a gap of 2.
  return {L::kLeft + static_cast<double>(position % kHb40RowWidth) * L::kPitch,
          L::kTop + static_cast<double>(position / kHb40RowWidth) * L::kPitch, L::kCell, L::kCell};
}

std::string card_tile_name(std::uint64_t tile, std::uint32_t physical) {
  std::string out = "tile ";
  tarn::text::append_decimal(out, tile);
  out.append(" (physical ");
  tarn::text::append_decimal(out, physical);
  out.append(", row ");
  tarn::text::append_decimal(out, physical / kHb40RowWidth);
  out.append(", position ");
  tarn::text::append_decimal(out, physical % kHb40RowWidth);
  out.append(")");
  return out;
}

void draw_card_axes(Svg& svg) {
  using L = CardLayout;
  // Every eighth column is numbered, centred over its cell; rows are all numbered, right-aligned
  // before the grid.
  for (std::uint16_t column = 0; column < kHb40RowWidth; column += 8) {
    svg.label(L::kLeft + column * L::kPitch + L::kCell / 2, L::kTop - 8, tarn::text::decimal(column),
              "text-anchor=\"middle\" font-size=\"10\"");
  }
  for (std::uint16_t row = 0; row < tarn_exchange::kHb40Rows; ++row) {
    svg.label(L::kLeft - 8, L::kTop + row * L::kPitch + 11, tarn::text::decimal(row),
              "text-anchor=\"end\" font-size=\"10\"");
  }
}

void draw_empty_cell(Svg& svg, std::size_t position, std::string_view where, std::string_view fill) {
  std::string title = "physical position " + tarn::text::decimal(position) + ": no tile ";
  title.append(where);
  svg.rect(card_cell(position), fill, {.attributes = " stroke=\"#cccccc\"", .title = title});
}

namespace {

using Stops = std::array<std::array<double, 3>, 9>;

// "#rrggbb" of `fraction` (0 .. 1, not a number as 0) along evenly spaced
// stops.
std::string along(const Stops& stops, double fraction) {
  // The not-a-number test cannot be left to clamp, whose comparisons are all false for it and
  // would let it through to the integer cast below. Infinities are clamped to the ends.
  fraction = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  const double position = fraction * static_cast<double>(stops.size() - 1);
  // At fraction 1 the position is 8, the last stop, which has no successor. Capping low at 7 makes
  // t equal 1, so the same formula lands on the last stop without reading past the array.
  const auto low = std::min(static_cast<std::size_t>(position), stops.size() - 2);
  const double t = position - static_cast<double>(low);
  std::string out = "#";
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  for (std::size_t channel = 0; channel < 3; ++channel) {
    const double value = stops[low][channel] + (stops[low + 1][channel] - stops[low][channel]) * t;
    // Clamping before rounding keeps the byte within two hex digits. For example,
    // scale_colour(0.5) falls exactly on stop 4, {33, 144, 141}, and gives "#21908d".
    const auto byte = static_cast<unsigned>(std::lround(std::clamp(value, 0.0, 255.0)));
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0xFu]);
  }
  return out;
}

}  // namespace

std::string scale_colour(double fraction) {
  static constexpr Stops kStops{{{68, 1, 84},
                                 {71, 44, 122},
                                 {59, 81, 139},
                                 {44, 113, 142},
                                 {33, 144, 141},
                                 {39, 173, 129},
                                 {92, 200, 99},
                                 {170, 220, 50},
                                 {253, 231, 37}}};
  // Not a number (0 over 0) is the bottom of the scale.
  return along(kStops, fraction);
}

// Moves -1 .. 1 onto the 0 .. 1 that along expects: 0.5 becomes 0.75, which is stop 6, or
// "#f4a582". Not-a-number is caught here because along would send it to the blue end.
std::string diverging_colour(double fraction) {
  // Blue through a light grey to red, even in lightness on either side.
  static constexpr Stops kStops{{{33, 102, 172},
                                 {67, 147, 195},
                                 {146, 197, 222},
                                 {209, 229, 240},
                                 {247, 247, 247},
                                 {253, 219, 199},
                                 {244, 165, 130},
                                 {214, 96, 77},
                                 {178, 24, 43}}};
  // Not a number is no change.
  return along(kStops, std::isnan(fraction) ? 0.5 : (fraction + 1) / 2);
}

void draw_empty_note(Svg& svg, double x, std::string_view where, std::string_view fill) {
  using L = CardLayout;
  // The swatch starts 11 above the text's baseline so that it stands beside the words; it has a
  // cell's size and outline, to match the grid.
  svg.rect({x, L::kNotesLine - 11, L::kCell, L::kCell}, fill, {.attributes = " stroke=\"#cccccc\""});
  svg.label(x + 24, L::kNotesLine, "no tile " + std::string(where));
}

void draw_not_drawn_note(Svg& svg, const CardPlacement& placement) {
  using L = CardLayout;
  if (placement.off_card == 0 && placement.doubled == 0) return;
  svg.label(L::kLeft + 320, L::kNotesLine,
            "not drawn: " + tarn::text::decimal(placement.off_card) + " tiles outside the card, " +
                tarn::text::decimal(placement.doubled) + " tiles at an occupied position",
            "fill=\"#b00000\"");
}

}  // namespace tarn_report::detail
