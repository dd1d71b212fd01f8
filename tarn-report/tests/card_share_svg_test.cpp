#include "tarn/report/card_share_svg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attribution_fixtures.hpp"
#include "card_map.hpp"
#include "card_share_map.hpp"
#include "tarn/report/testing/xml_document.hpp"

namespace {

using tarn_report::CardShare;
using tarn_report::testing::attribution_of;
using tarn_report::testing::tile_attribution;
using tarn_report::testing::XmlDocument;
using ::testing::HasSubstr;

// Card tile 0 at physical 70 (row 1, position 6), waiting 4 % of its span;
// tile 1 busy throughout; tile 2 with nothing placed; tiles 3 and 4 not
// drawn (outside the card, and on tile 0's position).
tarn_report::CardAttribution small_card() {
  auto tile = tile_attribution(70, 300'000, 660'000, 40'000);
  tile.unplaced_samples = 2;
  tile.paired = false;
  return attribution_of({tile, tile_attribution(0, 500, 500, 0), tile_attribution(1, 0, 0, 0),
                         tile_attribution(1472, 1, 1, 1), tile_attribution(70, 1, 1, 1)});
}

std::string title_at(const XmlDocument& document, int x, int y) {
  const auto titles =
      document.select(("//s:rect[@x='" + std::to_string(x) + "' and @y='" + std::to_string(y) + "']/s:title").c_str());
  return titles.size() == 1 ? titles[0] : "(" + std::to_string(titles.size()) + " titles)";
}

TEST(CardShareSvg, EveryPositionWithItsTileAndTheTilesNotDrawnCounted) {
  const auto svg = tarn_report::card_share_svg(small_card(), CardShare::Wait);
  const XmlDocument document(svg);
  ASSERT_TRUE(document.well_formed()) << svg;
  EXPECT_EQ(document.select("//s:rect/s:title").size(), 23u * 64u);
  EXPECT_EQ(document.select("//s:rect[@fill='#eeeeee']/s:title").size(), 23u * 64u - 3u);

  // Cells at a pitch of 17 from (44, 76), as card.svg places them.
  EXPECT_EQ(title_at(document, 44 + 6 * 17, 76 + 17),
            "tile 0 (physical 70, row 1, position 6)\nwait 4.000 % (40.00 us)\nbusy 96.00 % (960.0 us)\n"
            "span 1.000 ms\n2 samples not placed\nits synchronisations could not be paired with the card's");
  EXPECT_EQ(title_at(document, 44 + 17, 76), "tile 2 (physical 1, row 0, position 1)\nno placed samples");
  EXPECT_EQ(title_at(document, 44 + 2 * 17, 76), "physical position 2: no tile in the attribution");
  EXPECT_THAT(document.select("//s:text"),
              ::testing::Contains("not drawn: 1 tiles outside the card, 1 tiles at an occupied position"));
}

TEST(CardShareSvg, TheScaleEndsAtARoundShareAboveTheLargest) {
  const auto wait = XmlDocument(tarn_report::card_share_svg(small_card(), CardShare::Wait));
  // The largest wait is 4 %: the scale runs to 5 %, and 4 % is 0.8 of it.
  EXPECT_THAT(wait.select("//s:text"), ::testing::IsSupersetOf({"0 %", "1.250 %", "2.500 %", "3.750 %", "5.000 %"}));
  EXPECT_EQ(wait.select("//s:rect[@x='146' and @y='93']/@fill"),
            std::vector<std::string>{tarn_report::detail::scale_colour(0.8)});
  const auto headings = wait.select("//s:text[1]");
  ASSERT_EQ(headings.size(), 1u);
  // The card's wait: 40 002 of 1 001 006 cycles, over the tiles drawn or not.
  EXPECT_EQ(headings[0], "Synchronisation wait: 5 tiles, 3.996 % of the tiles' time");

  // Busy: tile 1 is busy throughout, at the top of a scale to 100 %.
  const auto busy = XmlDocument(tarn_report::card_share_svg(small_card(), CardShare::Busy));
  EXPECT_EQ(busy.select("//s:rect[@x='44' and @y='76']/@fill"), std::vector<std::string>{"#fde725"});
  EXPECT_THAT(busy.select("//s:text"), ::testing::IsSupersetOf({"0 %", "50.00 %", "100.0 %"}));
}

TEST(CardShareSvg, ScaleTops) {
  using tarn_report::detail::share_scale_top;
  const std::vector<std::pair<double, double>> cases{{0.0, 0.001}, {0.001, 0.001}, {0.0011, 0.002}, {0.04, 0.05},
                                                     {0.05, 0.05}, {0.3, 0.5},     {0.51, 1.0},     {1.0, 1.0}};
  for (const auto& [largest, top] : cases) EXPECT_DOUBLE_EQ(share_scale_top(largest), top) << largest;
}

}  // namespace
