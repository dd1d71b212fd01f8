/*
 * Opens a report's output through tarn-io, compressed by the file's name, and commits it when it
 * is closed.
 */
#include "tarn/report/output_file.hpp"

#include <string>
#include <utility>

namespace tarn_report {
namespace {

// Reports compress ".gz" names only: a ".zst" report is written as it is.
constexpr tarn_io::CompressByName kReportCompression{.gzip = true, .zstd = false};

}  // namespace

bool gzip_available() noexcept { return tarn_io::compression_available(tarn_io::Compression::Gzip); }

tarn::Result<OutputFile> OutputFile::open(const std::filesystem::path& path) {
  auto file = tarn_io::OutputFile::create(path, kReportCompression);
  if (!file) return std::unexpected(file.error());
  return OutputFile(std::move(*file));
}

tarn::Result<void> OutputFile::close() {
  if (!open_) {
    return tarn::fail(tarn::ErrorKind::Io,
                      "could not write " + file_.target().string() + ": the file is already closed");
  }
  // Cleared before the commit, so that a commit that fails is not tried again: the next call
  // reports the file as closed.
  open_ = false;
  return file_.commit();
}

}  // namespace tarn_report
