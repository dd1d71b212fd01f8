// Captures: what a profiled run leaves for offline analysis, as files.
//
// A capture is a JSON document (plain, or gzip- or zstd-compressed when its
// name ends in ".gz" or ".zst") holding the executable graph, the profile
// layout and the counters' clock, and a raw binary file beside it holding
// the host result exactly as the device wrote it. The layout's steps are
// held as the runtime's compact card, both read and written:
//
//   tarn_capture::Capture capture{.graph = graph, .profile = tarn_runtime::card_profile_of(layout),
//                                 .clock_hz = 1'330'000'000, .host_result_path = "host-result.bin",
//                                 .host_result = bytes};
//   if (auto written = tarn_capture::write_capture("run/capture.json.zst", capture); !written) ...
//   auto read = tarn_capture::read_capture("run/capture.json.zst");
//   if (!read) std::cerr << read.error().message() << '\n';  // names the file and the JSON pointer
//
// docs/capture-format.md describes every field. Reading never builds a tree
// of the whole document: records are filled as the parser walks the text,
// and the layout's steps go into the card tile by tile, never held as
// records (on a whole card those would take more memory than the text).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/runtime/card_profile.hpp"
#include "tarn/runtime/executable_graph.hpp"
#include "tarn/runtime/profile_layout.hpp"

namespace tarn_capture {

// The document's "format" and "version": a reader refuses every other pair
// (error kind UnsupportedVersion). A file that cannot be opened, read or
// written fails with kind Io, a document over 4 GiB with OutOfRange; every
// other fault of a document is invalid input.
inline constexpr std::string_view kFormatName = "tarn-capture";
inline constexpr std::uint64_t kFormatVersion = 1;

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

// Reads a capture document and the host result it names. Every failure is
// one line: "{file}: {JSON pointer}: expected {what}, found {what}" for the
// document, or names the file and what was wrong for the compressed stream
// and the host result.
// The card is built on the reading thread, each tile handed to
// tarn_runtime::CardProfileBuilder as it is read: building it on a second
// one while the next tile is read measured slower.
[[nodiscard]] tarn::Result<Capture> read_capture(const std::filesystem::path& path);

// Parses an uncompressed document held in memory; `name` stands for the
// file in messages. `text` needs no padding: it is copied when it has none.
[[nodiscard]] tarn::Result<CaptureDocument> parse_capture_document(std::string_view text, std::string_view name);

// The JSON text of a capture's document (the host result is referenced,
// not included). Fails when a text field is not valid UTF-8, when the host
// result path is not a safe relative path, or when the card's tiles are
// not the layout's one for one.
[[nodiscard]] tarn::Result<std::string> capture_document_json(const Capture& capture);
// The same for a document read without its host result: its stated size.
[[nodiscard]] tarn::Result<std::string> capture_document_json(const CaptureDocument& document);

// Writes the host result beside `path` under host_result_path, then the
// document at `path` (compressed by its name), each under a temporary name
// renamed into place once complete: an interrupted write leaves no partial
// capture behind.
[[nodiscard]] tarn::Result<void> write_capture(const std::filesystem::path& path, const Capture& capture);

// Whether `path` is a safe host result path: relative, not empty, without
// "." or ".." components, a root, a NUL byte or a backslash.
[[nodiscard]] bool safe_relative_path(std::string_view path) noexcept;

}  // namespace tarn_capture
