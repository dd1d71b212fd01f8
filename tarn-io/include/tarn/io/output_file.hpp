// Output files that appear only when complete: written under a temporary
// name in the target's folder, compressed by the target's name, and renamed
// into place once everything was written and the file closed without error.
// A file dropped before commit(), or one that failed, leaves nothing behind.
//
//   auto file = tarn_io::OutputFile::create("run/capture.json.zst");
//   if (!file) return std::unexpected(file.error());
//   file->write(text);                  // or file->stream() << ...
//   if (auto done = file->commit(); !done) return done;
//
// A target that exists and is not a regular file (a device, a pipe) cannot
// be replaced by a rename; it is written in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string_view>

#include "tarn/base/error.hpp"

namespace tarn_io {

enum class Compression : std::uint8_t { None, Gzip, Zstd };

// Which target names are compressed; any other name is written as it is.
struct CompressByName {
  bool gzip = true;  // ".gz": gzip (zlib, level 6)
  bool zstd = true;  // ".zst": zstd (level 3)
};

// The compression `options` choose for `target`'s name.
[[nodiscard]] Compression compression_of(const std::filesystem::path& target, CompressByName options = {});

// False when the library was built without the compressor.
[[nodiscard]] bool compression_available(Compression compression) noexcept;

// A name in `target`'s folder to write it under before the rename:
// ".{name}.partial-{process}-{n}", unique within this process.
[[nodiscard]] std::filesystem::path temporary_name(const std::filesystem::path& target);

class OutputFile {
 public:
  // Starts writing `target`. Fails with "gzip output is not available in
  // this build" (or "zstd ...", kind Unavailable) for a name whose
  // compression the build lacks, "could not create {target}: {reason}"
  // (the system's reason the temporary file could not be made beside it)
  // or "could not start zlib" (kind Io).
  [[nodiscard]] static tarn::Result<OutputFile> create(const std::filesystem::path& target,
                                                       CompressByName options = {});

  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;
  ~OutputFile();

  // False once anything failed; commit() then reports it.
  bool write(std::string_view bytes);
  // The same file as a stream, for writers that take one; what it buffers
  // goes out at commit().
  [[nodiscard]] std::ostream& stream() noexcept;

  // Finishes the compressed stream, closes the file and renames it into
  // place. Fails (kind Io) with "could not write {target}: {reason}" when a
  // write, the close or the rename failed: the reason is the system's for
  // the first that failed ("File too large", "No space left on device"), or
  // the compressor's; "could not write {target}" alone where no reason is
  // known (the stream was failed by its writer). A second call fails with
  // "could not write {target}: the file is already committed". The
  // temporary file is removed on any failure.
  [[nodiscard]] tarn::Result<void> commit();

  [[nodiscard]] const std::filesystem::path& target() const noexcept;

  struct State;

 private:
  explicit OutputFile(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace tarn_io
