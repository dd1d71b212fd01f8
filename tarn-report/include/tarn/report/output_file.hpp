// A file that a report is written into, plain or gzip-compressed: a path
// ending in ".gz" is compressed when the library was built with zlib. The
// file is written under a temporary name beside `path` and appears there
// only once close() succeeds (tarn_io::OutputFile does the writing).
//
//   auto file = tarn_report::OutputFile::open("trace.json.gz");
//   if (!file) return std::unexpected(file.error());
//   auto written = tarn_report::write_trace(source, file->stream());
//   if (auto closed = file->close(); !closed) return std::unexpected(closed.error());
#pragma once

#include <filesystem>
#include <ostream>
#include <utility>

#include "tarn/base/error.hpp"
#include "tarn/io/output_file.hpp"

namespace tarn_report {

// True when ".gz" paths are compressed (the library was built with zlib).
[[nodiscard]] bool gzip_available() noexcept;

class OutputFile {
 public:
  // Starts writing `path`. Fails with "could not create {path}: {reason}"
  // (kind Io, the system's reason) or, for a ".gz" path without zlib, "gzip
  // output is not available in this build" (kind Unavailable).
  [[nodiscard]] static tarn::Result<OutputFile> open(const std::filesystem::path& path);

  [[nodiscard]] std::ostream& stream() noexcept { return file_.stream(); }

  // Flushes and closes the file and puts it in place; fails (kind Io) with
  // "could not write {path}: {reason}" when a write, the close or putting it
  // in place failed (tarn_io::OutputFile::commit). Destroying a file that
  // was not closed removes what was written.
  [[nodiscard]] tarn::Result<void> close();

 private:
  explicit OutputFile(tarn_io::OutputFile file) noexcept : file_(std::move(file)) {}
  tarn_io::OutputFile file_;
  bool open_ = true;
};

}  // namespace tarn_report
