// Order statistics of step cycles, shared by the kernel summary and the
// diff so that both report the same median of the same steps.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn_report::detail {

// The median, the mean of the two middle values for an even count; 0 for
// none. Reorders `values`.
inline double median(std::vector<std::uint32_t>& values) {
  if (values.empty()) return 0.0;
  const std::size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
  return (lower + upper) / 2.0;
}

// The nearest-rank percentile (0 < p <= 100); 0 for none. Reorders `values`.
inline double percentile(std::vector<std::uint32_t>& values, double p) {
  if (values.empty()) return 0.0;
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  rank = std::clamp<std::size_t>(rank, 1, values.size()) - 1;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
  return values[rank];
}

}  // namespace tarn_report::detail
