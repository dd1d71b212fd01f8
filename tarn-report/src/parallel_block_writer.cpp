#include "parallel_block_writer.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "block_encoder.hpp"

namespace tarn_report::detail {
namespace {

void add_counts(TraceSummary& summary, const TraceSummary& counts) {
  summary.slices += counts.slices;
  summary.unplaced_samples += counts.unplaced_samples;
}

}  // namespace

// Blocks encoded on `views.size()` threads and written here in order. A
// thread takes the next block only while fewer than kWindow blocks wait to
// be written, so that memory stays at a few blocks whatever the trace.
tarn::Result<void> write_blocks_in_parallel(BlockPlanner& planner, std::vector<std::unique_ptr<TraceSource>>& views,
                                            const std::vector<std::size_t>& order, bool compress, std::ostream& out,
                                            TraceSummary& summary) {
  const std::size_t window = 2 * views.size();
  struct Slot {
    std::string bytes;
    TraceSummary counts;
    std::optional<tarn::Error> error;
    std::exception_ptr thrown;
    bool ready = false;
  };
  std::vector<Slot> slots(window);
  std::vector<std::string> spare;  // written blocks' buffers, already touched
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t claimed = 0;
  std::size_t written = 0;
  bool planned_all = false;
  bool stop = false;

  const auto work = [&](TraceSource& view) {
    std::optional<BlockEncoder> encoder;
    Block block;
    for (;;) {
      std::size_t index = 0;
      std::string bytes;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || planned_all || claimed < written + window; });
        if (stop || planned_all) return;
        bool more = false;
        try {
          more = planner.next(block);
        } catch (...) {
          slots[claimed % window].thrown = std::current_exception();
          slots[claimed % window].ready = true;
          ++claimed;
          planned_all = true;
          changed.notify_all();
          return;
        }
        if (!more) {
          planned_all = true;
          changed.notify_all();
          return;
        }
        index = claimed++;
        if (!spare.empty()) {
          bytes = std::move(spare.back());
          spare.pop_back();
        }
      }
      Slot done;
      try {
        if (!encoder) encoder.emplace(view, order, compress);
        bytes.clear();
        auto encoded = encoder->encode(block, bytes, done.counts);
        if (!encoded) done.error = encoded.error();
      } catch (...) {
        done.thrown = std::current_exception();
      }
      done.bytes = std::move(bytes);
      done.ready = true;
      std::lock_guard lock(mutex);
      slots[index % window] = std::move(done);
      changed.notify_all();
    }
  };

  std::exception_ptr thrown;
  std::optional<tarn::Error> error;
  {
    std::vector<std::jthread> threads;
    threads.reserve(views.size());
    for (auto& view : views) threads.emplace_back([&work, &view] { work(*view); });
    for (;;) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slots[written % window].ready || (planned_all && written == claimed); });
      Slot& slot = slots[written % window];
      if (!slot.ready) break;
      Slot done = std::move(slot);
      slot = Slot{};
      lock.unlock();
      if (done.thrown || done.error) {
        thrown = done.thrown;
        error = std::move(done.error);
      } else {
        out.write(done.bytes.data(), static_cast<std::streamsize>(done.bytes.size()));
        add_counts(summary, done.counts);
      }
      lock.lock();
      if (thrown || error || !out) {
        stop = true;
        changed.notify_all();
        break;
      }
      spare.push_back(std::move(done.bytes));
      ++written;
      changed.notify_all();
    }
  }  // the threads are joined here
  if (thrown) std::rethrow_exception(thrown);
  if (error) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace tarn_report::detail
