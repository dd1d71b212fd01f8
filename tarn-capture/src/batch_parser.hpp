// A batch of lines parsed on its thread: each line into the batch's
// records and card steps, from its bytes where it is in the writer's own
// form, else through simdjson's document stream.
#pragma once

#include <cstddef>

#include "line_batch.hpp"
#include "record_reader.hpp"
#include "tarn/package/profile_step.hpp"
#include "written_lines.hpp"

namespace tarn_capture::detail {

// A thread's own: its parser (whose buffers grow to the largest batch and
// are reused), the step record each step is read into, the room of a line
// read in the writer's form, and a line's copy for reading a batch again
// line by line.
struct Worker {
  Worker() {}  // NOLINT(modernize-use-equals-default): not an aggregate, so `Worker{}` makes its parser
  od::parser parser;
  // The batch size the parser was made for: simdjson makes its buffers
  // again for a stream of any other size, so it only ever grows, in whole
  // MiB (each new size is about six times its bytes in fresh memory).
  std::size_t capacity = 0;
  RecordReader in;  // keeps the lengths of the last lists read
  tarn_package::ProfileStep step;
  WrittenLine written;
  bool written_form = true;  // ReadOptions::written_form
  PaddedBytes line;
};

// Parses the batch's lines; a fault is kept in batch.failure with its line
// in the batch. `first` for the file's first batch, whose first line is the
// head.
void parse_batch(Worker& worker, Batch& batch, std::size_t max_line, bool first);

}  // namespace tarn_capture::detail
