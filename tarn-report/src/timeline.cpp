#include "tarn/report/timeline.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "tarn/base/checked.hpp"

namespace tarn_report {
namespace {

__extension__ using u128 = unsigned __int128;

constexpr unsigned kMaxFractionBits = 20;
constexpr unsigned kMaxDecimals = 6;
constexpr std::uint64_t kMicrosecondsPerSecond = 1'000'000;
constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

// Decimal digits of `value`, which may pass 64 bits.
void append_u128(std::string& out, u128 value) {
  if (value <= UINT64_MAX) {
    std::array<char, 20> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), static_cast<std::uint64_t>(value));
    out.append(digits.data(), end.ptr);
    return;
  }
  std::array<char, 40> digits{};
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + static_cast<unsigned>(value % 10));
    value /= 10;
  } while (value != 0);
  while (count > 0) out.push_back(digits[--count]);
}

constexpr u128 power_of_five(unsigned exponent) noexcept {
  u128 value = 1;
  for (unsigned i = 0; i < exponent; ++i) value *= 5;
  return value;
}

}  // namespace

tarn::Result<TimeBase> time_base(std::uint64_t clock_hz) {
  if (clock_hz == 0) return tarn::fail("profile clock_hz is 0: cycles cannot be turned into time");
  unsigned bits = 0;
  while (bits < kMaxFractionBits && (u128{kMicrosecondsPerSecond} << bits) < clock_hz) ++bits;
  unsigned decimals = 0;
  for (u128 tick = kMicrosecondsPerSecond; decimals < kMaxDecimals && tick < clock_hz; tick *= 10) ++decimals;
  return TimeBase{.clock_hz = clock_hz, .fraction_bits = bits, .decimals = decimals};
}

TimeTicks time_ticks(std::uint64_t cycles, const TimeBase& base) noexcept {
  return (static_cast<u128>(cycles) * kMicrosecondsPerSecond << base.fraction_bits) / base.clock_hz;
}

void append_tick_microseconds(std::string& out, TimeTicks ticks, const TimeBase& base) {
  const unsigned bits = base.fraction_bits;
  append_u128(out, ticks >> bits);
  const u128 fraction = ticks & ((u128{1} << bits) - 1);
  if (fraction == 0) return;
  // fraction / 2^bits = fraction * 5^bits / 10^bits: exactly `bits` digits,
  // below 10^20 (64-bit arithmetic up to 19 bits, the common case).
  std::array<char, kMaxFractionBits + 1> text{};
  text[0] = '.';
  if (bits <= 19) {
    std::uint64_t digits = static_cast<std::uint64_t>(fraction) * static_cast<std::uint64_t>(power_of_five(bits));
    unsigned count = bits;
    while (digits % 10 == 0) {
      digits /= 10;
      --count;
    }
    for (unsigned i = count; i > 0; --i) {
      text[i] = static_cast<char>('0' + digits % 10);
      digits /= 10;
    }
    out.append(text.data(), count + 1);
    return;
  }
  u128 digits = fraction * power_of_five(bits);
  unsigned count = bits;
  while (digits % 10 == 0) {
    digits /= 10;
    --count;
  }
  for (unsigned i = count; i > 0; --i) {
    text[i] = static_cast<char>('0' + static_cast<unsigned>(digits % 10));
    digits /= 10;
  }
  out.append(text.data(), count + 1);
}

void append_microseconds(std::string& out, std::uint64_t cycles, const TimeBase& base) {
  append_tick_microseconds(out, time_ticks(cycles, base), base);
}

std::string microseconds(std::uint64_t cycles, const TimeBase& base) {
  std::string out;
  append_microseconds(out, cycles, base);
  return out;
}

void append_microseconds_between(std::string& out, std::uint64_t start, std::uint64_t end, const TimeBase& base) {
  const TimeTicks first = time_ticks(start, base);
  const TimeTicks last = time_ticks(end, base);
  append_tick_microseconds(out, last > first ? last - first : 0, base);
}

std::optional<std::uint64_t> nanoseconds(std::uint64_t cycles, std::uint64_t clock_hz) noexcept {
  if (clock_hz == 0) return std::nullopt;
  // Counts of up to 2^34 cycles (minutes of a run) multiply within 64 bits:
  // the same quotient without a 128-bit division.
  if (cycles <= UINT64_MAX / kNanosecondsPerSecond) return cycles * kNanosecondsPerSecond / clock_hz;
  const u128 value = static_cast<u128>(cycles) * kNanosecondsPerSecond / clock_hz;
  if (value > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(value);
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
