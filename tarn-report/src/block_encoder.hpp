// Encoding the binary trace's blocks (block_planner.hpp) into packets: each
// segment's sequence set-up, then a TYPE_SLICE_BEGIN and a TYPE_SLICE_END
// packet per placed sample, the segments of a row interleaved slice by
// slice, gathered into chunks that go out deflated as compressed packets
// (or as they stand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "block_planner.hpp"
#include "tarn/base/error.hpp"
#include "tarn/report/trace.hpp"
#include "tarn/report/trace_source.hpp"

namespace tarn_report::detail {

// The uuid of the root track "tarn profile", parent of every tile's track.
inline constexpr std::uint64_t kRootTrack = 1;

class BlockEncoder {
 public:
  // `order` is the tracks' physical order, which segments' positions index.
  BlockEncoder(TraceSource& source, const std::vector<std::size_t>& order, bool compress);
  ~BlockEncoder();
  BlockEncoder(const BlockEncoder&) = delete;
  BlockEncoder& operator=(const BlockEncoder&) = delete;

  // Appends the block's packets to `out` and counts its slices and unplaced
  // samples into `counts`. Fails when a time passes 2^64 ns.
  [[nodiscard]] tarn::Result<void> encode(const Block& block, std::string& out, TraceSummary& counts);

 private:
  // The encoder's buffers and tables, with the hot per-slice code, all in
  // one translation unit.
  class Writer;
  std::unique_ptr<Writer> writer_;
};

}  // namespace tarn_report::detail
