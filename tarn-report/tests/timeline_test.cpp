#include "tarn/report/timeline.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using tarn_report::PlacedSample;
using tarn_report::TileTimeline;
using tarn_report::TimeBase;

constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFu;

TimeBase base_of(std::uint64_t clock_hz) {
  auto base = tarn_report::time_base(clock_hz);
  EXPECT_TRUE(base.has_value());
  return *base;
}

TEST(TimeBase, FewestFractionBitsAndDecimalsWhoseTickIsAtMostOneCycle) {
  struct Case {
    std::uint64_t clock_hz;
    unsigned fraction_bits;
    unsigned decimals;
  };
  const Case cases[] = {
      {1, 0, 0},
      {1'000'000, 0, 0},
      {1'000'001, 1, 1},
      {100'000'000, 7, 2},
      {1'000'000'000, 10, 3},
      {1'330'000'000, 11, 4},
      {1'000'000'000'000, 20, 6},
      {std::numeric_limits<std::uint64_t>::max(), 20, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_of(c.clock_hz).fraction_bits, c.fraction_bits) << c.clock_hz;
    EXPECT_EQ(base_of(c.clock_hz).decimals, c.decimals) << c.clock_hz;
  }
}

TEST(TimeBase, ZeroHertzIsRefused) {
  const auto base = tarn_report::time_base(0);
  ASSERT_FALSE(base.has_value());
  EXPECT_EQ(base.error().message(), "profile clock_hz is 0: cycles cannot be turned into time");
}

TEST(Microseconds, ExactBinaryFractionsAtSeveralClocksAndAtTheCounterLimits) {
  struct Case {
    std::uint64_t cycles;
    std::uint64_t clock_hz;
    std::string expected;
  };
  const Case cases[] = {
      {0, 1'000'000'000, "0"},
      {1, 1'000'000'000, "0.0009765625"},  // 1 ns rounded down to 2^-10 us
      {kMaxU32, 1'000'000'000, "4294967.294921875"},
      {kMaxU32 + 1, 1'000'000'000, "4294967.2958984375"},  // one cycle after a wrap
      // (2^32 - 1) / 1.5 GHz = 2863311.53 us, rounded down to 2^-11 us.
      {kMaxU32, 1'500'000'000, "2863311.52978515625"},
      {kMaxU32 + 1, 1'330'000'000, "3229298.71875"},
      {1, 3, "333333"},  // one cycle of 3 Hz: a third of a second, whole microseconds
      {kMaxU32, 1, "4294967295000000"},
      // The largest cycle count at 1 Hz needs more than 64 bits of microseconds.
      {std::numeric_limits<std::uint64_t>::max(), 1, "18446744073709551615000000"},
      // Long runs keep every digit: 2^63 cycles at 1.33 GHz.
      {std::uint64_t{1} << 63, 1'330'000'000, "6934866193123891.5849609375"},
      // The finest tick, 2^-20 us, takes 20 digits.
      {1, 1'000'000'000'000, "0.00000095367431640625"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarn_report::microseconds(c.cycles, base_of(c.clock_hz)), c.expected) << c.cycles << " @ " << c.clock_hz;
  }
}

TEST(Microseconds, DurationsAreDifferencesOfRoundedTimesSoSlicesMeet) {
  const auto base = base_of(1'330'000'000);
  // 1.33 GHz, ticks of 2^-11 us: cycle 1 is tick 1 (1.54 rounded down),
  // cycle 2 is tick 3 (3.08).
  std::string first;
  tarn_report::append_microseconds_between(first, 1, 2, base);
  EXPECT_EQ(first, "0.0009765625");  // 2 ticks
  std::string backwards;
  tarn_report::append_microseconds_between(backwards, 2, 1, base);
  EXPECT_EQ(backwards, "0");
}

TEST(Nanoseconds, RoundedDownOnceAndEmptyPast64Bits) {
  EXPECT_EQ(tarn_report::nanoseconds(kMaxU32, 1'000'000'000), kMaxU32);  // exact at 1 GHz
  EXPECT_EQ(tarn_report::nanoseconds(4, 1'330'000'000), 3u);             // 3.0075 ns
  EXPECT_EQ(tarn_report::nanoseconds(3, 1'330'000'000), 2u);             // 2.2556 ns
  EXPECT_EQ(tarn_report::nanoseconds(kMaxU32, 1), kMaxU32 * 1'000'000'000ull);
  EXPECT_EQ(tarn_report::nanoseconds(std::uint64_t{1} << 35, 1), std::nullopt);
  EXPECT_EQ(tarn_report::nanoseconds(1, 0), std::nullopt);
}

TEST(SampleCycles, AnEndBelowItsStartIsOneWrap) {
  EXPECT_EQ(tarn_report::sample_cycles(11, 23), 12u);
  EXPECT_EQ(tarn_report::sample_cycles(0xFFFFFFF0u, 0x10u), 0x20u);
  EXPECT_EQ(tarn_report::sample_cycles(0, 0xFFFFFFFFu), 0xFFFFFFFFu);
  EXPECT_EQ(tarn_report::sample_cycles(5, 5), 0u);
}

TEST(TileTimeline, UnwrapsWithinAndBetweenSamples) {
  TileTimeline timeline;
  EXPECT_EQ(timeline.place(0xFFFFFF00u, 0xFFFFFFFFu), (PlacedSample{0xFFFFFF00u, kMaxU32}));
  // The counter wraps inside the next sample...
  EXPECT_EQ(timeline.place(0xFFFFFFFFu, 0x10u), (PlacedSample{kMaxU32, kMaxU32 + 0x11}));
  // ... then between two samples.
  EXPECT_EQ(timeline.place(0x20u, 0x30u), (PlacedSample{kMaxU32 + 0x21, kMaxU32 + 0x31}));
}

TEST(TileTimeline, SharedBoundariesAndGapsKeepTheirPlace) {
  TileTimeline timeline;
  EXPECT_EQ(timeline.place(11, 23), (PlacedSample{11, 23}));
  EXPECT_EQ(timeline.place(23, 47), (PlacedSample{23, 47}));
  EXPECT_EQ(timeline.place(50, 50), (PlacedSample{50, 50}));
  // A step forward of 2^31 - 1 cycles is still a step forward.
  EXPECT_EQ(timeline.place(50 + 0x7FFFFFFFu, 60 + 0x7FFFFFFFu), (PlacedSample{50 + 0x7FFFFFFFull, 60 + 0x7FFFFFFFull}));
}

TEST(TileTimeline, AStartBeforeThePreviousEndIsLeftUnplacedAndChangesNothing) {
  TileTimeline timeline;
  ASSERT_TRUE(timeline.place(1000, 2000));
  EXPECT_EQ(timeline.place(1999, 2500), std::nullopt);             // one cycle back
  EXPECT_EQ(timeline.place(2000 + 0x80000000u, 5), std::nullopt);  // half the range ahead is as far back
  EXPECT_EQ(timeline.place(2000, 2100), (PlacedSample{2000, 2100}));
}

}  // namespace
