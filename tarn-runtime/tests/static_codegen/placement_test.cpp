#include "static_codegen/placement.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tarn/base/error.hpp"

namespace {

using tarn_runtime::static_codegen::detail::place_words;
using tarn_runtime::static_codegen::detail::PlacementMessages;
using tarn_runtime::static_codegen::detail::round_up_to_word;

constexpr PlacementMessages kMessages{
    .count_subject = "table entry count", .size_overflow = "size overflow", .address_overflow = "address overflow"};

TEST(PlaceWords, EndsAfterTheWordsUpToTheLastAddress) {
  EXPECT_EQ(place_words(0x53004, 3, kMessages), 0x53010u);
  EXPECT_EQ(place_words(0x53004, 0, kMessages), 0x53004u);
  EXPECT_EQ(place_words(0xFFFFFFF3, 3, kMessages), 0xFFFFFFFFu);
}

// Each quantity that does not fit fails by its own name; none of them wraps.
TEST(PlaceWords, OverflowsAreNamedErrors) {
  const auto out_of_range = [](const std::string& message) {
    return tarn::Error(tarn::ErrorKind::OutOfRange, message);
  };
  EXPECT_EQ(place_words(0, std::size_t{1} << 32, kMessages).error(),
            out_of_range("table entry count 4294967296 does not fit in 32 bits"));
  EXPECT_EQ(place_words(0, std::size_t{1} << 30, kMessages).error(), out_of_range("size overflow"));
  EXPECT_EQ(place_words(0xFFFFFFF4, 3, kMessages).error(), out_of_range("address overflow"));
}

TEST(RoundUpToWord, RoundsUpAndStopsInsteadOfWrapping) {
  EXPECT_EQ(round_up_to_word(0x53001), 0x53004u);
  EXPECT_EQ(round_up_to_word(0x53004), 0x53004u);
  EXPECT_EQ(round_up_to_word(0xFFFFFFFC), 0xFFFFFFFCu);
  EXPECT_THROW((void)round_up_to_word(0xFFFFFFFD), tarn::InternalError);
}

}  // namespace
