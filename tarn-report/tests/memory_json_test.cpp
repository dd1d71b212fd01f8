/*
 * Writes memory profiles as JSON and reads them back with an independent parser, so that the
 * writer is checked against the format and not against itself. The values sit at the limits:
 * largest integers, empty and missing fields, control characters and broken UTF-8. A stream that
 * has already failed must come back as an error.
 */
#include "tarn/report/memory_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "report_fixtures.hpp"
#include "tarn/runtime/testing/printers.hpp"

namespace {

using nlohmann::json;
using tarn_package::memory_profile::MemoryProfile;
using tarn_package::memory_profile::MemoryRegion;
using tarn_package::memory_profile::TileMemory;

// Reads the JSON back into the records.
MemoryProfile read_back(const std::string& text) {
  // The parser throws on malformed JSON and on invalid UTF-8, so getting past this line already
  // shows that the text is valid.
  const auto document = json::parse(text);
  MemoryProfile profile{.memory_base = document.at("memory_base"), .memory_size = document.at("memory_size")};
  for (const auto& tile : document.at("tiles")) {
    TileMemory memory{.logical_tile = tile.at("logical_tile"), .physical_tile = tile.at("physical_tile")};
    for (const auto& region : tile.at("regions")) {
      memory.regions.push_back(MemoryRegion{
          .address = region.at("address"),
          .size = region.at("size"),
          .category = region.at("category"),
          .name = region.at("name"),
          .tensor = region.at("tensor").is_null() ? std::nullopt
                                                  : std::optional<std::size_t>(region.at("tensor").get<std::size_t>()),
          .live_from = region.at("live_from"),
          .live_until = region.at("live_until")});
      // A missing key makes at() throw, but an extra one would go unnoticed without this count.
      EXPECT_EQ(region.size(), 7u);
    }
    profile.tiles.push_back(std::move(memory));
  }
  return profile;
}

TEST(MemoryJson, EveryFieldRoundTripsExactly) {
  using tarn_report::testing::region;
  // The largest std::size_t does not fit a double exactly, so these values survive only if they
  // are written and read as integers.
  auto hostile = region(0xFFFFFFFFu, 0xFFFFFFFFu, "exchange_staging", "a \"b\" \\ c\n\x01 d \xE2\x82\xAC", 7,
                        std::numeric_limits<std::size_t>::max());
  hostile.tensor = std::numeric_limits<std::size_t>::max();
  // A missing tensor must be written as null, which is different from tensor 0.
  auto untensored = region(0x4C000, 0, "home", "");
  untensored.tensor = std::nullopt;
  // The second tile has no regions, and its two numbers differ so that swapping them would show.
  const auto profile = tarn_report::testing::memory_profile({
      TileMemory{.logical_tile = 0, .physical_tile = 0, .regions = {hostile, untensored}},
      TileMemory{.logical_tile = 1471, .physical_tile = 63},
  });
  std::ostringstream out;
  ASSERT_TRUE(tarn_report::write_memory_json(profile, out).has_value());
  EXPECT_EQ(read_back(out.str()), profile);
  // JSON's short escapes where it has them, \u00XX for the other controls.
  EXPECT_NE(out.str().find(R"("name":"a \"b\" \\ c\n\u0001 d )"
                           "\xE2\x82\xAC\""),
            std::string::npos)
      << out.str();
}

TEST(MemoryJson, InvalidUtf8IsReplacedAndAFailingStreamIsReported) {
  // 0xFF is never valid in UTF-8, and 0xC3 opens a sequence of two bytes that the end of the
  // string cuts off. Each is replaced by one U+FFFD.
  const auto profile = tarn_report::testing::memory_profile(
      {TileMemory{.regions = {tarn_report::testing::region(0x60000, 4, "home\xFF", "x\xC3")}}});
  std::ostringstream out;
  ASSERT_TRUE(tarn_report::write_memory_json(profile, out).has_value());
  const auto back = read_back(out.str());
  EXPECT_EQ(back.tiles[0].regions[0].category, "home\xEF\xBF\xBD");
  EXPECT_EQ(back.tiles[0].regions[0].name, "x\xEF\xBF\xBD");

  std::ostringstream broken;
  // Output to a failed stream is dropped silently, so the writer has to look at the stream's state
  // to notice.
  broken.setstate(std::ios::failbit);
  const auto failed = tarn_report::write_memory_json(profile, broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "could not write the memory profile: the output stream failed");
  EXPECT_EQ(failed.error().kind(), tarn::ErrorKind::Io);
}

}  // namespace
