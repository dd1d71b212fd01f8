// Figures for people: about four significant digits, in a unit chosen so
// that the number reads at a glance. The text reports and the page use
// these; the CSV and JSON outputs keep exact values.
//
//   readable_time(184138156, 1'000'000'000)  -> "184.1 ms"
//   readable_seconds(0.8548279)               -> "854.8 ms"
//   readable_share(0.123456)                  -> "12.35 %"
//   readable_count(1474944)                   -> "1.475 M"
//   readable_bytes(628'992)                   -> "614.3 KiB"
#pragma once

#include <cstdint>
#include <string>

namespace tarn_report {

// A time in s, ms, us or ns: the largest unit in which it is at least 1,
// with four significant digits ("1.000 ms", "12.35 us", "850.0 ns"); times
// of 1000 s and more in whole seconds. 0 is "0 s"; a negative time keeps
// its sign. Not a number or an infinity is written as such ("nan s").
[[nodiscard]] std::string readable_seconds(double seconds);

// Cycles at `clock_hz` as a time; a clock of 0 Hz gives the cycles instead
// ("1.235 M cycles").
[[nodiscard]] std::string readable_time(double cycles, std::uint64_t clock_hz);

// A count: exact below 10 000 ("9999"), above with four significant digits
// and k, M, G or T ("12.35 k", "1.475 M").
[[nodiscard]] std::string readable_count(double count);

// A share from 0 to 1 as a percentage with four significant digits at most
// and never more than four decimals ("12.35 %", "0.0500 %", "100.0 %");
// exactly 0 is "0 %".
[[nodiscard]] std::string readable_share(double share);

// Bytes in B, KiB, MiB or GiB ("512 B", "614.3 KiB").
[[nodiscard]] std::string readable_bytes(double bytes);

// Changes, signed: from `base` to `next` relative to base ("+50.00 %",
// "-12.50 %", "0 %", and "new" from a base of 0), and a change of time in
// cycles at `clock_hz` ("+1.500 ms", "-20.00 us", "0 s").
[[nodiscard]] std::string readable_change(double base, double next);
[[nodiscard]] std::string readable_time_change(double cycles, std::uint64_t clock_hz);

}  // namespace tarn_report
