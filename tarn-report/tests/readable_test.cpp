/*
 * Pins the exact strings that the readable_* helpers return for times, cycle counts, plain counts,
 * shares and byte sizes, rounding and unit changes included.
 */
#include "tarn/report/readable.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(Readable, FiguresHaveAboutFourDigitsInAFittingUnit) {
  using tarn_report::readable_bytes;
  using tarn_report::readable_count;
  using tarn_report::readable_seconds;
  using tarn_report::readable_share;
  using tarn_report::readable_time;
  // Rounding can carry a value into the next unit: 1048575 bytes, one short of a MiB, would round
  // to 1024 KiB and so reads 1.000 MiB. 628'992 bytes are exactly 614.25 KiB, so 614.3 needs a tie
  // rounded up; rounding half to even would give 614.2. A clock of 0 Hz cannot turn cycles into
  // time, so the cycles themselves are printed.
  const std::vector<std::pair<std::string, std::string>> cases{
      {readable_seconds(0.18413815625), "184.1 ms"},
      {readable_seconds(0.8548279072265625), "854.8 ms"},
      {readable_seconds(0.00099996), "1.000 ms"},  // rounds into the next unit
      {readable_seconds(12.345e-6), "12.35 us"},
      {readable_seconds(850e-9), "850.0 ns"},
      {readable_seconds(0.75e-9), "0.750 ns"},
      {readable_seconds(3.2), "3.200 s"},
      {readable_seconds(4321.6), "4322 s"},
      {readable_seconds(0.0), "0 s"},
      {readable_seconds(-0.0125), "-12.50 ms"},
      {readable_seconds(std::numeric_limits<double>::quiet_NaN()), "nan s"},
      {readable_seconds(std::numeric_limits<double>::infinity()), "inf s"},
      {readable_time(184138156, 1'000'000'000), "184.1 ms"},
      {readable_time(1'330'000, 1'330'000'000), "1.000 ms"},
      {readable_time(12345, 0), "12.35 k cycles"},
      {readable_count(9999), "9999"},
      {readable_count(10000), "10.00 k"},
      {readable_count(1474944), "1.475 M"},
      {readable_count(2.5), "2.5"},
      {readable_count(0), "0"},
      {readable_share(0.123456), "12.35 %"},
      {readable_share(1.0), "100.0 %"},
      {readable_share(0.0005), "0.0500 %"},
      {readable_share(0.0), "0 %"},
      {readable_bytes(512), "512 B"},
      {readable_bytes(628'992), "614.3 KiB"},
      {readable_bytes(1048575), "1.000 MiB"},
      {readable_bytes(3.5 * 1024 * 1024 * 1024), "3.500 GiB"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run shows each wrong string.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
