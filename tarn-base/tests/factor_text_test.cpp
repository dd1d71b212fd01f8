// The factors and tile lists of `tarn demo --slow` and the replay's
// changes: what each reads, and what it refuses. The callers' own tests
// hold their messages around these.
#include "tarn/base/factor_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tarn::text::Fraction;
using tarn::text::TileRange;

TEST(FactorText, DecimalsAndFractionsInLowestTerms) {
  const std::vector<std::pair<std::string, std::optional<Fraction>>> cases{
      {"2", Fraction{2, 1}},
      {"0.5", Fraction{1, 2}},
      {"1.25", Fraction{5, 4}},
      {"017", Fraction{17, 1}},
      {"0", Fraction{0, 1}},
      {"64.000000000", Fraction{64, 1}},
      {"0.015625", Fraction{1, 64}},
      {"4/6", Fraction{2, 3}},
      {"1/64", Fraction{1, 64}},
      {"4294967295/1", Fraction{4294967295u, 1}},
      {"", std::nullopt},
      {"-2", std::nullopt},
      {"+2", std::nullopt},
      {".5", std::nullopt},
      {"2.", std::nullopt},
      {"1e3", std::nullopt},
      {"0.0000000001", std::nullopt},  // ten decimals
      {"4294967296", std::nullopt},    // past 32 bits
      {"4294967295.5", std::nullopt},  // 8589934591/2: its numerator past 32 bits
      {"1/0", std::nullopt},
      {"1/2/3", std::nullopt},
      {"/2", std::nullopt},
      {"0.5/2", std::nullopt},
  };
  for (const auto& [text, factor] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tarn::text::parse_factor(text), factor);
  }
}

TEST(FactorText, TileListsAsAscendingRangesThatDoNotTouch) {
  using Ranges = std::vector<TileRange>;
  const std::vector<std::pair<std::string, Ranges>> good{
      {"5", {{5, 5}}},
      {"17,5,100-103", {{5, 5}, {17, 17}, {100, 103}}},
      {"5,6,4-5,9-12,10", {{4, 6}, {9, 12}}},
      {"3-3", {{3, 3}}},
  };
  for (const auto& [text, ranges] : good) {
    SCOPED_TRACE(text);
    const auto parsed = tarn::text::parse_tile_list(text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
    if (!parsed) continue;
    EXPECT_EQ(*parsed, ranges);
  }
  const std::vector<std::pair<std::string, std::string>> bad{
      {"", "tiles \"\" are not a list of tiles and ranges such as 5,17,100-103"},
      {"5,,6", "tiles \"5,,6\" are not a list of tiles and ranges such as 5,17,100-103"},
      {"5-", "tiles \"5-\" are not a list of tiles and ranges such as 5,17,100-103"},
      {"-5", "tiles \"-5\" are not a list of tiles and ranges such as 5,17,100-103"},
      {"1-2-3", "tiles \"1-2-3\" are not a list of tiles and ranges such as 5,17,100-103"},
      {"9-3,x", "tiles 9-3 run backwards"},  // the first fault found
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    const auto parsed = tarn::text::parse_tile_list(text);
    EXPECT_FALSE(parsed.has_value());
    if (parsed) continue;
    EXPECT_EQ(parsed.error().message(), message);
  }
}

}  // namespace
