// The ordered run of a card's chunks: chunks profiled on any thread in any
// order, merged into the card strictly in tile order. Private to the
// runtime's sources.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "card_assembler.hpp"
#include "card_chunk.hpp"
#include "tarn/base/error.hpp"
#include "worker_threads.hpp"

namespace tarn_runtime::card_build {

// Chunks are profiled on any thread in any order and merged strictly in
// tile order by whichever thread finds the next one ready, so the card is
// the same for any number of threads. `profile(c, chunk)` fills chunk c.
template <class Profile>
class CardRun {
 public:
  CardRun(CardAssembler& assembler, std::size_t chunks, Profile profile)
      : assembler_(assembler), profile_(std::move(profile)), chunks_(chunks), ready_(chunks_), stop_at_(chunks_) {}

  void run(std::size_t threads) {
    auto work = [this] { this->work(); };
    detail::run_on_threads(detail::worker_count(threads, chunks_), work);
  }

  // The first stop in tile order, rethrown; else its failure, if any.
  [[nodiscard]] tarn::Result<void> finish() {
    if (failure_) std::rethrow_exception(failure_);
    if (error_) return std::unexpected(*error_);
    assembler_.finish();
    return {};
  }

 private:
  void work() {
    for (;;) {
      const std::size_t c = next_.fetch_add(1);
      if (c >= chunks_) return;
      // Past a chunk that stopped, nothing is kept.
      if (c >= stop_at_.load()) continue;
      std::unique_ptr<Chunk> chunk = take_chunk();
      try {
        profile_(c, *chunk);
      } catch (...) {
        chunk->failure = std::current_exception();
      }
      if (chunk->failure || chunk->error) {
        std::size_t stop = stop_at_.load();
        while (c + 1 < stop && !stop_at_.compare_exchange_weak(stop, c + 1)) {
        }
      }
      deposit(c, std::move(chunk));
    }
  }

  // Merged chunks are reused: their tables keep their memory.
  std::unique_ptr<Chunk> take_chunk() {
    {
      const std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        auto chunk = std::move(spare_.back());
        spare_.pop_back();
        return chunk;
      }
    }
    return std::make_unique<Chunk>();
  }

  void deposit(std::size_t c, std::unique_ptr<Chunk> chunk) {
    {
      const std::lock_guard lock(mutex_);
      ready_[c] = std::move(chunk);
      if (merging_) return;
      merging_ = true;
    }
    for (;;) {
      std::unique_ptr<Chunk> next;
      {
        const std::lock_guard lock(mutex_);
        if (merged_ >= chunks_ || !ready_[merged_]) {
          merging_ = false;
          return;
        }
        next = std::move(ready_[merged_]);
        ++merged_;
      }
      // Only the merging thread reaches here, one at a time.
      if (failure_ || error_) continue;
      if (next->failure) {
        failure_ = next->failure;
        continue;
      }
      if (next->error) {
        error_ = next->error;
        continue;
      }
      try {
        assembler_.merge(*next);
        next->clear();
        const std::lock_guard lock(mutex_);
        spare_.push_back(std::move(next));
      } catch (...) {
        failure_ = std::current_exception();
        stop_at_.store(0);
      }
    }
  }

  CardAssembler& assembler_;
  Profile profile_;
  std::size_t chunks_;
  std::atomic<std::size_t> next_{0};

  std::mutex mutex_;
  std::vector<std::unique_ptr<Chunk>> ready_;
  std::vector<std::unique_ptr<Chunk>> spare_;
  std::size_t merged_{0};
  bool merging_{false};
  std::atomic<std::size_t> stop_at_;

  // The merging thread's; read by finish() once every worker has ended.
  std::exception_ptr failure_;
  std::optional<tarn::Error> error_;
};

}  // namespace tarn_runtime::card_build
