#include "tarn/base/ordered_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Slot {
  std::size_t value{};
};

// Items made out of order (later ones sleep less) still merge in order.
void jitter(std::size_t n) { std::this_thread::sleep_for(std::chrono::microseconds((n * 7919) % 300)); }

TEST(OrderedRun, MergesInItemOrderForAnyThreadCountAndWindow) {
  for (const std::size_t threads : {1uz, 2uz, 3uz, 8uz}) {
    for (const std::size_t window : {0uz, 1uz, 2uz, 5uz}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, window " + std::to_string(window));
      std::vector<std::size_t> seen;
      const auto done = tarn::run_ordered<Slot>(
          {.threads = threads, .window = window}, [](std::size_t n, Slot&) { return n < 40; },
          [&](std::size_t n, Slot& slot, tarn::NoWorkerState&) -> tarn::Result<void> {
            jitter(n);
            slot.value = n * n;
            return {};
          },
          [&](std::size_t n, Slot& slot) -> tarn::Result<void> {
            EXPECT_EQ(slot.value, n * n);
            seen.push_back(n);
            return {};
          });
      EXPECT_TRUE(done.has_value());
      EXPECT_EQ(seen.size(), 40u) << threads << " threads, window " << window;
      for (std::size_t n = 0; n < seen.size(); ++n) EXPECT_EQ(seen[n], n);
    }
  }
}

TEST(OrderedRun, TheWindowBoundsItemsClaimedButNotMerged) {
  std::atomic<std::size_t> claimed{0};
  std::atomic<std::size_t> merged{0};
  std::atomic<std::size_t> most{0};
  const auto done = tarn::run_ordered<Slot>(
      {.threads = 4, .window = 3},
      [&](std::size_t n, Slot&) {
        if (n >= 60) return false;
        const std::size_t ahead = ++claimed - merged.load();
        std::size_t seen = most.load();
        while (ahead > seen && !most.compare_exchange_weak(seen, ahead)) {
        }
        return true;
      },
      [](std::size_t n, Slot&, tarn::NoWorkerState&) -> tarn::Result<void> {
        jitter(n);
        return {};
      },
      [&](std::size_t, Slot&) -> tarn::Result<void> {
        ++merged;
        return {};
      });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(merged.load(), 60u);
  // The window, and the item being merged (taken off the window before its
  // merge is counted here).
  EXPECT_LE(most.load(), 4u);
}

// The failure of the lowest item wins, whatever its kind and wherever it
// was met, and nothing after it is merged.
TEST(OrderedRun, TheFirstFailureInItemOrderWins) {
  struct Case {
    const char* what;
    std::size_t error_in_make;   // item whose make returns an error
    std::size_t throw_in_make;   // item whose make throws
    std::size_t error_in_merge;  // item whose merge returns an error
    std::size_t throw_in_claim;  // item whose claim throws
    std::string expected;        // "error N" or "thrown N"
  };
  constexpr std::size_t kNever = 1000;
  const Case cases[] = {
      {"make error before a throw", 5, 9, kNever, kNever, "error 5"},
      {"throw before a make error", 7, 3, kNever, kNever, "thrown 3"},
      {"merge error before make errors", 20, 30, 11, kNever, "error 11"},
      {"claim throw first", 25, kNever, kNever, 4, "thrown 4"},
      {"make error before a claim throw", 2, kNever, kNever, 4, "error 2"},
  };
  for (const Case& c : cases) {
    for (const std::size_t threads : {1uz, 2uz, 4uz}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads");
      std::vector<std::size_t> seen;
      std::string outcome;
      try {
        const auto done = tarn::run_ordered<Slot>(
            {.threads = threads, .window = 4},
            [&](std::size_t n, Slot&) {
              if (n == c.throw_in_claim) throw std::runtime_error("thrown " + std::to_string(n));
              return n < 50;
            },
            [&](std::size_t n, Slot&, tarn::NoWorkerState&) -> tarn::Result<void> {
              jitter(50 - n);
              if (n == c.throw_in_make) throw std::runtime_error("thrown " + std::to_string(n));
              if (n == c.error_in_make) return tarn::fail("error " + std::to_string(n));
              return {};
            },
            [&](std::size_t n, Slot&) -> tarn::Result<void> {
              if (n == c.error_in_merge) return tarn::fail("error " + std::to_string(n));
              seen.push_back(n);
              return {};
            });
        outcome = done ? "success" : done.error().message();
      } catch (const std::runtime_error& thrown) {
        outcome = thrown.what();
      }
      EXPECT_EQ(outcome, c.expected) << c.what << ", " << threads << " threads";
      const std::size_t first = std::stoul(c.expected.substr(c.expected.find(' ') + 1));
      EXPECT_EQ(seen.size(), first) << c.what;
      for (std::size_t n = 0; n < seen.size(); ++n) EXPECT_EQ(seen[n], n);
    }
  }
}

TEST(OrderedRun, SlotsAreReusedAndEachThreadHasItsOwnState) {
  struct Counting {
    Counting() { ++count(); }
    static std::atomic<std::size_t>& count() {
      static std::atomic<std::size_t> made{0};
      return made;
    }
  };
  struct State {
    std::size_t items{0};
  };
  std::atomic<std::size_t> states_total{0};
  const std::size_t before = Counting::count();
  const auto done = tarn::run_ordered<Counting, State>(
      {.threads = 2, .window = 2}, [](std::size_t n, Counting&) { return n < 100; },
      [&](std::size_t, Counting&, State& state) -> tarn::Result<void> {
        ++state.items;
        ++states_total;
        return {};
      },
      [](std::size_t, Counting&) -> tarn::Result<void> { return {}; });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(states_total.load(), 100u);
  // At most the window's items, plus one a thread may hold while it waits.
  EXPECT_LE(Counting::count() - before, 4u);
}

// The runner's own failures (here a slot or a thread's state that cannot
// be made, as when memory runs out) come back to the caller from whichever
// thread met them: one on a worker thread used to end the process.
TEST(OrderedRun, TheRunnersOwnFailuresComeBackToTheCaller) {
  static std::thread::id caller;
  struct FragileSlot {
    FragileSlot() { throw std::bad_alloc(); }
  };
  struct StateOnTheCallerOnly {
    StateOnTheCallerOnly() {
      if (std::this_thread::get_id() != caller) throw std::bad_alloc();
    }
  };
  caller = std::this_thread::get_id();
  for (const std::size_t threads : {1uz, 3uz}) {
    EXPECT_THROW(static_cast<void>(tarn::run_ordered<FragileSlot>(
                     {.threads = threads}, [](std::size_t n, FragileSlot&) { return n < 50; },
                     [](std::size_t n, FragileSlot&, tarn::NoWorkerState&) -> tarn::Result<void> {
                       jitter(n);
                       return {};
                     },
                     [](std::size_t, FragileSlot&) -> tarn::Result<void> { return {}; })),
                 std::bad_alloc)
        << threads << " threads";
  }
  EXPECT_THROW(static_cast<void>(tarn::run_ordered<Slot, StateOnTheCallerOnly>(
                   {.threads = 3}, [](std::size_t n, Slot&) { return n < 50; },
                   [](std::size_t n, Slot&, StateOnTheCallerOnly&) -> tarn::Result<void> {
                     jitter(n);
                     return {};
                   },
                   [](std::size_t, Slot&) -> tarn::Result<void> { return {}; })),
               std::bad_alloc);
}

TEST(OrderedRun, NoItemsAndTheThreadCount) {
  std::size_t merges = 0;
  const auto done = tarn::run_ordered<Slot>(
      {.threads = 3}, [](std::size_t, Slot&) { return false; },
      [](std::size_t, Slot&, tarn::NoWorkerState&) -> tarn::Result<void> { return {}; },
      [&](std::size_t, Slot&) -> tarn::Result<void> {
        ++merges;
        return {};
      });
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(merges, 0u);
  EXPECT_EQ(tarn::worker_count(5, 2), 2u);
  EXPECT_EQ(tarn::worker_count(2, 0), 1u);
  EXPECT_GE(tarn::worker_count(0, 100), 1u);
}

}  // namespace
