/*
 * Sorts track numbers rather than the tracks themselves: tracks on physical tiles 5, 2 and 5 give
 * the order 1, 0, 2.
 */
#include "physical_order.hpp"

#include <algorithm>
#include <numeric>

namespace tarn_report::detail {

std::vector<std::size_t> physical_order(const TraceSource& source) {
  std::vector<std::size_t> order(source.track_count());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    return source.physical_tile(left) < source.physical_tile(right);
  });
  return order;
}

}  // namespace tarn_report::detail
