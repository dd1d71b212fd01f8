#include "tarn/report/timeline.hpp"

#include <array>

#include "tarn/base/checked.hpp"

namespace tarn_report {
namespace {

__extension__ using u128 = unsigned __int128;

constexpr unsigned kMaxDecimals = 6;
constexpr std::uint64_t kMicrosecondsPerSecond = 1'000'000;

constexpr std::uint64_t power_of_ten(unsigned exponent) noexcept {
  std::uint64_t value = 1;
  for (unsigned i = 0; i < exponent; ++i) value *= 10;
  return value;
}

// Ticks of 10^-decimals microseconds since cycle 0, rounded down. The
// product stays below 2^64 * 10^12 < 2^104.
u128 ticks(std::uint64_t cycles, const TimeBase& base) noexcept {
  const u128 per_second = kMicrosecondsPerSecond * power_of_ten(base.decimals);
  return static_cast<u128>(cycles) * per_second / base.clock_hz;
}

void append_u128(std::string& out, u128 value) {
  std::array<char, 40> digits{};
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + static_cast<unsigned>(value % 10));
    value /= 10;
  } while (value != 0);
  while (count > 0) out.push_back(digits[--count]);
}

// `value` ticks as a decimal number with `decimals` digits after the point.
void append_ticks(std::string& out, u128 value, unsigned decimals) {
  const std::uint64_t unit = power_of_ten(decimals);
  append_u128(out, value / unit);
  if (decimals == 0) return;
  out.push_back('.');
  auto fraction = static_cast<std::uint64_t>(value % unit);
  std::array<char, kMaxDecimals> digits{};
  for (unsigned i = decimals; i > 0; --i) {
    digits[i - 1] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out.append(digits.data(), decimals);
}

}  // namespace

tarn::Result<TimeBase> time_base(std::uint64_t clock_hz) {
  if (clock_hz == 0) return tarn::fail("profile clock_hz is 0: cycles cannot be turned into time");
  unsigned decimals = 0;
  while (decimals < kMaxDecimals && kMicrosecondsPerSecond * power_of_ten(decimals) < clock_hz) ++decimals;
  return TimeBase{.clock_hz = clock_hz, .decimals = decimals};
}

void append_microseconds(std::string& out, std::uint64_t cycles, const TimeBase& base) {
  append_ticks(out, ticks(cycles, base), base.decimals);
}

std::string microseconds(std::uint64_t cycles, const TimeBase& base) {
  std::string out;
  append_microseconds(out, cycles, base);
  return out;
}

void append_microseconds_between(std::string& out, std::uint64_t start, std::uint64_t end, const TimeBase& base) {
  const u128 first = ticks(start, base);
  const u128 last = ticks(end, base);
  append_ticks(out, last > first ? last - first : 0, base.decimals);
}

std::optional<PlacedSample> TileTimeline::place(std::uint32_t start_cycle, std::uint32_t end_cycle) noexcept {
  std::uint64_t start = start_cycle;
  if (end_) {
    const auto forward = static_cast<std::uint32_t>(start_cycle - static_cast<std::uint32_t>(*end_));
    if (forward >= (std::uint32_t{1} << 31)) return std::nullopt;
    const auto placed = tarn::checked_add(*end_, std::uint64_t{forward});
    if (!placed) return std::nullopt;
    start = *placed;
  }
  const auto end = tarn::checked_add(start, std::uint64_t{sample_cycles(start_cycle, end_cycle)});
  if (!end) return std::nullopt;
  end_ = *end;
  return PlacedSample{.start = start, .end = *end};
}

}  // namespace tarn_report
