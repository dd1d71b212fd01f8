// How the binary trace's tracks are cut into blocks that threads encode:
// tracks in bands of neighbours, a band in rows of segments, a segment a
// run of one track's samples with the timeline it starts from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarn/report/timeline.hpp"
#include "tarn/report/trace_source.hpp"

namespace tarn_report::detail {

// The tracks go out in blocks, each block encoded on a thread of its own.
// Tracks are taken in bands of kBandTracks neighbours, and a band in rows:
// each of its tracks' next kSegmentSamples samples. A row's pieces of track
// (segments) are written interleaved, a slice of each in turn: neighbouring
// tiles mostly run the same steps, so that deflate finds each packet's
// near twin a few hundred bytes back instead of a whole tile back, beyond its
// window. Each segment is a packet sequence of its own, so that blocks share
// no state and the bytes do not depend on which thread wrote them.
inline constexpr std::size_t kBandTracks = 16;
inline constexpr std::size_t kSegmentSamples = 1024;
inline constexpr std::size_t kBlockSamples = 8192;  // a block takes rows until it holds this many
inline constexpr std::size_t kBlockTracks = 256;    // or this many segments (tracks with few or no samples)

struct Segment {
  std::size_t position{};  // the track's place in the physical order
  std::size_t first{};     // its first sample in this segment
  std::size_t end{};       // one past its last
  TileTimeline timeline;   // as it stands before `first`
  std::uint64_t sequence_id{};
};

// Segments in rows: the segments of one row are interleaved.
struct Block {
  std::vector<Segment> segments;
  std::vector<std::size_t> row_ends;  // one past each row's last segment

  void clear() {
    segments.clear();
    row_ends.clear();
  }
};

// Cuts the tracks, in physical order, into blocks. Placing a segment's
// first sample needs the timeline of the samples before it on its track:
// the planner walks their raw cycles, a small part of writing them.
class BlockPlanner {
 public:
  BlockPlanner(TraceSource& source, const std::vector<std::size_t>& order) : source_(source), order_(order) {}

  // The next block; false when every track has been handed out.
  bool next(Block& block);

  // The sequence id after the last one handed out.
  [[nodiscard]] std::uint64_t next_sequence() const { return next_sequence_; }

 private:
  struct Cursor {
    std::size_t next = 0;  // the track's first sample not yet handed out
    TileTimeline timeline;
    bool described = false;  // its first segment handed out
  };

  TraceSource& source_;
  const std::vector<std::size_t>& order_;
  std::size_t band_begin_ = 0;  // the current band's first position
  std::vector<Cursor> band_;    // its tracks; empty between bands
  // Sequence 1 is left free; the trace facts take the one after the last
  // segment's.
  std::uint64_t next_sequence_ = 2;
};

}  // namespace tarn_report::detail
