// The lines that make up nearly all of a card's capture ("steps",
// "allocation", "phase" and "tile" lines), read straight from their bytes
// when they are in the very form the writer gives them: keys in the
// schema's order, no spaces, no escapes, integers in their shortest form.
// Anything else (a space, an escape, a control character, another key
// order, a number out of its field's range, an empty list of steps) makes
// these return false, and the line is read by the record reader, which
// gives the same result for the lines these accept and names the fault of
// any other. The caller checks the UTF-8 of the text first: texts are
// taken as they stand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "capture_schema.hpp"
#include "recent_lengths.hpp"
#include "tarn/compiler/schedule.hpp"
#include "tarn/runtime/card_builder.hpp"

namespace tarn_capture::detail {

// A thread's room for a phase line: the phase read until it is whole, and
// how long the last lists were.
struct WrittenPhase {
  tarn_compiler::Phase phase;
  RecentLengths transfers;
  RecentLengths commands;
};

// A thread's reused room for one line's steps: the first `step_count`
// steps and `entry_count` entries are the line's. The lists only grow, so
// that taking the next place is a count and not a vector's growth check.
struct WrittenSteps {
  struct Step {
    tarn_runtime::ProfileStepView view;
    std::size_t first_entry;
  };
  std::vector<Step> steps;
  std::vector<tarn_runtime::ProfileMetadataView> entries;
  std::size_t step_count = 0;
  std::size_t entry_count = 0;

  Step& next_step() { return next(steps, step_count); }
  tarn_runtime::ProfileMetadataView& next_entry() { return next(entries, entry_count); }

 private:
  template <class T>
  static T& next(std::vector<T>& list, std::size_t& count) {
    if (count == list.size()) list.resize(std::max<std::size_t>(64, 2 * list.size()));
    return list[count++];
  }
};

// A thread's room for the line read last in the writer's form, whatever
// its kind, until it is added to a batch.
struct WrittenLine {
  WrittenSteps steps;
  WrittenPhase phase;
  tarn_compiler::Allocation allocation;
  schema::TileLine tile;
};

// A {"steps":[...]} line's steps into `room`, whose views point into `line`.
[[nodiscard]] bool read_written_steps(std::string_view line, WrittenSteps& room);
// The steps read into `room` added to `out`; how many.
std::uint64_t add_written_steps(WrittenSteps& room, tarn_runtime::CardStepBatch& out);

// An {"allocation":{...}} line into `out`.
[[nodiscard]] bool read_written_allocation(std::string_view line, tarn_compiler::Allocation& out);

// A {"phase":{...}} line into room.phase, which may hold part of a phase
// where this fails.
[[nodiscard]] bool read_written_phase(std::string_view line, WrittenPhase& room);

// A {"tile":{...}} line into `out`.
[[nodiscard]] bool read_written_tile(std::string_view line, schema::TileLine& out);

}  // namespace tarn_capture::detail
