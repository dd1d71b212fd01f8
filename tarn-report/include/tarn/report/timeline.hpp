// Cycle counters on a timeline: the 32-bit counter values of one tile
// unwrapped into a 64-bit cycle timeline, and cycles written as
// microseconds or nanoseconds with exact integer arithmetic.
//
//   auto base = tarn_report::time_base(samples.clock_hz());   // fails for 0 Hz
//   tarn_report::TileTimeline timeline;
//   for (std::size_t n = card.first_step(t); n < card.first_step(t) + card.tile_step_count(t); ++n) {
//     if (auto placed = timeline.place(samples.start_cycles()[n], samples.end_cycles()[n])) {
//       std::string ts = tarn_report::microseconds(placed->start, *base);
//     }
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarn/base/error.hpp"

namespace tarn_report {

// How cycle counts become microseconds. Times are whole ticks of
// 2^-fraction_bits microseconds, with the fewest bits whose tick is no
// longer than one clock cycle (1 GHz: 10 bits, 1.33 GHz: 11), so that
// distinct cycles stay distinct, and never more than 20 (about a
// picosecond). A binary fraction is what a viewer reads a JSON number
// into: written out in full, every time below 2^53 ticks reads back as
// exactly the double it was, so a slice that ends where the next begins
// still touches it after ts + dur, and after subtracting any other time.
//
// Tables that show times in decimals use `decimals`: the fewest whose last
// digit is no longer than one cycle (1 GHz: 3, 1.5 GHz: 4), at most 6.
struct TimeBase {
  std::uint64_t clock_hz{};
  unsigned fraction_bits{};
  unsigned decimals{};
  friend bool operator==(const TimeBase&, const TimeBase&) = default;
};

// The time base of a clock; a clock of 0 Hz cannot turn cycles into time.
[[nodiscard]] tarn::Result<TimeBase> time_base(std::uint64_t clock_hz);

// Whole ticks since cycle 0: cycles / clock_hz rounded down once, to a
// multiple of 2^-fraction_bits microseconds. Below 2^104 for any 64-bit
// cycle count.
__extension__ using TimeTicks = unsigned __int128;
[[nodiscard]] TimeTicks time_ticks(std::uint64_t cycles, const TimeBase& base) noexcept;

// Ticks as an exact decimal number of microseconds, with no trailing zeros
// after the point: 4294967295 cycles at 1 GHz (10 bits) give
// "4294967.294921875" (4294967.295 us rounded down to 2^-10 us).
void append_tick_microseconds(std::string& out, TimeTicks ticks, const TimeBase& base);
void append_microseconds(std::string& out, std::uint64_t cycles, const TimeBase& base);
[[nodiscard]] std::string microseconds(std::uint64_t cycles, const TimeBase& base);

// The length of [start, end) in the same ticks: the difference of the two
// rounded times, so that a slice ends exactly where the next one that starts
// at its end begins.
void append_microseconds_between(std::string& out, std::uint64_t start, std::uint64_t end, const TimeBase& base);

// cycles / clock_hz in whole nanoseconds, rounded down once per cycle
// boundary, so that touching slices share one value; exact to the cycle
// when the clock is 1 GHz or slower. Empty when it does not fit 64 bits.
[[nodiscard]] std::optional<std::uint64_t> nanoseconds(std::uint64_t cycles, std::uint64_t clock_hz) noexcept;

// Cycles that a sample spans. The counters are 32 bits wide: an end below
// the start means the counter wrapped once.
[[nodiscard]] constexpr std::uint32_t sample_cycles(std::uint32_t start_cycle, std::uint32_t end_cycle) noexcept {
  return static_cast<std::uint32_t>(end_cycle - start_cycle);
}

// A sample on a tile's 64-bit timeline.
struct PlacedSample {
  std::uint64_t start{};
  std::uint64_t end{};
  friend bool operator==(const PlacedSample&, const PlacedSample&) = default;
};

// Unwraps one tile's samples, taken in step order. The first sample starts
// at its raw counter value. Each later start is placed at or after the end
// of the sample before it: a raw start below that end means the counter
// wrapped in between, as long as the step forward is less than half the
// counter range (2^31 cycles). A start that lies further back can only be
// a sample out of order or a corrupted counter; placing it would overlap
// the slice before it, so it is left unplaced (and the timeline does not
// move) for the caller to count.
class TileTimeline {
 public:
  [[nodiscard]] std::optional<PlacedSample> place(std::uint32_t start_cycle, std::uint32_t end_cycle) noexcept;

 private:
  std::optional<std::uint64_t> end_;  // end of the last placed sample
};

}  // namespace tarn_report
