// How long to make a list of records before reading it: the longest of
// the last few lists of its kind, since counting a list of records first
// would walk their content twice.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

namespace tarn_capture::detail {

// The lengths of the last lists of one kind of record. Lists of a kind
// alternate in length (a GEMM phase's commands, then a GeLU's): starting
// from the longest of the last few, the longer one never grows midway,
// which would move every record read so far.
struct RecentLengths {
  std::array<std::size_t, 4> lengths{};
  std::size_t next = 0;
  void add(std::size_t length) {
    lengths[next] = length;
    next = (next + 1) % lengths.size();
  }
  [[nodiscard]] std::size_t longest() const { return *std::ranges::max_element(lengths); }
};

}  // namespace tarn_capture::detail
