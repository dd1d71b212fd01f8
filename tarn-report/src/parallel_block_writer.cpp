#include "parallel_block_writer.hpp"

#include <atomic>
#include <optional>
#include <string>

#include "block_encoder.hpp"
#include "tarn/base/ordered_run.hpp"

namespace tarn_report::detail {

// Blocks planned in order, encoded on `views.size()` threads (one view and
// one encoder each) and written in order by whichever thread finds the next
// one ready, on tarn-base's ordered runner. A thread takes the next block
// only while fewer than two per thread wait to be written, so that memory
// stays at a few blocks whatever the trace; a written block's buffer,
// already touched, serves the next.
tarn::Result<void> write_blocks_in_parallel(BlockPlanner& planner, std::vector<std::unique_ptr<TraceSource>>& views,
                                            const std::vector<std::size_t>& order, bool compress, std::ostream& out,
                                            TraceSummary& summary) {
  struct Slot {
    Block block;
    std::string bytes;
    TraceSummary counts;
  };
  struct Worker {
    std::optional<BlockEncoder> encoder;
  };
  std::atomic<std::size_t> next_view{0};
  bool stream_failed = false;
  const auto done = tarn::run_ordered<Slot, Worker>(
      {.threads = views.size(), .window = 2 * views.size()},
      [&](std::size_t, Slot& slot) { return planner.next(slot.block); },
      [&](std::size_t, Slot& slot, Worker& worker) -> tarn::Result<void> {
        if (!worker.encoder) {
          const std::size_t view = next_view++;
          if (view >= views.size()) tarn::internal_error("more trace writer threads than views of the source");
          worker.encoder.emplace(*views[view], order, compress);
        }
        slot.bytes.clear();
        slot.counts = {};
        return worker.encoder->encode(slot.block, slot.bytes, slot.counts);
      },
      [&](std::size_t, Slot& slot) -> tarn::Result<void> {
        out.write(slot.bytes.data(), static_cast<std::streamsize>(slot.bytes.size()));
        summary.slices += slot.counts.slices;
        summary.unplaced_samples += slot.counts.unplaced_samples;
        if (!out) {
          stream_failed = true;
          return tarn::fail(tarn::ErrorKind::Io, "the trace's output stream failed");
        }
        return {};
      });
  // A failed stream is the caller's to report, as it is on one thread.
  if (!done && stream_failed) return {};
  return done;
}

}  // namespace tarn_report::detail
