// A double as JSON, for diff.json and the thresholds diff.txt states.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace tarn_report::detail {

// The shortest text that reads back as the same value; null for a value
// that is not finite.
[[nodiscard]] inline std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return {buffer, result.ptr};
}

}  // namespace tarn_report::detail
