/*
 * Draws one cell per physical position, coloured by how much the tile's span changed between two
 * runs and outlined where a kernel was flagged on it. Kernel changes are first regrouped by tile,
 * since the diff holds them by kernel. The largest finite change among placed tiles then sets a
 * scale symmetric about zero, which the cells and the colour bar share. Each cell takes its fill
 * from the span and its outline from the flags, so the two can disagree: a tile may be blue and
 * still carry a slower kernel.
 */
#include "tarn/report/diff_card_svg.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "card_map.hpp"
#include "diff_card_map.hpp"
#include "tarn/base/text.hpp"
#include "tarn/report/readable.hpp"

namespace tarn_report {
namespace detail {
namespace {

constexpr std::string_view kNoTile = "in the runs";
// Flagged kernels named in one tile's tooltip; the rest are counted.
constexpr std::size_t kMostKernelsShown = 6;

// Both pointers lead into the CardDiff being drawn and own nothing; they are good only while that
// diff lives unchanged, which the drawing call ensures by holding them in a local.
struct TileFlag {
  const KernelDiff* kernel;
  const TileKernelChange* change;
};

// A tile's span change over its base span: +infinity for a span from none,
// 0 for no span on either side.
double span_change(const TileDiff& tile) {
  // A base of zero is settled before the division. The infinity it can give is kept out of the
  // scale by diff_card_svg but still colours its cell, at the red end.
  if (tile.span_cycles.base == 0) {
    return tile.span_cycles.next == 0 ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return static_cast<double>(tile.span_delta()) / static_cast<double>(tile.span_cycles.base);
}

std::string before_after(std::uint64_t base, std::uint64_t next, std::uint64_t clock_hz) {
  return readable_time(static_cast<double>(base), clock_hz) + " -> " +
         readable_time(static_cast<double>(next), clock_hz);
}

// Expects flags to hold this tile's flagged kernels only. Kernels are named in the order given, up
// to kMostKernelsShown, and the rest become a count: eight flags give six lines and "and 2 more
// flagged kernels".
std::string cell_tooltip(const TileDiff& tile, std::size_t index, const std::vector<TileFlag>& flags,
                         std::uint64_t clock_hz) {
  std::string out = card_tile_name(index, tile.physical_tile);
  // Only a tile with no span in both runs stops here; a span in just one of them still gets the
  // full figures.
  if (tile.span_cycles.base == 0 && tile.span_cycles.next == 0) return out.append("\nno placed samples in either run");
  out.append("\nspan ").append(before_after(tile.span_cycles.base, tile.span_cycles.next, clock_hz));
  out.append(": ").append(
      readable_change(static_cast<double>(tile.span_cycles.base), static_cast<double>(tile.span_cycles.next)));
  out.append(" (").append(readable_time_change(static_cast<double>(tile.span_delta()), clock_hz)).append(")");
  out.append("\nbusy ").append(before_after(tile.busy_cycles.base, tile.busy_cycles.next, clock_hz));
  out.append(", wait ").append(before_after(tile.wait_cycles.base, tile.wait_cycles.next, clock_hz));
  for (std::size_t n = 0; n < flags.size() && n < kMostKernelsShown; ++n) {
    const TileKernelChange& change = *flags[n].change;
    // Anything but a regression reads as faster. That holds because diff_card_svg drops
    // Change::None before it fills the flags.
    out.append(change.change == Change::Regression ? "\nslower: " : "\nfaster: ");
    out.append(flags[n].kernel->name).append(" ");
    out.append(before_after(change.cycles.base, change.cycles.next, clock_hz));
    out.append(" (").append(
        readable_change(static_cast<double>(change.cycles.base), static_cast<double>(change.cycles.next)));
    out.append(")");
  }
  if (flags.size() > kMostKernelsShown) {
    out.append("\nand ").append(tarn::text::decimal(flags.size() - kMostKernelsShown)).append(" more flagged kernels");
  }
  return out;
}

}  // namespace

// For 0.03 the steps tried are 0.001, 0.002, 0.005, 0.01, 0.02 and 0.05, and the last is returned.
// A largest change of 0 gives 0.001, so the result can be a divisor. Infinity and not-a-number
// pass no comparison and end at 1e300.
double change_scale_top(double largest) noexcept {
  // 1, 2, 5 times a power of ten, each from the power itself so that 1 %
  // is the literal 0.01; the bound stops at any finite change.
  for (int exponent = -3; exponent < 300; ++exponent) {
    const double power = std::pow(10.0, exponent);
    for (const double mantissa : {1.0, 2.0, 5.0}) {
      if (largest <= mantissa * power) return mantissa * power;
    }
  }
  return 1e300;
}

std::string diff_card_svg(const CardDiff& diff, SvgForm form) {
  using L = CardLayout;
  const auto& tiles = diff.tiles;
  const auto clock_hz = diff.time_base.clock_hz;
  const auto placement = CardPlacement::of(tiles, [](const TileDiff& tile) { return tile.physical_tile; });

  // The kernels flagged on each tile, in the diff's order of kernels.
  std::vector<std::vector<TileFlag>> flags(tiles.size());
  // Both loops must bind by reference, because the addresses of kernel and change are stored; a
  // copy would be gone after its iteration.
  for (const KernelDiff& kernel : diff.kernels) {
    for (const TileKernelChange& change : kernel.tiles) {
      // change.tile is an index into the diff's tiles, not a physical position. The bound is
      // tested before it is used on flags, and entries beyond it are dropped.
      if (change.tile < tiles.size() && change.change != Change::None) flags[change.tile].push_back({&kernel, &change});
    }
  }
  double largest = 0;
  for (const std::size_t index : placement.at) {
    if (index == CardPlacement::kNone) continue;
    const double change = std::fabs(span_change(tiles[index]));
    // One tile with no base span would otherwise raise the scale to 1e300 and wash every finite
    // change out to the neutral grey.
    if (std::isfinite(change)) largest = std::max(largest, change);
  }
  const double top = change_scale_top(largest);

  Svg svg;
  // Kernel names in tooltips are the records' own: inside a page they may
  // not spell an address.
  if (form == SvgForm::Inline) svg.colons_as_references();
  svg.open(L::kWidth, L::kHeight, form);
  // The heading's change is that of the whole run, taken from the critical path and not summed
  // from the tiles' spans.
  const PathDiff& path = diff.critical_path;
  std::string heading = "Span change: " + tarn::text::decimal(tiles.size()) + " tiles; the run ";
  heading.append(before_after(path.run_cycles.base, path.run_cycles.next, clock_hz));
  heading.append(" (")
      .append(readable_change(static_cast<double>(path.run_cycles.base), static_cast<double>(path.run_cycles.next)))
      .append(")");
  svg.label(L::kLeft, 26, heading, "font-size=\"16\" font-weight=\"bold\"");
  svg.label(L::kLeft, 46,
            "23 rows of 64 physical positions, each tile's span in the new run against the base; outlined where a "
            "kernel changed on the tile; hover a tile for its figures",
            "fill=\"#555555\"");
  draw_card_axes(svg);

  constexpr std::string_view kSlowerOutline = " stroke=\"#000000\" stroke-width=\"2\"";
  constexpr std::string_view kFasterOutline = " stroke=\"#000000\" stroke-width=\"1.5\" stroke-dasharray=\"3 2\"";
  for (std::size_t position = 0; position < L::kPositions; ++position) {
    const std::size_t index = placement.at[position];
    if (index == CardPlacement::kNone) {
      draw_empty_cell(svg, position, kNoTile, kDarkEmptyFill);
      continue;
    }
    const auto& tile_flags = flags[index];
    // A single regression among the tile's flags is enough for the solid outline. The dashed one
    // is left for tiles whose flags are all faster, and a tile without flags gets none.
    const bool slower = std::any_of(tile_flags.begin(), tile_flags.end(),
                                    [](const TileFlag& flag) { return flag.change->change == Change::Regression; });
    const std::string_view outline = slower ? kSlowerOutline : tile_flags.empty() ? "" : kFasterOutline;
    // The sign survives the division, so the quotient runs from -1 to 1 for finite changes. With a
    // top of 0.05, a change of -0.025 gives -0.5, a light blue; an infinite change is clamped to
    // full red.
    svg.rect(card_cell(position), diverging_colour(span_change(tiles[index]) / top),
             {.attributes = outline, .title = cell_tooltip(tiles[index], index, tile_flags, clock_hz)});
  }

  // The bar hands out fractions from 0 to 1, and the last argument stretches them to -1 .. 1, so
  // its middle is the neutral grey.
  draw_colour_bar(
      svg, "span change, new run against base: blue faster, red slower",
      [&](int i) {
        // Ticks 0 to 4 become -top, -top/2, 0, top/2 and top. The plus sign is added by hand for
        // positive values only, leaving zero bare.
        const double value = top * (i - 2) / 2;
        return value > 0 ? "+" + readable_share(value) : readable_share(value);
      },
      [](double fraction) { return diverging_colour(2 * fraction - 1); });
  draw_empty_note(svg, L::kLeft, kNoTile, kDarkEmptyFill);
  draw_not_drawn_note(svg, placement);
  const double line = L::kNotesLine + 18;
  // The legend's swatches use the same outline constants as the cells, so a change to either style
  // shows in both. They sit on a second line, 18 below the shared notes.
  svg.rect({L::kLeft, line - 11, L::kCell, L::kCell}, "#ffffff", {.attributes = kSlowerOutline});
  svg.label(L::kLeft + 24, line, "a kernel flagged slower on the tile");
  svg.rect({L::kLeft + 320, line - 11, L::kCell, L::kCell}, "#ffffff", {.attributes = kFasterOutline});
  svg.label(L::kLeft + 344, line, "kernels flagged only faster");
  return svg.finish();
}

}  // namespace detail

std::string diff_card_svg(const CardDiff& diff) { return detail::diff_card_svg(diff, detail::SvgForm::Document); }

}  // namespace tarn_report
