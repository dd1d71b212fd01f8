// Reads a capture in lines. The text is cut into batches of whole lines: a
// plain file into ranges of about batch_bytes that threads read side by
// side (each range starts at the first line that starts in it), a
// compressed one into pieces decompressed in order by whichever thread
// claims the next. Each batch is parsed with simdjson's iterate_many into
// its own records and card steps; batches are merged strictly in line
// order, where the lines' order is checked against the head, so the result
// and the first error (the lowest line's) are the same for any number of
// threads. Memory: a few batches and one parser per thread, whatever the
// file's length.
#include "lines_reader.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document_v1.hpp"
#include "record_reader.hpp"
#include "tarn/base/ordered_run.hpp"

namespace tarn_capture::detail {
namespace {

using schema::Line;

constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
// Bytes read at once while looking for a line's end past a range.
constexpr std::size_t kScanBytes = std::size_t{64} << 10;

constexpr Keys<9> kLineKeys{"layout",     "phase",       "allocation", "initial_buffer", "output",
                            "host_input", "host_output", "tile",       "steps"};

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

// A thread's own: its parser (whose buffers grow to the largest batch and
// are reused), the step record each step is read into, and a line's copy
// for reading a batch again line by line.
struct Worker {
  Worker() {}  // NOLINT(modernize-use-equals-default): not an aggregate, so `Worker{}` makes its parser
  od::parser parser;
  // The batch size the parser was made for: simdjson makes its buffers
  // again for a stream of any other size, so it only ever grows, in whole
  // MiB (each new size is about six times its bytes in fresh memory).
  std::size_t capacity = 0;
  RecordReader in;  // keeps the lengths of the last lists read
  tarn_package::ProfileStep step;
  PaddedBytes line;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first key of a line's object as written, when it holds no escape.
std::string_view first_key(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i == text.size() || text[i] != '{') return {};
  ++i;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i == text.size() || text[i] != '"') return {};
  const std::size_t end = text.find_first_of("\"\\", i + 1);
  if (end == std::string_view::npos || text[end] != '"') return {};
  return text.substr(i + 1, end - i - 1);
}

void read_head(RecordReader& in, od::value value, schema::Head& head) {
  static constexpr auto kKeys = schema::field_names<schema::Head>();
  std::size_t position = 0;
  in.object(value, kKeys, [&](std::size_t k, od::value v) {
    if (leading_field(in, position, k, kKeys[k], v, kFormatVersion)) return;
    switch (k) {
      case 2:
        head.clock_hz = in.u64(v);
        break;
      case 3:
        in.read(v, head.host_result);
        check_host_result_path(in, head.host_result.path);
        break;
      case 4:
        in.read(v, head.schedule);
        break;
      case 5:
        in.read(v, head.profile_layout);
        break;
      default:
        in.read(v, head.lines);
        break;
    }
  });
}

std::uint64_t read_steps(RecordReader& in, od::value value, Batch& out, Worker& worker) {
  std::uint64_t count = 0;
  in.array(value, [&](od::value item) {
    in.read(item, worker.step);
    out.steps.add_step(worker.step);
    ++count;
  });
  if (count == 0) in.fail("a list of at least one step", "an empty list");
  return count;
}

// One line's document into the batch. The file's first line is always
// read as the head; a later line is when it starts with "format" (for the
// order's message, a second head).
void parse_line(RecordReader& in, od::value value, std::string_view text, bool first, Batch& out, Worker& worker) {
  if (first || first_key(text) == schema::kFormatKey) {
    read_head(in, value, out.head);
    out.lines.push_back({Line::Head, 0});
    return;
  }
  Line kind{};
  std::uint64_t number = 0;
  in.tagged(
      value, kLineKeys,
      [&](std::size_t k, od::value v) {
        kind = static_cast<Line>(k);
        switch (kind) {
          case Line::Layout:
            in.read(v, out.layouts.emplace_back());
            break;
          case Line::Phase:
            in.read(v, out.phases.emplace_back());
            break;
          case Line::Allocation:
            in.read(v, out.allocations.emplace_back());
            break;
          case Line::InitialBuffer:
            in.read(v, out.initial_buffers.emplace_back());
            break;
          case Line::Output:
            in.read(v, out.outputs.emplace_back());
            break;
          case Line::HostInput:
            in.read(v, out.host_inputs.emplace_back());
            break;
          case Line::HostOutput:
            in.read(v, out.host_outputs.emplace_back());
            break;
          case Line::Tile:
            in.read(v, out.tiles.emplace_back());
            number = out.tiles.back().step_count;
            break;
          case Line::Steps:
          case Line::Head:
            number = read_steps(in, v, out, worker);
            break;
        }
      },
      "kinds of line");
  out.lines.push_back({kind, number});
}

std::string too_long(std::size_t limit) {
  return "expected a line of at most " + std::to_string(limit) + " bytes, found a longer one";
}

struct Anomaly {};

class BatchParser {
 public:
  // `first` for the file's first batch, which starts with the head.
  BatchParser(Worker& worker, Batch& batch, std::size_t max_line, bool first)
      : worker_(worker), batch_(batch), max_line_(max_line), data_(batch.text.data()), first_(first) {}

  void parse() {
    // An unterminated last line is not parsed: the text ends inside it.
    std::size_t end = batch_.text.size();
    if (batch_.unterminated) {
      const void* last = end == 0 ? nullptr : ::memrchr(data_, '\n', end);
      end = last == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(last) - data_) + 1;
    }
    end_ = end;
    if (end_ > 0) parse_lines();
    if (batch_.failure) return;
    if (batch_.too_long) {
      fail(line_, too_long(max_line_), tarn::ErrorKind::InvalidInput);
    } else if (batch_.unterminated) {
      fail(line_, "expected \"\\n\" at the end of the line, found the end of the file", tarn::ErrorKind::InvalidInput);
    }
    batch_.line_count = line_;
  }

 private:
  void fail(std::size_t line, std::string message, tarn::ErrorKind kind) {
    batch_.failure = LineFailure{line, std::move(message), kind};
  }

  [[nodiscard]] std::size_t line_end(std::size_t start) const {
    const void* newline = std::memchr(data_ + start, '\n', end_ - start);
    return static_cast<std::size_t>(static_cast<const char*>(newline) - data_);  // the text ends with one
  }

  // The batch's lines through one document stream: one stage-1 pass over
  // the batch, then the documents one after the other.
  void parse_lines() {
    RecordReader& in = worker_.in;
    in.set_root("the line");
    in.path().clear();
    std::size_t start = 0;
    try {
      constexpr std::size_t kStep = std::size_t{1} << 20;
      if (worker_.capacity < end_) worker_.capacity = (end_ + kStep - 1) / kStep * kStep;
      od::document_stream stream;
      if (const auto error = worker_.parser.iterate_many(data_, end_, worker_.capacity).get(stream);
          error != simdjson::SUCCESS) {
        if (error == simdjson::MEMALLOC) throw std::bad_alloc();
        throw Anomaly{};
      }
      for (auto it = stream.begin(); it != stream.end(); ++it) {
        if (start == end_) throw Anomaly{};
        const std::size_t at = it.current_index();
        const std::size_t end = line_end(start);
        // Each document must start on its own line: one on the line already
        // read, or a line without one, is found again line by line.
        if (at < start || at >= end) throw Anomaly{};
        if (end - start > max_line_) {
          fail(line_, too_long(max_line_), tarn::ErrorKind::InvalidInput);
          return;
        }
        od::document_reference doc;
        if ((*it).get(doc) != simdjson::SUCCESS) throw Anomaly{};
        od::value value;
        if (doc.get_value().get(value) != simdjson::SUCCESS) throw Anomaly{};
        in.set_begin(data_ + start);
        parse_line(in, value, std::string_view(data_ + start, end - start), first_ && line_ == 0, batch_, worker_);
        start = end + 1;
        ++line_;
      }
      if (start != end_) throw Anomaly{};
    } catch (const ReadFailure& failure) {
      locate(line_, failure);
    } catch (const Anomaly&) {
      locate(line_, ReadFailure{"expected one JSON document on each line", tarn::ErrorKind::InvalidInput});
    }
  }

  // The batch went wrong at line `at` or just before (a document that ran
  // on into the next line): reads the batch again line by line, each line
  // alone, until one fails, so that the failure is the lowest line's, with
  // the message that line gets alone, and the lines before it are read
  // once each. Only a bad batch takes this way.
  void locate(std::size_t at, const ReadFailure& met) {
    batch_.clear_lines();
    RecordReader in;
    in.set_root("the line");
    std::size_t line = 0;
    for (std::size_t start = 0; start < end_; ++line) {
      const std::size_t end = line_end(start);
      const std::string_view text(data_ + start, end - start);
      if (text.size() > max_line_) return fail(line, too_long(max_line_), tarn::ErrorKind::InvalidInput);
      if (std::ranges::all_of(text, is_space)) {
        return fail(line, "expected a JSON document, found an empty line", tarn::ErrorKind::InvalidInput);
      }
      PaddedBytes& copy = worker_.line;
      copy.reserve(text.size(), kPadding);
      std::memcpy(copy.data(), text.data(), text.size());
      copy.set_size(text.size());
      copy.zero_padding();
      in.set_begin(copy.data());
      try {
        od::document doc;
        if (const auto error = worker_.parser.iterate(copy.data(), copy.size(), copy.capacity()).get(doc);
            error != simdjson::SUCCESS) {
          in.fail_syntax(error, nullptr);
        }
        od::value value;
        if (const auto error = doc.get_value().get(value); error != simdjson::SUCCESS) {
          od::json_type type{};
          if (doc.type().get(type) != simdjson::SUCCESS) in.fail_syntax(error, nullptr);
          in.fail("an object", type == od::json_type::array ? "an array" : printable(text));
        }
        parse_line(in, value, text, first_ && line == 0, batch_, worker_);
        if (const char* where = nullptr; doc.current_location().get(where) == simdjson::SUCCESS) {
          in.fail("the end of the line after one JSON document", "more text");
        }
      } catch (const ReadFailure& failure) {
        return fail(line, failure.message, failure.kind);
      }
      start = end + 1;
    }
    // Every line reads alone: the batch's own failure stands.
    fail(std::min(at, line), met.message, met.kind);
  }

  Worker& worker_;
  Batch& batch_;
  std::size_t max_line_;
  const char* data_;
  bool first_;
  std::size_t end_ = 0;
  std::size_t line_ = 0;
};

// ---- the text, cut into batches ----

// A plain text read at any offset: a file, or a text in memory.
struct RangeSource {
  const InputFile* file;
  std::string_view memory;
  std::uint64_t size;

  [[nodiscard]] tarn::Result<void> read(std::uint64_t offset, char* out, std::size_t length) const {
    if (file != nullptr) return file->read_at(offset, out, length);
    std::memcpy(out, memory.data() + offset, length);
    return {};
  }
};

// The batch of range n: the lines that start in [n * B, (n + 1) * B).
tarn::Result<void> read_range(const RangeSource& source, std::uint64_t n, std::size_t batch_bytes, std::size_t max_line,
                              Batch& batch) {
  const std::uint64_t nominal_begin = n * batch_bytes;
  const std::uint64_t nominal_end = std::min<std::uint64_t>(source.size, nominal_begin + batch_bytes);
  std::uint64_t start = 0;
  if (n > 0) {
    // The first line start at or after nominal_begin: after the first "\n"
    // from nominal_begin - 1 on. One not found within a line's length lies
    // inside a line too long, which the range where it starts reports.
    std::array<char, 4096> scan{};
    std::uint64_t at = nominal_begin - 1;
    bool found = false;
    while (!found && at < source.size && at - (nominal_begin - 1) <= max_line) {
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(scan.size(), source.size - at));
      if (auto read = source.read(at, scan.data(), length); !read) return read;
      const void* newline = std::memchr(scan.data(), '\n', length);
      if (newline != nullptr) {
        start = at + static_cast<std::uint64_t>(static_cast<const char*>(newline) - scan.data()) + 1;
        found = true;
      }
      at += length;
    }
    if (!found || start >= nominal_end) return {};  // no line starts in this range
  }
  // The range's bytes, then on to the end of its last line.
  std::size_t size = static_cast<std::size_t>(nominal_end - start);
  batch.text.reserve(size + kScanBytes, kPadding);
  if (auto read = source.read(start, batch.text.data(), size); !read) return read;
  if (nominal_end == source.size) {
    batch.unterminated = size > 0 && batch.text.data()[size - 1] != '\n';
  } else if (batch.text.data()[size - 1] != '\n') {
    const void* last = ::memrchr(batch.text.data(), '\n', size);
    const std::size_t line_start =
        last == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(last) - batch.text.data()) + 1;
    for (;;) {
      const std::uint64_t at = start + size;
      if (at == source.size) {
        batch.unterminated = true;
        break;
      }
      if (size - line_start > max_line) {
        size = line_start;
        batch.too_long = true;
        break;
      }
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kScanBytes, source.size - at));
      batch.text.reserve(size + length, kPadding);
      if (auto read = source.read(at, batch.text.data() + size, length); !read) return read;
      const void* newline = std::memchr(batch.text.data() + size, '\n', length);
      if (newline != nullptr) {
        size = static_cast<std::size_t>(static_cast<const char*>(newline) - batch.text.data()) + 1;
        if (size - line_start - 1 > max_line) {
          size = line_start;
          batch.too_long = true;
        }
        break;
      }
      size += length;
    }
  }
  batch.text.set_size(size);
  batch.text.zero_padding();
  return {};
}

// A text read front to back (decompressed): each claim takes the lines
// that follow, keeping the part of a line that the last read cut.
struct StreamSource {
  InputFile* file;
  std::string carry;
  bool at_end = false;
  bool done = false;

  // False once the text is used up.
  bool next(Batch& batch, std::size_t batch_bytes, std::size_t max_line) {
    if (done) return false;
    PaddedBytes& text = batch.text;
    text.reserve(std::max(batch_bytes, carry.size()), kPadding);
    std::memcpy(text.data(), carry.data(), carry.size());
    std::size_t size = carry.size();
    std::size_t searched = 0;  // no "\n" before this
    carry.clear();
    for (;;) {
      while (size < batch_bytes && !at_end) {
        auto got = file->read(text.data() + size, text.capacity() - kPadding - size);
        if (!got) {
          batch.read_error = got.error();
          done = true;
          return true;
        }
        if (*got == 0) at_end = true;
        size += *got;
      }
      const void* last = size == searched ? nullptr : ::memrchr(text.data() + searched, '\n', size - searched);
      if (last != nullptr) {
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(last) - text.data()) + 1;
        carry.assign(text.data() + end, size - end);
        size = end;
        break;
      }
      if (at_end) {
        batch.unterminated = size > 0;
        break;
      }
      searched = size;
      if (size > max_line) {
        // Lines before this one were handed out already: it starts the batch.
        size = 0;
        batch.too_long = true;
        done = true;
        break;
      }
      batch_bytes = size + batch_bytes;  // one line longer than a batch: read on
      text.reserve(batch_bytes, kPadding);
    }
    if (at_end && carry.empty()) done = true;
    if (size == 0 && !batch.too_long) return false;
    text.set_size(size);
    text.zero_padding();
    return true;
  }
};

// ---- merging, in line order ----

std::string article(std::string_view name) {
  return std::string(std::string_view("aeiou").find(name.front()) != std::string_view::npos ? "an \"" : "a \"") +
         std::string(name) + "\" line";
}

// Which line may come next, from the head's counts.
class LineOrder {
 public:
  // Empty when `entry` may come next; else the message's "expected ...,
  // found ..." part.
  std::string accept(const LineEntry& entry, const schema::LineCounts* head_counts) {
    if (!head_) {
      if (entry.kind != Line::Head) return mismatch(entry);
      head_ = true;
      counts_ = *head_counts;
      return {};
    }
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
    if (kind_ == schema::kCountedLines || entry.kind != static_cast<Line>(kind_)) return mismatch(entry);
    ++seen_[kind_];
    if (entry.kind == Line::Tile) {
      tile_ = seen_[kind_] - 1;
      steps_left_ = entry.number;
    }
    return {};
  }

  // Empty when nothing more is expected.
  std::string at_end() {
    if (head_ && steps_left_ == 0) {
      advance();
      if (kind_ == schema::kCountedLines) return {};
    }
    return "expected " + expected() + ", found the end of the file";
  }

 private:
  void advance() {
    while (kind_ < schema::kCountedLines && seen_[kind_] == counts_.of(static_cast<Line>(kind_))) ++kind_;
  }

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

  std::string mismatch(const LineEntry& entry) {
    const std::string found = entry.kind == Line::Head
                                  ? std::string("a second head line")
                                  : article(schema::kLineNames[static_cast<std::size_t>(entry.kind)]);
    return "expected " + expected() + ", found " + found;
  }

  bool head_ = false;
  schema::LineCounts counts_;
  std::array<std::uint64_t, schema::kCountedLines> seen_{};
  std::size_t kind_ = 0;
  std::uint64_t steps_left_ = 0;
  std::uint64_t tile_ = 0;
};

class Assembly {
 public:
  Assembly(std::string_view name, std::uint64_t text_bytes) : name_(name), text_bytes_(text_bytes) {}

  tarn::Result<void> merge(Batch& batch) {
    const std::size_t checked = batch.failure ? batch.failure->line : batch.lines.size();
    Cursors at;
    for (std::size_t i = 0; i < checked; ++i) {
      const LineEntry& entry = batch.lines[i];
      if (std::string wrong = order_.accept(entry, &batch.head.lines); !wrong.empty()) {
        return tarn::fail(at_line(base_ + i) + wrong);
      }
      take(entry, batch, at);
      if (steps_announced_ > steps_stated_) {
        return tarn::fail(at_line(base_ + i) + "expected " + std::to_string(steps_stated_) +
                          " steps in all, as the head's /profile_layout/step_count states, found more by this tile");
      }
    }
    if (batch.failure)
      return tarn::fail(batch.failure->kind, at_line(base_ + batch.failure->line) + batch.failure->message);
    builder_.add_steps(batch.steps);
    base_ += batch.line_count;
    return {};
  }

  tarn::Result<CaptureDocument> finish() && {
    if (std::string missing = order_.at_end(); !missing.empty()) return tarn::fail(at_line(base_) + missing);
    if (steps_announced_ != steps_stated_) {
      return tarn::fail(at_line(base_) + "expected " + std::to_string(steps_stated_) +
                        " steps in all, as the head's /profile_layout/step_count states, found " +
                        std::to_string(steps_announced_));
    }
    out_.capture.profile = std::move(builder_).finish();
    return std::move(out_);
  }

 private:
  struct Cursors {
    std::size_t layouts = 0, phases = 0, allocations = 0, initial_buffers = 0, outputs = 0, host_inputs = 0,
                host_outputs = 0, tiles = 0;
  };

  [[nodiscard]] std::string at_line(std::size_t line) const {
    return std::string(name_) + ":" + std::to_string(line + 1) + ": ";
  }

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

}  // namespace

std::optional<std::uint64_t> leading_version(std::string_view start) {
  std::size_t i = 0;
  const auto skip = [&] {
    while (i < start.size() && is_space(start[i])) ++i;
  };
  const auto literal = [&](std::string_view text) {
    skip();
    if (start.substr(i, text.size()) != text) return false;
    i += text.size();
    return true;
  };
  if (!literal("{") || !literal("\"format\"") || !literal(":") || !literal("\"")) return std::nullopt;
  const std::size_t end = start.find_first_of("\"\\", i);
  if (end == std::string_view::npos || start[end] != '"') return std::nullopt;
  i = end + 1;
  if (!literal(",") || !literal("\"version\"") || !literal(":")) return std::nullopt;
  skip();
  std::uint64_t version = 0;
  std::size_t digits = 0;
  for (; i < start.size() && start[i] >= '0' && start[i] <= '9' && digits < 19; ++i, ++digits) {
    version = version * 10 + static_cast<std::uint64_t>(start[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  return version;
}

tarn::Result<CaptureDocument> read_lines(const LinesText& text, std::string_view name, const ReadOptions& options) {
  const std::size_t batch_bytes = std::max<std::size_t>(options.batch_bytes, 4096);
  const std::size_t max_line = std::max<std::size_t>(options.max_line_bytes, 1);

  const bool ranges = text.stream == nullptr;
  const RangeSource range{
      .file = text.file, .memory = text.memory, .size = text.file != nullptr ? text.file->size() : text.memory.size()};
  const std::uint64_t range_count = ranges ? (range.size + batch_bytes - 1) / batch_bytes : 0;
  StreamSource stream{.file = text.stream, .carry = std::string(text.prefix)};
  // A compressed text's length is not known before it is read: at most
  // what this format ever inflates to, or room for a modest capture.
  const std::uint64_t compressed = text.stream != nullptr ? text.stream->size() : 0;
  Assembly assembly(name, ranges ? range.size : std::max<std::uint64_t>(std::uint64_t{64} << 20, compressed * 64));

  const std::size_t threads =
      ranges ? tarn::worker_count(options.threads, range_count) : tarn::worker_count(options.threads, 2);
  auto done = tarn::run_ordered<Batch, Worker>(
      {.threads = threads, .window = threads * 2},
      [&](std::size_t n, Batch& batch) {
        batch.clear();
        if (ranges) return n < range_count;
        return stream.next(batch, batch_bytes, max_line);
      },
      [&](std::size_t n, Batch& batch, Worker& worker) -> tarn::Result<void> {
        if (ranges) {
          if (auto read = read_range(range, n, batch_bytes, max_line, batch); !read) return read;
        }
        if (batch.read_error) return std::unexpected(*batch.read_error);
        BatchParser(worker, batch, max_line, n == 0).parse();
        return {};
      },
      [&](std::size_t, Batch& batch) { return assembly.merge(batch); });
  if (!done) return std::unexpected(done.error());
  return std::move(assembly).finish();
}

}  // namespace tarn_capture::detail
