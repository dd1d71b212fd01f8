// The batches merged in line order: each line's kind checked against the
// head's counts, the graph's records moved into place and the steps handed
// to the card's builder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "line_batch.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/runtime/card_builder.hpp"

namespace tarn_capture::detail {

// Picks the article by the first letter alone: "output" gives "an", "tile" gives "a". `name` must
// not be empty, since front() is called on it.
inline std::string article(std::string_view name) {
  return std::string(std::string_view("aeiou").find(name.front()) != std::string_view::npos ? "an \"" : "a \"") +
         std::string(name) + "\" line";
}

// Which line may come next, from the head's counts.
class LineOrder {
 public:
  // Empty when `entry` may come next; else the message's "expected ...,
  // found ..." part.
  std::string accept(const LineEntry& entry, const schema::LineCounts* head_counts) {
    // Nothing but the head may come first, as the later checks all need its counts.
    if (!head_) {
      if (entry.kind != Line::Head) return mismatch(entry);
      head_ = true;
      // merge passes the current batch's counts with every line, but only those of the batch
      // holding the head line matter, so they are copied here for all later calls.
      counts_ = *head_counts;
      return {};
    }
    // While a tile is owed steps, only "steps" lines may follow. With 10 stated, lines of 6 and 4
    // leave 4 and then 0, whereas 6 and then 5 fails. Comparing before subtracting keeps the
    // unsigned count from wrapping.
    if (steps_left_ > 0) {
      if (entry.kind != Line::Steps) return mismatch(entry);
      if (entry.number > steps_left_) {
        return "expected at most " + std::to_string(steps_left_) + " more steps for tile " + std::to_string(tile_) +
               ", as its \"step_count\" states, found " + std::to_string(entry.number);
      }
      steps_left_ -= entry.number;
      return {};
    }
    advance();
    // Once each kind has reached its count, a further line of any kind is one too many.
    if (kind_ == schema::kCountedLines || entry.kind != static_cast<Line>(kind_)) return mismatch(entry);
    ++seen_[kind_];
    if (entry.kind == Line::Tile) {
      // seen_ was raised just above, so the first tile is number 0. A tile stating 0 steps leaves
      // steps_left_ at 0, and the next counted line may follow at once.
      tile_ = seen_[kind_] - 1;
      steps_left_ = entry.number;
    }
    return {};
  }

  // Empty when nothing more is expected.
  std::string at_end() {
    // A tile still owed steps is unfinished even if it was the last counted line, so steps_left_
    // is tested before the counts.
    if (head_ && steps_left_ == 0) {
      advance();
      if (kind_ == schema::kCountedLines) return {};
    }
    return "expected " + expected() + ", found the end of the file";
  }

 private:
  // Loops because several kinds in a row may have a count of 0. Calling it again without a new
  // line changes nothing, so accept, at_end and expected can each call it.
  void advance() {
    while (kind_ < schema::kCountedLines && seen_[kind_] == counts_.of(static_cast<Line>(kind_))) ++kind_;
  }

  // Makes the same tests as accept in the same order, so the message names the line that would
  // have been taken. After 3 of 5 lines of a kind it says "4 of 5".
  std::string expected() {
    if (!head_) return "the head line (\"format\", \"version\", ...)";
    if (steps_left_ > 0) {
      return "a \"steps\" line (" + std::to_string(steps_left_) + " more steps of tile " + std::to_string(tile_) + ")";
    }
    advance();
    if (kind_ == schema::kCountedLines) return "the end of the file";
    const auto kind = static_cast<Line>(kind_);
    return article(schema::kLineNames[kind_]) + " (" + std::to_string(seen_[kind_] + 1) + " of " +
           std::to_string(counts_.of(kind)) + ", as the head states)";
  }

  // A head line can only get here as a second one, since accept takes the first whenever none has
  // been seen.
  std::string mismatch(const LineEntry& entry) {
    const std::string found = entry.kind == Line::Head
                                  ? std::string("a second head line")
                                  : article(schema::kLineNames[static_cast<std::size_t>(entry.kind)]);
    return "expected " + expected() + ", found " + found;
  }

  bool head_ = false;
  schema::LineCounts counts_;
  std::array<std::uint64_t, schema::kCountedLines> seen_{};
  // The kind now being filled, as a Line value. It only goes up, so the kinds must come in the
  // order of those values.
  std::size_t kind_ = 0;
  std::uint64_t steps_left_ = 0;
  std::uint64_t tile_ = 0;
};

// Builds one document from the batches: merge is called for each in file order, then finish once.
// Only a view of `name` is kept, so its text must outlive this object. A merge that fails may
// leave the document partly built.
class Assembly {
 public:
  Assembly(std::string_view name, std::uint64_t text_bytes) : name_(name), text_bytes_(text_bytes) {}

  tarn::Result<void> merge(Batch& batch) {
    // Lines ahead of a parse failure are still checked first, so an order error on an earlier line
    // is reported instead of the later failure.
    const std::size_t checked = batch.failure ? batch.failure->line : batch.lines.size();
    // Starts afresh for each batch, whose lists hold only its own records.
    Cursors at;
    for (std::size_t i = 0; i < checked; ++i) {
      const LineEntry& entry = batch.lines[i];
      // Checked before take, so that a line out of order never adds its record to the document.
      if (std::string wrong = order_.accept(entry, &batch.head.lines); !wrong.empty()) {
        return tarn::fail(at_line(base_ + i) + wrong);
      }
      take(entry, batch, at);
      // Fails at the tile whose stated count passes the total, before that tile's own steps are
      // awaited: with 100 stated, tiles of 60 and 50 fail at the second.
      if (steps_announced_ > steps_stated_) {
        return tarn::fail(at_line(base_ + i) + "expected " + std::to_string(steps_stated_) +
                          " steps in all, as the head's /profile_layout/step_count states, found more by this tile");
      }
    }
    if (batch.failure)
      return tarn::fail(batch.failure->kind, at_line(base_ + batch.failure->line) + batch.failure->message);
    // The batch's tile heads have all reached the builder through take by now; its steps follow in
    // one call.
    builder_.add_steps(batch.steps);
    base_ += batch.line_count;
    return {};
  }

  tarn::Result<CaptureDocument> finish() && {
    if (std::string missing = order_.at_end(); !missing.empty()) return tarn::fail(at_line(base_) + missing);
    // merge has already refused an excess, so only a shortfall is left to find here.
    if (steps_announced_ != steps_stated_) {
      return tarn::fail(at_line(base_) + "expected " + std::to_string(steps_stated_) +
                        " steps in all, as the head's /profile_layout/step_count states, found " +
                        std::to_string(steps_announced_));
    }
    out_.capture.profile = std::move(builder_).finish();
    return std::move(out_);
  }

 private:
  // The next unused record in each of the batch's lists. The lists are separate by kind, and
  // following the line entries brings their records back into file order.
  struct Cursors {
    std::size_t layouts = 0, phases = 0, allocations = 0, initial_buffers = 0, outputs = 0, host_inputs = 0,
                host_outputs = 0, tiles = 0;
  };

  [[nodiscard]] std::string at_line(std::size_t line) const {
    return std::string(name_) + ":" + std::to_string(line + 1) + ": ";
  }

  // Moves most records out of the batch, so its lists must be cleared before they are filled
  // again.
  void take(const LineEntry& entry, Batch& batch, Cursors& at) {
    tarn_runtime::ExecutableGraph& graph = out_.capture.graph;
    switch (entry.kind) {
      case Line::Head: {
        schema::Head& head = batch.head;
        reserve(head.lines);
        out_.capture.clock_hz = head.clock_hz;
        out_.capture.host_result_path = std::move(head.host_result.path);
        out_.host_result_size = head.host_result.size;
        graph.schedule.tile_count = head.schedule.tile_count;
        graph.schedule.peak_sram = std::move(head.schedule.peak_sram);
        builder_.set_output_offset(head.profile_layout.output_offset);
        steps_stated_ = head.profile_layout.step_count;
        // The card's columns in one piece, as far as the text can hold
        // the steps stated (a step is never shorter than kShortestStep).
        builder_.reserve_steps(std::min<std::uint64_t>(steps_stated_, text_bytes_ / kShortestStep));
        break;
      }
      case Line::Layout:
        graph.schedule.layouts.push_back(std::move(batch.layouts[at.layouts++]));
        break;
      case Line::Phase:
        graph.schedule.phases.push_back(std::move(batch.phases[at.phases++]));
        break;
      case Line::Allocation:
        graph.schedule.allocations.push_back(std::move(batch.allocations[at.allocations++]));
        break;
      case Line::InitialBuffer:
        graph.initial_buffers.push_back(std::move(batch.initial_buffers[at.initial_buffers++]));
        break;
      case Line::Output:
        graph.outputs.push_back(std::move(batch.outputs[at.outputs++]));
        break;
      case Line::HostInput:
        graph.host_inputs.push_back(std::move(batch.host_inputs[at.host_inputs++]));
        break;
      case Line::HostOutput:
        graph.host_outputs.push_back(std::move(batch.host_outputs[at.host_outputs++]));
        break;
      case Line::Tile: {
        const schema::TileLine& tile = batch.tiles[at.tiles++];
        // Adds at most one more than the stated total, which is enough for merge to notice the
        // excess. With 100 stated, a tile claiming 2^64 - 1 steps adds 101 rather than wrapping
        // the sum to a small number.
        steps_announced_ += std::min<std::uint64_t>(tile.step_count, steps_stated_ + 1);
        builder_.add_tile_head({.physical_tile = tile.physical_tile,
                                .file_offset = tile.file_offset,
                                .boundary_samples = tile.boundary_samples},
                               tile.step_count);
        break;
      }
      case Line::Steps:
        break;  // added with the batch's other steps
    }
  }

  // Room for the lists the head announces, as far as the text can hold
  // them (a line is never shorter than kShortestLine bytes): counts are
  // the file's word, not to be trusted with memory.
  void reserve(const schema::LineCounts& counts) {
    constexpr std::size_t kShortestLine = 16;
    // For a text of 1600 bytes a list gets room for at most 100 records, even if the head
    // announces a billion. The bound limits only the reservation: push_back still grows a list
    // past it.
    const std::size_t most = text_bytes_ / kShortestLine;
    tarn_runtime::ExecutableGraph& graph = out_.capture.graph;
    graph.schedule.layouts.reserve(std::min(most, counts.layouts));
    graph.schedule.phases.reserve(std::min(most, counts.phases));
    graph.schedule.allocations.reserve(std::min(most, counts.allocations));
    graph.initial_buffers.reserve(std::min(most, counts.initial_buffers));
    graph.outputs.reserve(std::min(most, counts.outputs));
    graph.host_inputs.reserve(std::min(most, counts.host_inputs));
    graph.host_outputs.reserve(std::min(most, counts.host_outputs));
  }

  // Only sizes the reservation made at the head: 6400 bytes of text give room for at most 100
  // steps.
  static constexpr std::uint64_t kShortestStep = 64;

  std::string_view name_;
  std::uint64_t text_bytes_;  // the text's length, where known (else a guess)
  std::uint64_t steps_stated_ = 0;
  std::uint64_t steps_announced_ = 0;  // by the tiles' lines so far
  std::size_t base_ = 0;               // lines merged before
  LineOrder order_;
  CaptureDocument out_;
  tarn_runtime::CardProfileBuilder builder_;
};

}  // namespace tarn_capture::detail
