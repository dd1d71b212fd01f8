// A file that a report is written into, plain or gzip-compressed: a path
// ending in ".gz" is compressed when the library was built with zlib.
//
//   auto file = tarn_report::OutputFile::open("trace.json.gz");
//   if (!file) return std::unexpected(file.error());
//   auto written = tarn_report::write_trace(report, file->stream());
//   if (auto closed = file->close(); !closed) return std::unexpected(closed.error());
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>

#include "tarn/base/error.hpp"

namespace tarn_report {

// True when ".gz" paths are compressed (the library was built with zlib).
[[nodiscard]] bool gzip_available() noexcept;

class OutputFile {
 public:
  // Creates or truncates `path`. Fails with "could not open {path} for
  // writing" or, for a ".gz" path without zlib, "gzip output is not
  // available in this build".
  [[nodiscard]] static tarn::Result<OutputFile> open(const std::filesystem::path& path);

  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;
  ~OutputFile();

  [[nodiscard]] std::ostream& stream() noexcept;

  // Flushes and closes the file; fails with "could not write {path}" when
  // any write or the close failed. Destroying an open file closes it too,
  // without the report.
  [[nodiscard]] tarn::Result<void> close();

  struct State;

 private:
  explicit OutputFile(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace tarn_report
