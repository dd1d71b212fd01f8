// The attribution for a terminal (attribution.txt): the card's share of
// time spent waiting, the ten synchronisations that cost the most wait, the
// ten steps that gate most often with their tile and label, and the
// critical path against the run, with figures rounded for reading.
//
//   std::cout << tarn_report::attribution_text(attribution);
#pragma once

#include <string>

#include "tarn/report/attribution.hpp"

namespace tarn_report {

[[nodiscard]] std::string attribution_text(const CardAttribution& attribution);

}  // namespace tarn_report
