// Writes a capture in lines: the head, the graph's records one per line,
// then each tile's line and its steps in lines of kStepsPerLine. The graph's
// lines and the tiles are formatted in pieces on several threads and written
// in order, so the text is the same for any number of threads; the text goes
// out as it is made, so a card's capture never has to be held whole in
// memory. Pieces are formatted by the direct writer (direct_writer.hpp,
// step_text.hpp); a piece holding a text that cannot be written is formatted
// again through RecordWriter, whose failure names the line and the place.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capture_schema.hpp"
#include "direct_writer.hpp"
#include "record_writer.hpp"
#include "step_text.hpp"
#include "tarn/base/ordered_run.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/io/output_file.hpp"

namespace tarn_capture {
namespace {

using detail::DirectWriter;
using detail::kSameMember;
using detail::put_key;
using detail::RecordWriter;
using detail::StepText;
using detail::TextBuffer;
using detail::WriteFailure;
using schema::Line;
using Sink = std::function<bool(std::string_view)>;

// Pieces handed to the sink in order, as run_ordered's last step: the
// sink's own failure is an Io error without a message, for the caller to
// name, told apart from a text's, which carries its message.
class OrderedSink {
 public:
  explicit OrderedSink(const Sink& sink) : sink_(sink) {}
  tarn::Result<void> put(std::string_view text) {
    if (!sink_(text)) {
      failed_ = true;
      return tarn::fail(tarn::ErrorKind::Io, "");
    }
    return {};
  }
  [[nodiscard]] tarn::Result<void> result(tarn::Result<void> done) const {
    if (!done && failed_) return tarn::fail(tarn::ErrorKind::Io, "");
    return done;
  }

 private:
  const Sink& sink_;
  bool failed_ = false;
};

// Tiles formatted by one thread at a time. A profiled card's tiles share
// their steps' forms in runs of 8, so that a piece of 8 makes each form's
// text on one thread only.
constexpr std::size_t kTilesPerPiece = 8;

// Writes one line through `write`, naming the line in a failure.
template <class Write>
void line(RecordWriter& out, std::size_t number, Write&& write) {
  try {
    write();
    out.newline();
    out.maybe_flush();
  } catch (WriteFailure& failure) {
    if (!failure.message.empty()) failure.message = "line " + std::to_string(number) + ": " + failure.message;
    throw;
  }
}

// A line holding one record: {"kind":record}.
template <class T>
void record_line(RecordWriter& out, std::size_t number, Line kind, const T& record) {
  line(out, number, [&] {
    out.start_object();
    out.member(schema::kLineNames[static_cast<std::size_t>(kind)], [&] { out.write(record); });
    out.end_object();
  });
}

template <class T>
void record_lines(RecordWriter& out, std::size_t& number, Line kind, const std::vector<T>& records) {
  for (const T& record : records) record_line(out, ++number, kind, record);
}

schema::Head head_of(const tarn_runtime::ExecutableGraph& graph, const CaptureStart& start) {
  const tarn_compiler::Schedule& schedule = graph.schedule;
  return schema::Head{.format = std::string(kFormatName),
                      .version = kFormatVersion,
                      .clock_hz = start.clock_hz,
                      .host_result = {.path = start.host_result_path, .size = start.host_result_size},
                      .schedule = {.tile_count = schedule.tile_count, .peak_sram = schedule.peak_sram},
                      .profile_layout = {.output_offset = start.output_offset, .step_count = start.steps},
                      .lines = {.layouts = schedule.layouts.size(),
                                .phases = schedule.phases.size(),
                                .allocations = schedule.allocations.size(),
                                .initial_buffers = graph.initial_buffers.size(),
                                .outputs = graph.outputs.size(),
                                .host_inputs = graph.host_inputs.size(),
                                .host_outputs = graph.host_outputs.size(),
                                .tiles = start.tiles}};
}

// The graph's records of lines of `kind`, handed to `use`.
template <class Use>
decltype(auto) graph_records(const tarn_runtime::ExecutableGraph& graph, Line kind, Use&& use) {
  switch (kind) {
    case Line::Layout:
      return use(graph.schedule.layouts);
    case Line::Phase:
      return use(graph.schedule.phases);
    case Line::Allocation:
      return use(graph.schedule.allocations);
    case Line::InitialBuffer:
      return use(graph.initial_buffers);
    case Line::Output:
      return use(graph.outputs);
    case Line::HostInput:
      return use(graph.host_inputs);
    case Line::HostOutput:
      return use(graph.host_outputs);
    case Line::Tile:
    case Line::Steps:
    case Line::Head:
      break;
  }
  tarn::internal_error("graph lines of a kind the graph does not hold");
}

// Graph lines formatted by one thread: the head alone, or lines [begin, end)
// of one kind.
struct GraphPiece {
  Line kind = Line::Head;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t first_line = 0;  // the number of the line before the piece's first
};

// Lines of a kind per piece, so that pieces are some tens or hundreds of
// kilobytes: phases, initial buffers and bindings list a card's tiles or
// words, a layout its tiles, an allocation is a line of a hundred bytes.
std::size_t graph_lines_per_piece(Line kind) {
  switch (kind) {
    case Line::Allocation:
      return 1024;
    case Line::Layout:
      return 64;
    default:
      return 1;
  }
}

// The pieces of the lines after line `number`, which ends as the last line's.
std::vector<GraphPiece> graph_pieces(const tarn_runtime::ExecutableGraph& graph, std::size_t& number) {
  std::vector<GraphPiece> pieces{GraphPiece{.first_line = number}};
  ++number;
  for (const Line kind : {Line::Layout, Line::Phase, Line::Allocation, Line::InitialBuffer, Line::Output,
                          Line::HostInput, Line::HostOutput}) {
    const std::size_t lines = graph_records(graph, kind, [](const auto& records) { return records.size(); });
    for (std::size_t begin = 0; begin < lines; begin += graph_lines_per_piece(kind)) {
      const std::size_t end = std::min(lines, begin + graph_lines_per_piece(kind));
      pieces.push_back({.kind = kind, .begin = begin, .end = end, .first_line = number});
      number += end - begin;
    }
  }
  return pieces;
}

// A piece's lines through RecordWriter: the text, or the failure naming the
// line and the place.
tarn::Result<void> record_piece(std::string& text, const tarn_runtime::ExecutableGraph& graph,
                                const CaptureStart& start, const GraphPiece& piece) {
  RecordWriter out([&](std::string_view written) {
    text.append(written);
    return true;
  });
  std::size_t number = piece.first_line;
  try {
    if (piece.kind == Line::Head) {
      line(out, ++number, [&] { out.write(head_of(graph, start)); });
    } else {
      graph_records(graph, piece.kind, [&](const auto& records) {
        for (std::size_t i = piece.begin; i < piece.end; ++i) record_line(out, ++number, piece.kind, records[i]);
      });
    }
    out.flush();
  } catch (WriteFailure& failure) {
    return tarn::fail(std::move(failure.message));
  }
  return {};
}

// The head and the graph's lines, formatted on `threads` threads and
// handed to `sink` in order; `number` ends as the last line's. A sink's
// failure is an Io error without a message.
tarn::Result<void> write_graph(const Sink& sink, const tarn_runtime::ExecutableGraph& graph, const CaptureStart& start,
                               std::size_t threads, std::size_t& number) {
  std::size_t lines = number;
  const std::vector<GraphPiece> pieces = graph_pieces(graph, lines);
  struct Text {
    TextBuffer text;
  };
  OrderedSink ordered(sink);
  const std::size_t workers = tarn::worker_count(threads, pieces.size());
  auto done = tarn::run_ordered<Text>(
      {.threads = workers, .window = 2 * workers}, [&](std::size_t n, Text&) { return n < pieces.size(); },
      [&](std::size_t n, Text& slot, tarn::NoWorkerState&) -> tarn::Result<void> {
        const GraphPiece& piece = pieces[n];
        TextBuffer& out = slot.text;
        out.clear();
        bool direct = piece.kind != Line::Head;
        if (direct) {
          DirectWriter writer(out);
          const std::string_view name = schema::kLineNames[static_cast<std::size_t>(piece.kind)];
          graph_records(graph, piece.kind, [&](const auto& records) {
            for (std::size_t i = piece.begin; i < piece.end; ++i) {
              put_key(out, '{', name);
              writer.write(records[i]);
              out.append(std::string_view("}\n"));
            }
          });
          direct = !writer.failed();
        }
        if (!direct) {
          std::string text;
          if (auto written = record_piece(text, graph, start, piece); !written) return written;
          out.clear();
          out.append(text);
        }
        return {};
      },
      [&](std::size_t, Text& slot) { return ordered.put(slot.text.view()); });
  if (!done) return ordered.result(std::move(done));
  number = lines;
  return {};
}

// ---- steps, from the card's views of them ----
//
// RecordWriter's way, for a piece holding a text that cannot be written.

using tarn_package::ProfileStep;

struct StepContext {
  const tarn_runtime::CardProfile& card;
  std::string value;  // reused for each metadata value's text
};

template <auto Member>
void step_field(RecordWriter& out, StepContext& context, const tarn_runtime::CardStepView& step) {
  decltype(auto) field = detail::step_view_field<Member>(step);
  using Field = decltype(field);
  if constexpr (detail::IsStepField<std::uint32_t, Field>) {
    out.number(field);
  } else if constexpr (detail::IsStepField<std::string_view, Field>) {
    out.string(field);
  } else if constexpr (detail::IsStepField<tarn_package::ProfileStepKind, Field>) {
    out.write(field);
  } else {
    static constexpr auto kEntry = schema::field_names<tarn_package::ProfileMetadata>();
    out.start_array();
    std::size_t index = 0;
    for (const tarn_runtime::CardMetadata entry : field) {
      out.path().push(index++);
      context.value.clear();
      entry.value.append_to(context.value);
      out.start_object();
      out.member(kEntry[0], [&] { out.string(context.card.text(entry.name)); });
      out.member(kEntry[1], [&] { out.string(context.value); });
      out.end_object();
      out.path().pop();
    }
    out.end_array();
  }
}

void write_step(RecordWriter& out, StepContext& context, const tarn_runtime::CardStepView& step) {
  static constexpr auto& kFields = schema::Record<ProfileStep>::fields;
  out.start_object();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (out.member(std::get<I>(kFields).name, [&] { step_field<std::get<I>(kFields).member>(out, context, step); }), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(kFields)>>>{});
  out.end_object();
}

std::size_t lines_of_tile(std::size_t steps) { return 1 + (steps + schema::kStepsPerLine - 1) / schema::kStepsPerLine; }

// Tile t of the card: its line, then its steps' lines.
void write_tile(RecordWriter& out, StepContext& context, std::size_t t, const tarn_runtime::CardTileLayout& layout,
                std::size_t& number) {
  const tarn_runtime::CardProfile& card = context.card;
  const std::size_t steps = card.tile_step_count(t);
  record_line(out, ++number, Line::Tile,
              schema::TileLine{.physical_tile = layout.physical_tile,
                               .file_offset = layout.file_offset,
                               .boundary_samples = layout.boundary_samples,
                               .step_count = steps});
  for (std::size_t first = 0; first < steps; first += schema::kStepsPerLine) {
    line(out, ++number, [&] {
      out.start_object();
      out.member(schema::kLineNames[static_cast<std::size_t>(Line::Steps)], [&] {
        out.start_array();
        const std::size_t end = std::min(steps, first + schema::kStepsPerLine);
        for (std::size_t k = first; k < end; ++k) {
          out.path().push(k - first);
          write_step(out, context, card.step(t, k));
          out.path().pop();
        }
        out.end_array();
      });
      out.end_object();
    });
  }
}

// Tiles [first, end) of the card through the direct writer; false where a
// text cannot be written.
bool direct_tiles(TextBuffer& out, StepText& steps, std::span<const tarn_runtime::CardTileLayout> tiles,
                  std::size_t first, std::size_t end) {
  const tarn_runtime::CardProfile& card = steps.card();
  DirectWriter writer(out);
  const std::string_view tile_name = schema::kLineNames[static_cast<std::size_t>(Line::Tile)];
  const std::string_view steps_name = schema::kLineNames[static_cast<std::size_t>(Line::Steps)];
  for (std::size_t t = first; t < end; ++t) {
    const std::size_t count = card.tile_step_count(t);
    put_key(out, '{', tile_name);
    writer.write(schema::TileLine{.physical_tile = tiles[t].physical_tile,
                                  .file_offset = tiles[t].file_offset,
                                  .boundary_samples = tiles[t].boundary_samples,
                                  .step_count = count});
    out.append(std::string_view("}\n"));
    for (std::size_t line_first = 0; line_first < count; line_first += schema::kStepsPerLine) {
      put_key(out, '{', steps_name);
      const std::size_t line_end = std::min(count, line_first + schema::kStepsPerLine);
      for (std::size_t k = line_first; k < line_end; ++k) {
        out.push_back(k == line_first ? '[' : ',');
        if (!steps.put(out, t, k)) return false;
      }
      out.append(std::string_view("]}\n"));
    }
  }
  return !writer.failed();
}

// Tiles [first, end) through RecordWriter: the text, or the failure naming
// the line and the place.
tarn::Result<void> record_tiles(std::string& text, const tarn_runtime::CardProfile& card,
                                std::span<const tarn_runtime::CardTileLayout> tiles, std::size_t first, std::size_t end,
                                std::size_t line_number) {
  RecordWriter out([&](std::string_view written) {
    text.append(written);
    return true;
  });
  StepContext context{.card = card, .value = {}};
  try {
    for (std::size_t t = first; t < end; ++t) write_tile(out, context, t, tiles[t], line_number);
    out.flush();
  } catch (WriteFailure& failure) {
    return tarn::fail(std::move(failure.message));
  }
  return {};
}

// A piece of tiles, formatted by one thread.
struct Piece {
  TextBuffer text;
  std::size_t first_line = 0;  // the number of the line before the piece's first
};

// A thread's forms, made for the card it is first given.
struct Formatter {
  std::optional<StepText> steps;
};

// The card's tiles with their layout entries, formatted on `threads`
// threads and handed to `sink` in order; `number` ends as the last line's.
tarn::Result<void> write_tiles_to(const Sink& sink, const tarn_runtime::CardProfile& card,
                                  std::span<const tarn_runtime::CardTileLayout> tiles, std::size_t threads,
                                  std::size_t& number) {
  const std::size_t pieces = (tiles.size() + kTilesPerPiece - 1) / kTilesPerPiece;
  OrderedSink ordered(sink);
  auto done = tarn::run_ordered<Piece, Formatter>(
      {.threads = tarn::worker_count(threads, pieces), .window = 2 * tarn::worker_count(threads, pieces)},
      [&](std::size_t n, Piece& piece) {
        if (n >= pieces) return false;
        piece.first_line = number;
        const std::size_t end = std::min(tiles.size(), (n + 1) * kTilesPerPiece);
        for (std::size_t t = n * kTilesPerPiece; t < end; ++t) number += lines_of_tile(card.tile_step_count(t));
        return true;
      },
      [&](std::size_t n, Piece& piece, Formatter& formatter) -> tarn::Result<void> {
        if (!formatter.steps) formatter.steps.emplace(card);
        const std::size_t first = n * kTilesPerPiece;
        const std::size_t end = std::min(tiles.size(), first + kTilesPerPiece);
        piece.text.clear();
        if (!direct_tiles(piece.text, *formatter.steps, tiles, first, end)) {
          std::string text;
          if (auto written = record_tiles(text, card, tiles, first, end, piece.first_line); !written) return written;
          piece.text.clear();
          piece.text.append(text);
        }
        return {};
      },
      [&](std::size_t, Piece& piece) { return ordered.put(piece.text.view()); });
  return ordered.result(std::move(done));
}

tarn::Result<void> check_tiles(const tarn_runtime::LayoutCard& profile) {
  if (profile.layout.tiles.size() != profile.card.tile_count()) {
    return tarn::fail("the profile layout's tiles are not the card's tiles one for one");
  }
  return {};
}

tarn::Result<void> check_host_result_path(std::string_view path) {
  if (!safe_relative_path(path)) {
    return tarn::fail("the text at /host_result/path is not a relative path inside the capture's folder");
  }
  return {};
}

CaptureStart start_of(const Capture& capture, std::uint64_t host_result_size) {
  return CaptureStart{.clock_hz = capture.clock_hz,
                      .host_result_path = capture.host_result_path,
                      .host_result_size = host_result_size,
                      .output_offset = capture.profile.layout.output_offset,
                      .tiles = capture.profile.layout.tiles.size(),
                      .steps = capture.profile.card.step_count()};
}

tarn::Result<std::string> capture_text(const Capture& capture, std::uint64_t host_result_size) {
  if (auto checked = check_host_result_path(capture.host_result_path); !checked)
    return std::unexpected(checked.error());
  if (auto checked = check_tiles(capture.profile); !checked) return std::unexpected(checked.error());
  std::string text;
  const Sink append = [&](std::string_view piece) {
    text.append(piece);
    return true;
  };
  std::size_t number = 0;
  if (auto graph = write_graph(append, capture.graph, start_of(capture, host_result_size), 0, number); !graph) {
    return std::unexpected(graph.error());
  }
  if (auto tiles = write_tiles_to(append, capture.profile.card, capture.profile.layout.tiles, 0, number); !tiles) {
    return std::unexpected(tiles.error());
  }
  return text;
}

}  // namespace

// ---- written as a stream ----

struct CaptureWriter::State {
  std::filesystem::path path;
  CaptureStart start;
  WriteOptions options;
  std::optional<tarn_io::OutputFile> document;
  std::optional<tarn_io::OutputFile> host;
  std::size_t tiles_written = 0;
  std::size_t steps_written = 0;
  std::uint64_t host_written = 0;
  std::size_t lines = 0;
  std::optional<tarn::Error> failed;

  // The first failure stands; a failed write is reported with the reason
  // that finishing the file gives, and the file is removed.
  tarn::Error fail(tarn::Error error) {
    if (!failed) failed = std::move(error);
    document.reset();
    host.reset();
    return *failed;
  }
  tarn::Error write_failed(std::optional<tarn_io::OutputFile>& file) {
    if (failed) return *failed;
    tarn::Error error(tarn::ErrorKind::Io, "could not write " + file->target().string());
    if (auto finished = file->commit(); !finished) error = finished.error();
    return fail(std::move(error));
  }
};

CaptureWriter::CaptureWriter(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
CaptureWriter::CaptureWriter(CaptureWriter&&) noexcept = default;
CaptureWriter& CaptureWriter::operator=(CaptureWriter&&) noexcept = default;
CaptureWriter::~CaptureWriter() = default;

tarn::Result<CaptureWriter> CaptureWriter::create(const std::filesystem::path& path,
                                                  const tarn_runtime::ExecutableGraph& graph, const CaptureStart& start,
                                                  const WriteOptions& options) {
  if (auto checked = check_host_result_path(start.host_result_path); !checked) return std::unexpected(checked.error());
  auto state = std::make_unique<State>();
  state->path = path;
  state->start = start;
  state->options = options;
  // The host result is written as it is whatever its name.
  auto host = tarn_io::OutputFile::create(path.parent_path() / start.host_result_path, {.gzip = false, .zstd = false});
  if (!host) return std::unexpected(host.error());
  state->host.emplace(std::move(*host));
  auto document = tarn_io::OutputFile::create(path);
  if (!document) return std::unexpected(document.error());
  state->document.emplace(std::move(*document));
  const Sink sink = [&](std::string_view piece) { return state->document->write(piece); };
  if (auto written = write_graph(sink, graph, start, options.threads, state->lines); !written) {
    if (written.error().message().empty()) return std::unexpected(state->write_failed(state->document));
    return std::unexpected(written.error());
  }
  return CaptureWriter(std::move(state));
}

tarn::Result<void> CaptureWriter::write_tiles(const tarn_runtime::CardProfile& card,
                                              std::span<const tarn_runtime::CardTileLayout> tiles) {
  State& state = *state_;
  if (state.failed) return std::unexpected(*state.failed);
  if (tiles.size() != card.tile_count()) {
    return std::unexpected(state.fail(tarn::Error("the layout's tiles are not the card's tiles one for one")));
  }
  if (tiles.size() > state.start.tiles - state.tiles_written) {
    return std::unexpected(state.fail(
        tarn::Error("more tiles than the " + std::to_string(state.start.tiles) + " that the capture's start states")));
  }
  if (card.step_count() > state.start.steps - state.steps_written) {
    return std::unexpected(state.fail(
        tarn::Error("more steps than the " + std::to_string(state.start.steps) + " that the capture's start states")));
  }
  const Sink sink = [&](std::string_view piece) { return state.document->write(piece); };
  auto written = write_tiles_to(sink, card, tiles, state.options.threads, state.lines);
  if (!written) {
    if (written.error().message().empty()) return std::unexpected(state.write_failed(state.document));
    return std::unexpected(state.fail(written.error()));
  }
  state.tiles_written += tiles.size();
  state.steps_written += card.step_count();
  return {};
}

tarn::Result<void> CaptureWriter::write_host_result(std::span<const std::uint8_t> bytes) {
  State& state = *state_;
  if (state.failed) return std::unexpected(*state.failed);
  if (bytes.size() > state.start.host_result_size - state.host_written) {
    return std::unexpected(
        state.fail(tarn::Error("more host result bytes than the " + std::to_string(state.start.host_result_size) +
                               " that the capture's start states")));
  }
  if (!state.host->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    return std::unexpected(state.write_failed(state.host));
  }
  state.host_written += bytes.size();
  return {};
}

tarn::Result<void> CaptureWriter::commit() {
  State& state = *state_;
  if (state.failed) return std::unexpected(*state.failed);
  if (state.tiles_written != state.start.tiles || state.steps_written != state.start.steps ||
      state.host_written != state.start.host_result_size) {
    return std::unexpected(state.fail(
        tarn::Error("the capture is incomplete: " + std::to_string(state.tiles_written) + " of " +
                    std::to_string(state.start.tiles) + " tiles, " + std::to_string(state.steps_written) + " of " +
                    std::to_string(state.start.steps) + " steps and " + std::to_string(state.host_written) + " of " +
                    std::to_string(state.start.host_result_size) + " host result bytes were written")));
  }
  // The host result first: a capture in place always has its host result beside it.
  if (auto done = state.host->commit(); !done) return std::unexpected(state.fail(done.error()));
  if (auto done = state.document->commit(); !done) return std::unexpected(state.fail(done.error()));
  state.failed =
      tarn::Error(tarn::ErrorKind::Io, "could not write " + state.path.string() + ": it is already committed");
  return {};
}

// ---- whole captures ----

tarn::Result<std::string> capture_document_json(const Capture& capture) {
  return capture_text(capture, capture.host_result.size());
}

tarn::Result<std::string> capture_document_json(const CaptureDocument& document) {
  return capture_text(document.capture, document.host_result_size);
}

tarn::Result<void> write_capture(const std::filesystem::path& path, const Capture& capture,
                                 const WriteOptions& options) {
  if (auto checked = check_tiles(capture.profile); !checked) return checked;
  auto writer = CaptureWriter::create(path, capture.graph, start_of(capture, capture.host_result.size()), options);
  if (!writer) return std::unexpected(writer.error());
  if (auto done = writer->write_host_result(capture.host_result); !done) return done;
  if (auto done = writer->write_tiles(capture.profile.card, capture.profile.layout.tiles); !done) return done;
  return writer->commit();
}

}  // namespace tarn_capture
