// Captures: what a profiled run leaves for offline analysis, as files.
//
// A capture is a text in JSON Lines (plain, or gzip- or zstd-compressed
// when its name ends in ".gz" or ".zst") holding the executable graph, the
// profile layout and the counters' clock, and a raw binary file beside it
// holding the host result exactly as the device wrote it. The layout's
// steps are held as the runtime's compact card, both read and written:
//
//   tarn_capture::Capture capture{.graph = graph, .profile = tarn_runtime::card_profile_of(layout),
//                                 .clock_hz = 1'330'000'000, .host_result_path = "host-result.bin",
//                                 .host_result = bytes};
//   if (auto written = tarn_capture::write_capture("run/capture.jsonl.zst", capture); !written) ...
//   auto read = tarn_capture::read_capture("run/capture.jsonl.zst");
//   if (!read) std::cerr << read.error().message() << '\n';  // names the file, the line and the JSON pointer
//
// docs/capture-format.md describes every line and field. Reading holds a
// few batches of lines at a time, never the whole text nor an index of it:
// the graph's records are filled and the layout's steps go into the card
// as the lines are parsed, on every core. Captures of format version 1
// (one JSON document) are still read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/executable_graph.hpp"
#include "tarn/runtime/profile_layout.hpp"

namespace tarn_capture {

// The head's "format" and "version" as written. A reader takes this
// version and version 1, and refuses every other pair (error kind
// UnsupportedVersion). A file that cannot be opened, read or written fails
// with kind Io, a version 1 document over 4 GiB with OutOfRange; every
// other fault of a capture is invalid input.
inline constexpr std::string_view kFormatName = "tarn-capture";
inline constexpr std::uint64_t kFormatVersion = 2;

struct ReadOptions {
  std::size_t threads = 0;                              // threads that parse lines (0: every core)
  std::size_t batch_bytes = std::size_t{2} << 20;       // text handed to a thread at once
  std::size_t max_line_bytes = std::size_t{256} << 20;  // a longer line is an error, never cut
  // Lines in the writer's exact form ("steps", "allocation") are read
  // straight from their bytes; false reads every line through the general
  // record reader instead. The result is the same either way: the switch
  // is there to check the one against the other.
  bool written_form = true;
};

struct WriteOptions {
  std::size_t threads = 0;  // threads that format tiles (0: every core)
};

struct Capture {
  tarn_runtime::ExecutableGraph graph;
  // The profile layout: where each tile's counters lie, and its steps as a
  // card (tile t of the card is the layout's tile t). A card read from a
  // document is card_profile_of of the layout written (tiles numbered by
  // position, no boundaries); a card written may be any card whose tiles
  // the layout lists one for one.
  tarn_runtime::LayoutCard profile;
  std::uint64_t clock_hz{};  // clock of the cycle counters
  // Where the host result lies, relative to the capture document's folder:
  // no absolute path, no "..", nothing that leaves that folder.
  std::string host_result_path = "host-result.bin";
  std::vector<std::uint8_t> host_result;  // the bytes as the device wrote them
  friend bool operator==(const Capture&, const Capture&) = default;
};

// The document alone: a capture whose host result has not been loaded, and
// the host result's length that the document states.
struct CaptureDocument {
  Capture capture;  // host_result empty
  std::uint64_t host_result_size{};
  friend bool operator==(const CaptureDocument&, const CaptureDocument&) = default;
};

// Reads a capture and the host result it names. Every failure is one
// line: "{file}:{line}: {JSON pointer}: expected {what}, found {what}" for
// the capture's lines (a version 1 document has no line), or names the
// file and what was wrong for the compressed stream and the host result.
// The result is the same for any number of threads, and so is the error:
// the lowest line's.
[[nodiscard]] tarn::Result<Capture> read_capture(const std::filesystem::path& path, const ReadOptions& options = {});

// Parses an uncompressed capture held in memory, either version; `name`
// stands for the file in messages.
[[nodiscard]] tarn::Result<CaptureDocument> parse_capture_document(std::string_view text, std::string_view name,
                                                                   const ReadOptions& options = {});

// The capture's text in lines (the host result is referenced, not
// included). Fails when a text field is not valid UTF-8, when the host
// result path is not a safe relative path, or when the card's tiles are
// not the layout's one for one.
[[nodiscard]] tarn::Result<std::string> capture_document_json(const Capture& capture);
// The same for a capture read without its host result: its stated size.
[[nodiscard]] tarn::Result<std::string> capture_document_json(const CaptureDocument& document);

// Writes the host result beside `path` under host_result_path, then the
// capture's lines at `path` (compressed by its name), each under a
// temporary name renamed into place once complete: an interrupted write
// leaves no partial capture behind. Tiles are formatted on
// options.threads threads and written in order.
[[nodiscard]] tarn::Result<void> write_capture(const std::filesystem::path& path, const Capture& capture,
                                               const WriteOptions& options = {});

// What a capture written as a stream states before its tiles.
struct CaptureStart {
  std::uint64_t clock_hz{};
  std::string host_result_path = "host-result.bin";
  std::uint64_t host_result_size{};  // the bytes that write_host_result will be given
  std::size_t output_offset{};       // the profile layout's
  std::size_t tiles{};               // the profile layout's tiles that write_tiles will be given
  std::size_t steps{};               // their steps, all together
};

// A capture written as it is made, for cards too large to hold whole:
// the graph's lines at create(), then the tiles and the host result in
// pieces, in order. Nothing appears under the capture's names before
// commit() succeeds; a writer dropped before, or one that failed, leaves
// nothing behind.
//
//   auto writer = tarn_capture::CaptureWriter::create("run/capture.jsonl", graph, start);
//   for (each chunk of tiles) {
//     writer->write_tiles(chunk_card, chunk_layout_tiles);
//     writer->write_host_result(chunk_bytes);
//   }
//   if (auto done = writer->commit(); !done) ...
class CaptureWriter {
 public:
  [[nodiscard]] static tarn::Result<CaptureWriter> create(const std::filesystem::path& path,
                                                          const tarn_runtime::ExecutableGraph& graph,
                                                          const CaptureStart& start, const WriteOptions& options = {});
  CaptureWriter(CaptureWriter&&) noexcept;
  CaptureWriter& operator=(CaptureWriter&&) noexcept;
  ~CaptureWriter();

  // The next tiles of the layout: the card's tiles in order, tiles[t]
  // being where card tile t's counters lie.
  [[nodiscard]] tarn::Result<void> write_tiles(const tarn_runtime::CardProfile& card,
                                               std::span<const tarn_runtime::CardTileLayout> tiles);
  // The next bytes of the host result.
  [[nodiscard]] tarn::Result<void> write_host_result(std::span<const std::uint8_t> bytes);
  // Fails when fewer tiles or host result bytes came than the start
  // stated, or when a write failed; the host result goes into place first.
  [[nodiscard]] tarn::Result<void> commit();

  struct State;

 private:
  explicit CaptureWriter(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Whether `path` is a safe host result path: relative, not empty, without
// "." or ".." components, a root, a NUL byte or a backslash.
[[nodiscard]] bool safe_relative_path(std::string_view path) noexcept;

}  // namespace tarn_capture
