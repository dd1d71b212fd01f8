/*
 * Draws memory profiles built in code as SVG, parses the text back as XML and checks titles,
 * labels and coordinates with XPath queries. The drawing of one tile comes back as a result that
 * can fail, so its tests check success before reading the text; the card drawing comes back as the
 * text itself. Profiles and regions come from the shared fixtures, and names full of markup and
 * control bytes run through both drawings to show that they stay text.
 */
#include "tarn/report/memory_svg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "report_fixtures.hpp"
#include "tarn/report/testing/xml_document.hpp"
#include "tarn/runtime/testing/printers.hpp"
#include "tarn/runtime/testing/result_matchers.hpp"

namespace {

using tarn_package::memory_profile::TileMemory;
using tarn_report::testing::memory_profile;
using tarn_report::testing::region;
using tarn_report::testing::XmlDocument;

constexpr std::size_t kOpen = std::numeric_limits<std::size_t>::max();
// Markup, both kinds of quotes, two control characters that XML 1.0 forbids and a byte that is not
// UTF-8. Each of those three bytes is expected back as U+FFFD, the bytes EF BF BD, while the
// markup must come back unchanged once the XML is parsed.
const std::string kHostile = "</title><script>alert(1)</script> & \"q\" 'a' \x01\x1B \xFF end";
const std::string kHostileAsRead =
    "</title><script>alert(1)</script> & \"q\" 'a' \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD end";

// Three regions that touch end to end from 0x60000 to 0x98000. The hostile text is the name of the
// second and the category of the third, so both fields are tested for escaping.
TileMemory tile_with_regions() {
  return {.logical_tile = 5,
          .physical_tile = 6,
          .regions = {region(0x60000, 0x20000, "home", "weights", 0, kOpen),
                      region(0x80000, 0x10000, "exchange_staging", kHostile, 2, 6),
                      region(0x90000, 0x8000, kHostile, "odd category", 4, 8)}};
}

TEST(TileMemorySvg, WellFormedWithEveryRegionNamedAndTheReservationsShown) {
  // Tile 5 is the second entry of the profile, so a lookup by index instead of by logical number
  // would not find it.
  const auto svg =
      tarn_report::tile_memory_svg(memory_profile({TileMemory{}, tile_with_regions()}), 5, {.runtime_end = 0x5A000});
  ASSERT_THAT(svg, tarn_testing::Succeeded());
  const XmlDocument document(*svg);
  ASSERT_TRUE(document.well_formed()) << *svg;
  EXPECT_THAT(document.select("//s:script"), ::testing::IsEmpty());

  const auto titles = document.select("//s:g/s:title");
  // Region titles sit inside a group and reservation titles directly inside a rect, which keeps
  // the reservations out of this count.
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[0].substr(0, titles[0].find('\n')), "weights");
  EXPECT_NE(titles[0].find("live: 0 .. open end"), std::string::npos);
  EXPECT_EQ(titles[1].substr(0, titles[1].find('\n')), kHostileAsRead);
  EXPECT_NE(titles[2].find("category: " + kHostileAsRead), std::string::npos);

  // Labels where they fit: the weights block is large, and so is the
  // staging buffer whose hostile name is shortened to fit.
  const auto labels = document.select("//s:g/s:text");
  EXPECT_NE(std::find(labels.begin(), labels.end(), "weights"), labels.end());

  // The open region reaches the plot's right edge (x 80 + width 680).
  const auto x = document.select("//s:g[1]/s:rect/@x");
  const auto width = document.select("//s:g[1]/s:rect/@width");
  ASSERT_EQ(x.size(), 1u);
  EXPECT_DOUBLE_EQ(std::stod(x[0]) + std::stod(width[0]), 760.0);

  // The runtime image runs from the end of the second fixed reservation, 0x58000, to the
  // runtime_end passed in.
  const auto reserved = document.select("//s:rect[@fill='url(#reserved)']/s:title");
  EXPECT_EQ(reserved,
            (std::vector<std::string>{"fixed reservation 0x4c010 .. 0x4c018", "fixed reservation 0x50000 .. 0x58000",
                                      "runtime image 0x58000 .. 0x5a000"}));
}

TEST(TileMemorySvg, AnEmptyTileDrawsAndAMissingTileIsAnError) {
  // A tile that is listed without regions still gives a drawing; a tile that is not listed gives
  // an error.
  const auto profile = memory_profile({TileMemory{.logical_tile = 2, .physical_tile = 64}});
  const auto empty = tarn_report::tile_memory_svg(profile, 2, {});
  ASSERT_THAT(empty, tarn_testing::Succeeded());
  EXPECT_TRUE(XmlDocument(*empty).well_formed());

  const auto missing = tarn_report::tile_memory_svg(profile, 3, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "logical tile 3 is not in the memory profile");
}

// Ten tiles sit 100 positions apart and their use grows with the logical number, until one extra
// region makes tile 7 the peak. Two more tiles cannot be drawn and must be reported instead.
TEST(CardMemorySvg, EveryPositionOfTheCardWithThePeakOutlined) {
  std::vector<TileMemory> tiles;
  for (std::uint16_t logical = 0; logical < 10; ++logical) {
    tiles.push_back({.logical_tile = logical,
                     .physical_tile = static_cast<std::uint16_t>(logical * 100),
                     .regions = {region(0x60000, 0x1000u * (logical + 1u), "home", kHostile)}});
  }
  tiles[7].regions.push_back(region(0x90000, 0x40000, "home", "big"));  // the peak: tile 7 at position 700
  tiles.push_back({.logical_tile = 10, .physical_tile = 1472});         // off the card
  tiles.push_back({.logical_tile = 11, .physical_tile = 300});          // a second tile at position 300
  const std::string svg = tarn_report::card_memory_svg(memory_profile(tiles), {});
  const XmlDocument document(svg);
  ASSERT_TRUE(document.well_formed()) << svg;

  const auto cells = document.select("//s:rect/s:title");
  // 23 rows of 64 positions make 1472 cells, so 1471 is the last position on the card. Cells come
  // in position order: index 300 is row 4, position 44, as 4 * 64 + 44 = 300.
  ASSERT_EQ(cells.size(), 23u * 64u);
  EXPECT_EQ(std::count_if(cells.begin(), cells.end(), [](const std::string& t) { return t.starts_with("tile "); }), 10);
  EXPECT_EQ(cells[300].substr(0, cells[300].find('\n')), "tile 3 (physical 300, row 4, position 44)");
  // Tile 7 holds 0x8000 + 0x40000 = 0x48000 bytes, which is 294912 or 288 KiB.
  EXPECT_NE(cells[700].find("\n294912 bytes in use in 2 regions"), std::string::npos);
  EXPECT_EQ(cells[1], "physical position 1: no tile in the profile");

  // The peak's outline sits around cell 700: row 10, position 60.
  const auto outline_x = document.select("//s:rect[@stroke='#e6194b' and @fill='none'][1]/@x");
  const auto outline_y = document.select("//s:rect[@stroke='#e6194b' and @fill='none'][1]/@y");
  ASSERT_FALSE(outline_x.empty());
  // Cells are 17 apart from an origin of (44, 76), and the outline starts 2 outside its cell, here
  // at x 1062 and y 244.
  EXPECT_DOUBLE_EQ(std::stod(outline_x[0]), 44 + 60 * 17 - 2);
  EXPECT_DOUBLE_EQ(std::stod(outline_y[0]), 76 + 10 * 17 - 2);
  const auto texts = document.select("//s:text");
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "Tile memory in use: 12 tiles, peak tile 7 (physical 700) with 288 KiB of 624 KiB"),
            texts.end());
  EXPECT_NE(
      std::find(texts.begin(), texts.end(), "not drawn: 1 tiles outside the card, 1 tiles at an occupied position"),
      texts.end());
}

}  // namespace
