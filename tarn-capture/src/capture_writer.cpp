// Writes a capture in lines: the head, the graph's records one per line,
// then each tile's line and its steps in lines of kStepsPerLine. Tiles are
// formatted in pieces on several threads and written in order, so the text
// is the same for any number of threads; the text goes out as it is made,
// so a card's capture never has to be held whole in memory.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capture_schema.hpp"
#include "record_writer.hpp"
#include "tarn/base/ordered_run.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/io/output_file.hpp"

namespace tarn_capture {
namespace {

using detail::RecordWriter;
using detail::WriteFailure;
using schema::Line;
using Sink = std::function<bool(std::string_view)>;

// Tiles formatted by one thread at a time.
constexpr std::size_t kTilesPerPiece = 4;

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

// The head and the graph's lines; `number` ends as the last line's.
void write_graph(RecordWriter& out, const tarn_runtime::ExecutableGraph& graph, const CaptureStart& start,
                 std::size_t& number) {
  const tarn_compiler::Schedule& schedule = graph.schedule;
  schema::Head head{.format = std::string(kFormatName),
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
  line(out, ++number, [&] { out.write(head); });
  record_lines(out, number, Line::Layout, schedule.layouts);
  record_lines(out, number, Line::Phase, schedule.phases);
  record_lines(out, number, Line::Allocation, schedule.allocations);
  record_lines(out, number, Line::InitialBuffer, graph.initial_buffers);
  record_lines(out, number, Line::Output, graph.outputs);
  record_lines(out, number, Line::HostInput, graph.host_inputs);
  record_lines(out, number, Line::HostOutput, graph.host_outputs);
}

// ---- steps, from the card's views of them ----

template <auto A, auto B>
constexpr bool kSameMember = [] {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>) {
    return A == B;
  } else {
    return false;
  }
}();

using tarn_package::ProfileStep;

struct StepContext {
  const tarn_runtime::CardProfile& card;
  std::string value;  // reused for each metadata value's text
};

template <auto Member>
void step_field(RecordWriter& out, StepContext& context, const tarn_runtime::CardStepView& step) {
  if constexpr (kSameMember<Member, &ProfileStep::local_index>) {
    out.number(step.local_index);
  } else if constexpr (kSameMember<Member, &ProfileStep::phase>) {
    out.number(step.phase);
  } else if constexpr (kSameMember<Member, &ProfileStep::epoch>) {
    out.number(step.epoch);
  } else if constexpr (kSameMember<Member, &ProfileStep::operation>) {
    out.string(step.operation);
  } else if constexpr (kSameMember<Member, &ProfileStep::kind>) {
    out.write(step.kind);
  } else if constexpr (kSameMember<Member, &ProfileStep::kernel>) {
    out.string(step.kernel);
  } else if constexpr (kSameMember<Member, &ProfileStep::metadata>) {
    static constexpr auto kEntry = schema::field_names<tarn_package::ProfileMetadata>();
    out.start_array();
    std::size_t index = 0;
    for (const tarn_runtime::CardMetadata entry : step.metadata) {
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
  } else {
    static_assert(!sizeof(Member), "a step field the card's view does not give");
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

// A piece of tiles, formatted by one thread.
struct Piece {
  std::string text;
  std::size_t first_line = 0;  // the number of the line before the piece's first
};

struct Formatter {
  std::string* target = nullptr;
  RecordWriter out{[this](std::string_view piece) {
    target->append(piece);
    return true;
  }};
};

// The card's tiles with their layout entries, formatted on `threads`
// threads and handed to `sink` in order; `number` ends as the last line's.
tarn::Result<void> write_tiles_to(const Sink& sink, const tarn_runtime::CardProfile& card,
                                  std::span<const tarn_runtime::CardTileLayout> tiles, std::size_t threads,
                                  std::size_t& number) {
  const std::size_t pieces = (tiles.size() + kTilesPerPiece - 1) / kTilesPerPiece;
  std::optional<std::string> failure;  // a text that cannot be written
  bool sink_failed = false;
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
        piece.text.clear();
        formatter.target = &piece.text;
        StepContext context{.card = card, .value = {}};
        std::size_t line_number = piece.first_line;
        const std::size_t end = std::min(tiles.size(), (n + 1) * kTilesPerPiece);
        try {
          for (std::size_t t = n * kTilesPerPiece; t < end; ++t) {
            write_tile(formatter.out, context, t, tiles[t], line_number);
          }
          formatter.out.flush();
        } catch (WriteFailure& error) {
          formatter.out.text().clear();
          return tarn::fail(std::move(error.message));
        }
        return {};
      },
      [&](std::size_t, Piece& piece) -> tarn::Result<void> {
        if (!sink(piece.text)) {
          sink_failed = true;
          return tarn::fail(tarn::ErrorKind::Io, "");
        }
        return {};
      });
  if (!done) {
    if (sink_failed) return tarn::fail(tarn::ErrorKind::Io, "");
    return done;
  }
  static_cast<void>(failure);
  return {};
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
  try {
    RecordWriter out(append);
    write_graph(out, capture.graph, start_of(capture, host_result_size), number);
    out.flush();
  } catch (WriteFailure& failure) {
    return tarn::fail(std::move(failure.message));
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
  try {
    RecordWriter out([&](std::string_view piece) { return state->document->write(piece); });
    write_graph(out, graph, start, state->lines);
    out.flush();
  } catch (WriteFailure& failure) {
    if (failure.message.empty()) return std::unexpected(state->write_failed(state->document));
    return tarn::fail(std::move(failure.message));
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
