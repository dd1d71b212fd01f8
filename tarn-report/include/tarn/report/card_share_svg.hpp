// The card's tiles coloured by how they spent their time: the share of each
// tile's span spent waiting at synchronisations, or busy (compute and
// exchange), laid out as card.svg lays out the card (23 rows of 64
// physical positions).
//
//   auto attribution = tarn_report::attribute_card(card.card, card.layout, *samples);
//   std::string svg = tarn_report::card_share_svg(*attribution, tarn_report::CardShare::Wait);
//
// The colour scale runs from 0 to the first of 1, 2, 5 times a power of ten
// (at most 100 %) that no tile's share exceeds, so that a card whose tiles
// wait a few percent still shows which wait most. Each cell's tooltip gives
// the tile's numbers, its wait and busy shares with their times, and its
// span, rounded for reading (readable.hpp). Tiles outside the card, or at
// a position taken already, are not drawn; the caption counts them.
#pragma once

#include <string>

#include "tarn/report/attribution.hpp"

namespace tarn_report {

enum class CardShare {
  Wait,  // synchronisation wait over span
  Busy,  // compute and exchange over span
};

[[nodiscard]] std::string card_share_svg(const CardAttribution& attribution, CardShare share);

}  // namespace tarn_report
