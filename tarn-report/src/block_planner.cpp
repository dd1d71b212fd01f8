/*
 * Deals the tracks out as rows of segments, one band of neighbouring tracks at a time, and resumes
 * on the next call where it stopped: the band's start and its cursors carry over. Blocks end
 * between rows, not inside one, so a band may be spread over several blocks.
 */
#include "block_planner.hpp"

#include <algorithm>

namespace tarn_report::detail {

bool BlockPlanner::next(Block& block) {
  block.clear();
  std::size_t samples = 0;
  // The sample limit is tested before a row is added, so a block can overshoot it: a first row of
  // 16 full segments already holds 16384 samples.
  while (band_begin_ < order_.size() && samples < kBlockSamples &&
         block.segments.size() + kBandTracks <= kBlockTracks) {
    if (band_.empty()) {
      const std::size_t tracks = std::min(kBandTracks, order_.size() - band_begin_);
      band_.assign(tracks, Cursor{});
    }
    // A band's first row holds all its tracks, so that even a track
    // without samples is described; later rows the unfinished ones.
    bool finished = true;
    for (std::size_t k = 0; k < band_.size(); ++k) {
      Cursor& cursor = band_[k];
      const std::size_t position = band_begin_ + k;
      const std::size_t track = order_[position];
      const std::size_t count = source_.sample_count(track);
      if (cursor.described && cursor.next == count) continue;
      const std::size_t end = cursor.next + std::min(kSegmentSamples, count - cursor.next);
      block.segments.push_back(Segment{.position = position,
                                       .first = cursor.next,
                                       .end = end,
                                       .timeline = cursor.timeline,
                                       .sequence_id = next_sequence_++});
      samples += end - cursor.next;
      // A track's last segment has no successor to start from its timeline, so its cycles are not
      // walked.
      if (end < count) {
        for (std::size_t index = cursor.next; index < end; ++index) {
          const auto [start, stop] = source_.cycles(track, index);
          (void)cursor.timeline.place(start, stop);
        }
        finished = false;
      }
      cursor.next = end;
      cursor.described = true;
    }
    block.row_ends.push_back(block.segments.size());
    if (finished) {
      band_begin_ += band_.size();
      band_.clear();
    }
  }
  return !block.segments.empty();
}

}  // namespace tarn_report::detail
