/*
 * Draws one cell per physical position, coloured by the tile's wait or busy share of its span. The
 * tiles are placed first, the largest share among the placed ones then fixes the top of the scale,
 * and that top serves both the cells and the colour bar, so the two agree. Everything is written
 * in one pass into a local Svg, whose finish gives the result. The public function at the end asks
 * for the standalone document form.
 */
#include "tarn/report/card_share_svg.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "card_map.hpp"
#include "card_share_map.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/text.hpp"
#include "tarn/report/readable.hpp"

namespace tarn_report {
namespace detail {
namespace {

using tarn_package::ProfileStepKind;

double measure(const TileAttribution& tile, CardShare share) {
  // Wait counts synchronisation cycles; any other value of CardShare is taken as busy.
  return tile.share(share == CardShare::Wait ? tile.cycles(ProfileStepKind::Synchronization) : tile.busy_cycles());
}

std::string cell_tooltip(const TileAttribution& tile, std::size_t index, std::uint64_t clock_hz) {
  std::string out = card_tile_name(index, tile.physical_tile);
  // A tile without a span has nothing to take shares of, so its tooltip ends here, before any
  // figures.
  if (tile.span_cycles == 0) return out.append("\nno placed samples");
  const auto wait = tile.cycles(ProfileStepKind::Synchronization);
  out.append("\nwait ").append(readable_share(tile.share(wait)));
  out.append(" (").append(readable_time(static_cast<double>(wait), clock_hz)).append(")");
  out.append("\nbusy ").append(readable_share(tile.share(tile.busy_cycles())));
  out.append(" (").append(readable_time(static_cast<double>(tile.busy_cycles()), clock_hz)).append(")");
  out.append("\nspan ").append(readable_time(static_cast<double>(tile.span_cycles), clock_hz));
  if (tile.unplaced_samples != 0) {
    out.append("\n").append(readable_count(static_cast<double>(tile.unplaced_samples))).append(" samples not placed");
  }
  if (!tile.paired) out.append("\nits synchronisations could not be paired with the card's");
  return out;
}

}  // namespace

double share_scale_top(double largest) noexcept {
  static constexpr std::array<double, 10> kTops{0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0};
  for (const double top : kTops) {
    if (largest <= top) return top;
  }
  return 1.0;
}

std::string card_share_svg(const CardAttribution& attribution, CardShare share, SvgForm form) {
  using L = CardLayout;
  constexpr std::string_view kNoTile = "in the attribution";
  const auto& tiles = attribution.tiles;
  const auto clock_hz = attribution.time_base.clock_hz;
  const auto placement = CardPlacement::of(tiles, [](const TileAttribution& tile) { return tile.physical_tile; });
  double largest = 0;
  // Goes through the placement rather than the tiles, so that a tile left out of the picture
  // cannot stretch the scale of those drawn.
  for (const std::size_t index : placement.at) {
    if (index != CardPlacement::kNone) largest = std::max(largest, measure(tiles[index], share));
  }
  const double top = share_scale_top(largest);
  const bool wait = share == CardShare::Wait;

  Svg svg;
  svg.open(L::kWidth, L::kHeight, form);
  std::string heading = wait ? "Synchronisation wait: " : "Busy, computing or exchanging: ";
  heading.append(tarn::text::decimal(tiles.size())).append(" tiles, ");
  if (wait) {
    heading.append(readable_share(attribution.wait_share()));
  } else {
    std::uint64_t busy = 0;
    // The heading's count and busy sum cover all tiles in the attribution, including those the
    // placement could not draw.
    for (const auto& tile : tiles) busy = tarn::saturating_add(busy, tile.busy_cycles());
    const auto span = attribution.span_cycles();
    // With no span at all the share is set to 0 instead of dividing 0 by 0.
    heading.append(readable_share(span == 0 ? 0.0 : static_cast<double>(busy) / static_cast<double>(span)));
  }
  heading.append(" of the tiles' time");
  svg.label(L::kLeft, 26, heading, "font-size=\"16\" font-weight=\"bold\"");
  svg.label(L::kLeft, 46,
            "23 rows of 64 physical positions, each tile's share of its span; hover a tile for its wait, busy "
            "time and span",
            "fill=\"#555555\"");
  draw_card_axes(svg);

  for (std::size_t position = 0; position < L::kPositions; ++position) {
    const std::size_t index = placement.at[position];
    if (index == CardPlacement::kNone) {
      draw_empty_cell(svg, position, kNoTile);
      continue;
    }
    // The cell's place on the colour scale is its share over the top: 0.03 under a top of 0.05
    // sits at 0.6. The index shown as the tile's number is its place in the attribution's list,
    // not its physical position.
    svg.rect(card_cell(position), scale_colour(measure(tiles[index], share) / top),
             {.title = cell_tooltip(tiles[index], index, clock_hz)});
  }

  // The five ticks are quarters of the top: for 0.05 they stand at 0, 1.25 %, 2.5 %, 3.75 % and 5
  // %.
  draw_colour_bar(svg, wait ? "wait share of the tile's span" : "busy share of the tile's span",
                  [&](int i) { return readable_share(top * i / 4); });
  draw_empty_note(svg, L::kLeft, kNoTile);
  draw_not_drawn_note(svg, placement);
  return svg.finish();
}

}  // namespace detail

std::string card_share_svg(const CardAttribution& attribution, CardShare share) {
  return detail::card_share_svg(attribution, share, detail::SvgForm::Document);
}

}  // namespace tarn_report
