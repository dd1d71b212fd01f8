/*
 * Writes times, counts, shares and byte sizes as short texts with a unit, mostly to four
 * significant digits. The sign, zero, NaN and infinity are settled in `signed_text`, so the
 * formatters it calls see finite positive magnitudes only. Those round first and pick the unit
 * afterwards, and the functions for changes add a plus sign to the finished text.
 */
#include "tarn/report/readable.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace tarn_report {
namespace {

// `value` with `digits` significant digits in fixed notation: value is at
// least 1 and below 10^digits once rounded.
std::string significant(double value, int digits) {
  // Each digit before the point beyond the first costs a decimal: 123.4 with four digits passes 10
  // and 100, which leaves one decimal.
  int decimals = digits - 1;
  for (double limit = 10.0; decimals > 0 && value >= limit; limit *= 10.0) --decimals;
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return {buffer, result.ptr};
}

// Rounded to four significant digits first, so that 999.96 us becomes
// 1.000 ms and not 1000.0 us.
double round_significant(double value) {
  // Zero has no logarithm to take a magnitude from.
  if (value == 0.0) return 0.0;
  // The place of the fourth digit: 0.01234567 has the magnitude 0.00001 and rounds to 0.01235.
  const double magnitude = std::pow(10.0, std::floor(std::log10(value)) - 3.0);
  return std::round(value / magnitude) * magnitude;
}

struct Unit {
  double size;
  std::string_view name;
};

// `value` (not negative, finite) in the largest unit whose size it reaches,
// `units` from the largest down; the smallest unit takes what is left.
template <std::size_t N>
std::string in_units(double value, const std::array<Unit, N>& units) {
  const double rounded = round_significant(value);
  for (const Unit& unit : units) {
    // The last unit is told by its address, since a value such as 0.5 ns is below even its size.
    if (rounded >= unit.size || &unit == &units.back()) {
      // Rounded again because the division can leave a value just under a power of ten, for which
      // `significant` would keep one decimal too many.
      return significant(round_significant(rounded / unit.size), 4).append(" ").append(unit.name);
    }
  }
  return {};
}

// The sign and the special values, around a writer of finite magnitudes.
template <class Write>
std::string signed_text(double value, std::string_view zero, std::string_view unit, Write&& write) {
  if (std::isnan(value)) return std::string("nan").append(unit);
  // Negative zero gets no sign and ends as the plain zero text.
  std::string sign = std::signbit(value) && value != 0.0 ? "-" : "";
  if (std::isinf(value)) return sign.append("inf").append(unit);
  if (value == 0.0) return std::string(zero);
  return sign.append(write(std::fabs(value)));
}

}  // namespace

std::string readable_seconds(double seconds) {
  static constexpr std::array<Unit, 4> kUnits{{{1.0, "s"}, {1e-3, "ms"}, {1e-6, "us"}, {1e-9, "ns"}}};
  return signed_text(seconds, "0 s", " s", [](double value) {
    // From 1000 s on there is no larger unit, so whole seconds are written in full: 123456.7 gives
    // "123457 s", where four digits would give "123500 s".
    if (round_significant(value) >= 1000.0) {
      char buffer[64];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::round(value), std::chars_format::fixed, 0);
      return std::string(buffer, result.ptr).append(" s");
    }
    return in_units(value, kUnits);
  });
}

std::string readable_time(double cycles, std::uint64_t clock_hz) {
  // Without a clock rate cycles can't become seconds, so they are written as a count.
  if (clock_hz == 0) {
    std::string out = readable_count(cycles);
    return out.append(" cycles");
  }
  return readable_seconds(cycles / static_cast<double>(clock_hz));
}

std::string readable_count(double count) {
  static constexpr std::array<Unit, 5> kUnits{{{1e12, "T"}, {1e9, "G"}, {1e6, "M"}, {1e3, "k"}, {1.0, ""}}};
  return signed_text(count, "0", "", [](double value) {
    // 9999 stays "9999" and 12.3456 becomes "12.35", while 25000 goes on to the units as "25.00
    // k".
    if (value < 10000.0) {
      char buffer[64];
      // Whole counts stay whole; means and the like keep four digits.
      const bool whole = value == std::floor(value);
      const auto result = whole ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0)
                                : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 4);
      return std::string(buffer, result.ptr);
    }
    return in_units(value, kUnits);
  });
}

std::string readable_share(double share) {
  return signed_text(share * 100.0, "0 %", " %", [](double percent) {
    // Below one percent four fixed decimals are kept instead, so a tiny share reads "0.0000 %" and
    // differs from a true "0 %".
    if (percent >= 1.0) return significant(round_significant(percent), 4).append(" %");
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, percent, std::chars_format::fixed, 4);
    return std::string(buffer, result.ptr).append(" %");
  });
}

std::string readable_bytes(double bytes) {
  static constexpr std::array<Unit, 4> kUnits{
      {{1024.0 * 1024 * 1024, "GiB"}, {1024.0 * 1024, "MiB"}, {1024.0, "KiB"}, {1.0, "B"}}};
  return signed_text(bytes, "0 B", " B", [](double value) {
    // 512 gives "512 B"; 1536 goes on to the units as "1.500 KiB".
    if (value < 1024.0 && value == std::floor(value)) {
      char buffer[64];
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
      return std::string(buffer, result.ptr).append(" B");
    }
    return in_units(value, kUnits);
  });
}

std::string readable_change(double base, double next) {
  // No ratio exists to a base of zero, so anything that appears there is "new".
  if (base == 0.0) return next == 0.0 ? "0 %" : "new";
  std::string text = readable_share((next - base) / base);
  // A fall already has its minus from `signed_text`: 200 to 250 reads "+25.00 %", 200 to 150
  // "-25.00 %".
  if (next > base) text.insert(0, "+");
  return text;
}

std::string readable_time_change(double cycles, std::uint64_t clock_hz) {
  std::string text = readable_time(cycles, clock_hz);
  if (cycles > 0) text.insert(0, "+");
  return text;
}

}  // namespace tarn_report
