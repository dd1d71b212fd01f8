// The threads that the card-scale work runs on: the caller's own and
// count - 1 std::jthreads, all running one loop that claims work items
// until none is left. How the items are claimed and merged is the caller's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace tarn_runtime::detail {

// `requested` threads, or the hardware's count for 0; never more than
// there are items to share, and at least one.
[[nodiscard]] inline std::size_t worker_count(std::size_t requested, std::size_t items) {
  const std::size_t threads =
      requested != 0 ? requested : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(1, items));
}

// Runs `work()` on `threads` threads, the caller's among them, and returns
// once every one has returned. `work` must not throw.
template <class Work>
void run_on_threads(std::size_t threads, Work& work) {
  std::vector<std::jthread> workers;
  workers.reserve(threads - 1);
  for (std::size_t n = 1; n < threads; ++n) workers.emplace_back([&work] { work(); });
  work();
}

}  // namespace tarn_runtime::detail
