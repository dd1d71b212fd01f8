// The diff's card map as an element for the diff page, which holds it
// inline.
#pragma once

#include <cstdint>
#include <string>

#include "svg_writer.hpp"
#include "tarn/report/diff_card_svg.hpp"

namespace tarn_report::detail {

[[nodiscard]] std::string diff_card_svg(const CardDiff& diff, SvgForm form);

// The end of the scale for relative changes up to `largest` either way:
// the first of 0.1 %, 0.2 %, 0.5 %, 1 %, 2 % .. (1, 2, 5 times a power of
// ten) that is not below it.
[[nodiscard]] double change_scale_top(double largest) noexcept;

// A change for people, signed: "+50.00 %", "-12.50 %", "0 %", and "new"
// from a base of 0.
[[nodiscard]] std::string relative_change(double base, double next);

// A change of time, signed: "+1.500 ms", "-20.00 us", "0 s".
[[nodiscard]] std::string time_change(double cycles, std::uint64_t clock_hz);

}  // namespace tarn_report::detail
