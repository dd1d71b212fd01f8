// Two runs' tiles compared on the card: each tile coloured by how its span
// changed, laid out as card.svg lays out the card (23 rows of 64 physical
// positions).
//
//   auto diff = tarn_report::diff_cards(base, next);
//   std::string svg = tarn_report::diff_card_svg(*diff);
//
// A tile's change is its span in the new run minus its span in the base,
// over the base span (TileDiff::span_delta). The scale diverges: red for
// slower, blue for faster, a light grey for no change, and runs as far
// either way, to the first of 1, 2, 5 times a power of ten (from 0.1 %)
// that no tile's change exceeds. A tile that gained a span from none is at
// the red end. Tiles where diff_cards flagged a kernel are outlined: solid
// where one was slower, dashed where kernels were only faster. Each cell's
// tooltip gives the tile's numbers, its span, busy and wait time in both
// runs and the change, and the kernels flagged on it with their cycles,
// rounded for reading (readable.hpp). Tiles outside the card, or at a
// position taken already, are not drawn; the caption counts them.
#pragma once

#include <string>

#include "tarn/report/card_diff.hpp"

namespace tarn_report {

[[nodiscard]] std::string diff_card_svg(const CardDiff& diff);

}  // namespace tarn_report
