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

}  // namespace tarn_report::detail
