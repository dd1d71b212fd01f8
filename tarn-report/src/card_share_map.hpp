// The card's share maps as an element for the report page, which holds
// both maps inline.
#pragma once

#include <string>

#include "svg_writer.hpp"
#include "tarn/report/card_share_svg.hpp"

namespace tarn_report::detail {

[[nodiscard]] std::string card_share_svg(const CardAttribution& attribution, CardShare share, SvgForm form);

// The top of the colour scale for shares up to `largest`: the first of
// 0.1 %, 0.2 %, 0.5 %, 1 % .. 50 %, 100 % that is not below it.
[[nodiscard]] double share_scale_top(double largest) noexcept;

}  // namespace tarn_report::detail
