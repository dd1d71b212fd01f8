// Work shared by threads and merged in order: the one runner behind every
// parallel loop of tarn whose result must not depend on the thread count.
//
// Items 0, 1, 2, ... are claimed one at a time, in order, under the
// runner's lock (`claim` says whether item n exists and may prepare it);
// each claimed item is made on whichever thread claimed it (`make`, in
// parallel), and handed to `merge` strictly in item order, on one thread at
// a time. Slots (the items' buffers) are reused once merged, so a run of
// many items allocates a few. The first failure in item order wins,
// whichever thread met it first: a tarn::Error returned by `make` or
// `merge`, or an exception thrown by `claim`, `make` or `merge`, which is
// rethrown from run_ordered once every thread has returned. Nothing after a
// failed item is merged, and no item after it is claimed. The runner's own
// failures (no memory for a slot, or a WorkerState that throws) stop the
// run too and are rethrown on the caller's thread, unless an item failed
// first; no exception ever leaves a worker thread.
//
//   struct Chunk { std::string text; };
//   auto done = tarn::run_ordered<Chunk>(
//       {.threads = 0, .window = 4},
//       [&](std::size_t n, Chunk&) { return n < chunks; },
//       [&](std::size_t n, Chunk& chunk, tarn::NoWorkerState&) -> tarn::Result<void> { return fill(n, chunk.text); },
//       [&](std::size_t, Chunk& chunk) -> tarn::Result<void> { out << chunk.text; chunk.text.clear(); return {}; });
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tarn/base/error.hpp"

namespace tarn {

// `requested` threads, or the hardware's count for 0; never more than
// there are items to share, and at least one.
[[nodiscard]] inline std::size_t worker_count(std::size_t requested, std::size_t items) {
  const std::size_t threads =
      requested != 0 ? requested : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(1, items));
}

// Runs `work()` on `threads` threads, the caller's among them, and returns
// once every one has returned. `work` must not throw, and must get done on
// however many threads run it: a thread the system will not start (a
// process at its limits) is done without.
template <class Work>
void run_on_threads(std::size_t threads, Work& work) {
  std::vector<std::jthread> workers;
  try {
    workers.reserve(threads > 0 ? threads - 1 : 0);
    for (std::size_t n = 1; n < threads; ++n) workers.emplace_back([&work] { work(); });
  } catch (const std::exception&) {
    // std::system_error or std::bad_alloc: the threads started share the work.
  }
  work();
}

struct OrderedRunOptions {
  std::size_t threads{1};  // threads that make items, the caller's among them (0: the hardware's count)
  std::size_t window{0};   // most items claimed but not yet merged (0: no bound)
};

// The state of a thread that needs none.
struct NoWorkerState {};

namespace ordered_run_detail {

template <class Slot>
struct Made {
  std::unique_ptr<Slot> slot;
  std::optional<Error> error;
  std::exception_ptr thrown;
};

}  // namespace ordered_run_detail

// See the file's comment. `claim(n, slot)` -> bool; `make(n, slot,
// state)` -> Result<void>, with a WorkerState default-made once per thread;
// `merge(n, slot)` -> Result<void>.
template <class Slot, class WorkerState = NoWorkerState, class Claim, class Make, class Merge>
[[nodiscard]] Result<void> run_ordered(const OrderedRunOptions& options, Claim&& claim, Make&& make, Merge&& merge) {
  using Made = ordered_run_detail::Made<Slot>;
  std::mutex mutex;
  std::condition_variable merged_more;
  std::size_t claimed = 0;
  std::size_t merged = 0;
  bool closed = false;     // no further item is claimed: all were, or one failed
  bool merging = false;    // a thread is draining `ready`
  std::deque<Made> ready;  // items merged + 0, + 1, ...; an empty slot is not made yet
  std::vector<std::unique_ptr<Slot>> spare;
  // The merging thread's alone; read once every thread has returned.
  std::optional<Error> error;
  std::exception_ptr thrown;
  std::exception_ptr runner_thrown;  // under the lock

  const auto fail_at = [&](Made& made) {
    if (!error && !thrown) {
      error = std::move(made.error);
      thrown = made.thrown;
    }
  };

  // Hands item n over, and merges whatever is next in order, unless
  // another thread is merging already (it will find this one).
  const auto deposit = [&](std::size_t n, Made made) {
    {
      const std::lock_guard lock(mutex);
      if (ready.size() <= n - merged) ready.resize(n - merged + 1);
      ready[n - merged] = std::move(made);
      if (merging) return;
      merging = true;
    }
    for (;;) {
      Made next;
      std::size_t at = 0;
      {
        const std::lock_guard lock(mutex);
        if (ready.empty() || !ready.front().slot) {
          merging = false;
          return;
        }
        next = std::move(ready.front());
        ready.pop_front();
        at = merged++;
      }
      merged_more.notify_all();
      const bool failed_before = error || thrown;
      if (!failed_before) {
        if (next.error || next.thrown) {
          fail_at(next);
        } else {
          try {
            auto merged_item = merge(at, *next.slot);
            if (!merged_item) error = std::move(merged_item.error());
          } catch (...) {
            thrown = std::current_exception();
          }
        }
      }
      {
        const std::lock_guard lock(mutex);
        if (error || thrown) closed = true;
        spare.push_back(std::move(next.slot));
      }
      if (error || thrown) merged_more.notify_all();
    }
  };

  auto work = [&] {
    WorkerState state{};
    for (;;) {
      std::unique_ptr<Slot> slot;
      std::size_t n = 0;
      Made made;
      bool claim_failed = false;
      {
        std::unique_lock lock(mutex);
        if (options.window != 0) {
          merged_more.wait(lock, [&] { return closed || claimed < merged + options.window; });
        }
        if (closed) return;
        if (!spare.empty()) {
          slot = std::move(spare.back());
          spare.pop_back();
        } else {
          slot = std::make_unique<Slot>();
        }
        n = claimed;
        try {
          if (!claim(n, *slot)) {
            closed = true;
            spare.push_back(std::move(slot));
            lock.unlock();
            merged_more.notify_all();
            return;
          }
        } catch (...) {
          made.thrown = std::current_exception();
          claim_failed = true;
          closed = true;
        }
        ++claimed;
      }
      if (!claim_failed) {
        try {
          auto made_item = make(n, *slot, state);
          if (!made_item) made.error = std::move(made_item.error());
        } catch (...) {
          made.thrown = std::current_exception();
        }
        if (made.error || made.thrown) {
          // Items after a failed one would never be merged.
          const std::lock_guard lock(mutex);
          closed = true;
        }
      }
      if (made.error || made.thrown) merged_more.notify_all();
      made.slot = std::move(slot);
      deposit(n, std::move(made));
    }
  };

  // An exception leaving `work` is the runner's own: the lock is released
  // by then, and an item it held may be lost, so nothing more is claimed and
  // the run fails. A thread left merging (`merging` stays set) only makes
  // the others leave their items to it, which closing makes harmless.
  auto guarded_work = [&]() noexcept {
    try {
      work();
    } catch (...) {
      {
        const std::lock_guard lock(mutex);
        if (!runner_thrown) runner_thrown = std::current_exception();
        closed = true;
      }
      merged_more.notify_all();
    }
  };

  const std::size_t threads =
      options.threads != 0 ? options.threads : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  run_on_threads(threads, guarded_work);
  // A failed item was merged in order: every item before it was merged, so
  // it is the first failure even when the runner failed too.
  if (thrown) std::rethrow_exception(thrown);
  if (error) return std::unexpected(std::move(*error));
  if (runner_thrown) std::rethrow_exception(runner_thrown);
  return {};
}

}  // namespace tarn
