// A batch of a capture's lines: its text, and what its lines held once
// parsed, for the merge in line order.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_schema.hpp"
#include "file_io.hpp"
#include "tarn/base/error.hpp"
#include "tarn/runtime/card_builder.hpp"

namespace tarn_capture::detail {

using schema::Line;

// The parser's spare bytes after a batch's text.
inline constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct LineEntry {
  Line kind;
  std::uint64_t number;  // a tile's step count; the steps on a "steps" line
};

struct LineFailure {
  std::size_t line;  // in the batch, from 0
  std::string message;
  tarn::ErrorKind kind;
};

// One batch of lines: its text, and what its lines hold.
struct Batch {
  PaddedBytes text;
  bool unterminated = false;  // the last line has no "\n": the text ends inside it
  bool too_long = false;      // after the text's lines comes one longer than the limit
  std::optional<tarn::Error> read_error;

  std::size_t line_count = 0;
  std::vector<LineEntry> lines;  // line i of the batch, until a failure
  std::optional<LineFailure> failure;
  schema::Head head;  // "format" and "version" are checked, not kept
  std::vector<tarn_compiler::Layout> layouts;
  std::vector<tarn_compiler::Phase> phases;
  std::vector<tarn_compiler::Allocation> allocations;
  std::vector<tarn_runtime::InitialBuffer> initial_buffers;
  std::vector<tarn_package::Binding> outputs;
  std::vector<tarn_package::Binding> host_inputs;
  std::vector<tarn_package::Binding> host_outputs;
  std::vector<schema::TileLine> tiles;
  tarn_runtime::CardStepBatch steps;

  void clear() {
    text.set_size(0);
    unterminated = false;
    too_long = false;
    read_error.reset();
    clear_lines();
  }

  // What the lines held, the text kept.
  void clear_lines() {
    line_count = 0;
    lines.clear();
    failure.reset();
    layouts.clear();
    phases.clear();
    allocations.clear();
    initial_buffers.clear();
    outputs.clear();
    host_inputs.clear();
    host_outputs.clear();
    tiles.clear();
    steps.clear();
  }
};

}  // namespace tarn_capture::detail
