// Parses a batch of lines into the batch's records and card steps: lines
// in the writer's own form from their bytes, the others through simdjson's
// document stream, a run of them at a time; a bad batch is read again line
// by line to name its lowest failing line.
#include "batch_parser.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "document_v1.hpp"

namespace tarn_capture::detail {
namespace {

constexpr Keys<9> kLineKeys{"layout",     "phase",       "allocation", "initial_buffer", "output",
                            "host_input", "host_output", "tile",       "steps"};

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

// Whether a line's objects and arrays close as they open: SUCCESS, or the
// parser's word for the fault. A document read alone may end inside an
// object whose members are all there without the parser's saying so, and in
// a stream such a line runs on into the next lines, which the stream then
// cuts into documents wherever its count of brackets falls to nothing.
simdjson::error_code bracket_fault(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return simdjson::TAPE_ERROR;
      --depth;
    }
  }
  return depth == 0 ? simdjson::SUCCESS : simdjson::INCOMPLETE_ARRAY_OR_OBJECT;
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

  // The batch's lines: those in the writer's own form read from their
  // bytes, the others through one document stream for each run of them
  // (one stage-1 pass over the run, then the documents one after the
  // other). The whole batch is one run where that form is not looked for.
  void parse_lines() {
    RecordReader& in = worker_.in;
    in.set_root("the line");
    in.path().clear();
    try {
      if (!worker_.written_form) {
        parse_run(0, end_);
        return;
      }
      // The document stream checks the UTF-8 of the lines it reads; these
      // lines' texts are taken as they stand, so the batch is checked first.
      if (!simdjson::validate_utf8(data_, end_)) throw Anomaly{};
      std::size_t run = 0;      // where the lines not read yet begin
      std::size_t pending = 0;  // and how many there are
      for (std::size_t start = 0; start < end_;) {
        const std::size_t end = line_end(start);
        std::optional<Line> kind;
        if (!(first_ && line_ + pending == 0) && end - start <= max_line_) {
          kind = read_written(std::string_view(data_ + start, end - start));
        }
        if (kind) {
          if (pending > 0 && !parse_run(run, start)) return;
          add_written(*kind);
          ++line_;
          pending = 0;
          run = end + 1;
        } else {
          ++pending;
        }
        start = end + 1;
      }
      if (pending > 0) parse_run(run, end_);
    } catch (const ReadFailure& failure) {
      locate(line_, failure);
    } catch (const Anomaly&) {
      locate(line_, ReadFailure{"expected one JSON document on each line", tarn::ErrorKind::InvalidInput});
    }
  }

  // A line in the writer's form read into the worker's room; nothing
  // where it is not in that form.
  std::optional<Line> read_written(std::string_view text) {
    WrittenLine& room = worker_.written;
    const std::string_view key = first_key(text);
    if (key == kLineKeys[static_cast<std::size_t>(Line::Steps)]) {
      if (read_written_steps(text, room.steps)) return Line::Steps;
    } else if (key == kLineKeys[static_cast<std::size_t>(Line::Allocation)]) {
      if (read_written_allocation(text, room.allocation)) return Line::Allocation;
    } else if (key == kLineKeys[static_cast<std::size_t>(Line::Tile)]) {
      if (read_written_tile(text, room.tile)) return Line::Tile;
    } else if (key == kLineKeys[static_cast<std::size_t>(Line::Phase)]) {
      if (read_written_phase(text, room.phase)) return Line::Phase;
    }
    return std::nullopt;
  }

  // The line read_written read, into the batch.
  void add_written(Line kind) {
    WrittenLine& room = worker_.written;
    std::uint64_t number = 0;
    switch (kind) {
      case Line::Steps:
        number = add_written_steps(room.steps, batch_.steps);
        break;
      case Line::Allocation:
        batch_.allocations.push_back(room.allocation);
        break;
      case Line::Phase:
        batch_.phases.push_back(std::move(room.phase.phase));
        break;
      default:
        batch_.tiles.push_back(room.tile);
        number = room.tile.step_count;
        break;
    }
    batch_.lines.push_back({kind, number});
  }

  // The lines from byte `from` to byte `to` (line starts) through one
  // document stream; false when one of them failed (batch_.failure holds
  // it). Throws ReadFailure and Anomaly as the lines do.
  bool parse_run(std::size_t from, std::size_t to) {
    RecordReader& in = worker_.in;
    constexpr std::size_t kStep = std::size_t{1} << 20;
    if (worker_.capacity < end_) worker_.capacity = (end_ + kStep - 1) / kStep * kStep;
    od::document_stream stream;
    // The bytes after `to` are the batch's next lines or its padding: the
    // stream may read past its text, as it may into padding.
    if (const auto error = worker_.parser.iterate_many(data_ + from, to - from, worker_.capacity).get(stream);
        error != simdjson::SUCCESS) {
      if (error == simdjson::MEMALLOC) throw std::bad_alloc();
      throw Anomaly{};
    }
    std::size_t start = from;
    for (auto it = stream.begin(); it != stream.end(); ++it) {
      if (start == to) throw Anomaly{};
      const std::size_t at = from + it.current_index();
      const std::size_t end = line_end(start);
      // Each document must start on its own line: one on the line already
      // read, or a line without one, is found again line by line.
      if (at < start || at >= end) throw Anomaly{};
      if (end - start > max_line_) {
        fail(line_, too_long(max_line_), tarn::ErrorKind::InvalidInput);
        return false;
      }
      const std::string_view text(data_ + start, end - start);
      if (bracket_fault(text) != simdjson::SUCCESS) throw Anomaly{};
      od::document_reference doc;
      if ((*it).get(doc) != simdjson::SUCCESS) throw Anomaly{};
      od::value value;
      if (doc.get_value().get(value) != simdjson::SUCCESS) throw Anomaly{};
      in.set_begin(data_ + start);
      parse_line(in, value, text, first_ && line_ == 0, batch_, worker_);
      start = end + 1;
      ++line_;
    }
    if (start != to) throw Anomaly{};
    return true;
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
        if (const auto fault = bracket_fault(text); fault != simdjson::SUCCESS) in.fail_syntax(fault, nullptr);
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

}  // namespace

void parse_batch(Worker& worker, Batch& batch, std::size_t max_line, bool first) {
  BatchParser(worker, batch, max_line, first).parse();
}

}  // namespace tarn_capture::detail
